#pragma once

#include <sys/types.h>
#include <string>

#include "errors/error.hpp"

namespace verdane::logger {

// Creates `path` and any missing parents with `mode` (less the umask); succeeds when it already
// is a directory. The failure reads "mkdir <path>: <cause>" for the first path that failed.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace verdane::logger
