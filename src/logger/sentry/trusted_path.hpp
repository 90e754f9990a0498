#pragma once

#include <string>

#include "errors/error.hpp"

namespace verdane::sentry {

// The real path of `path` (links resolved) when nobody but root and this process's user can have
// put the file there or can replace it: the file and every directory above it belong to root or
// to the process's effective user, and none of them is writable by its group or by others. A
// directory above the file's own one may still be world-writable when it is root's and sticky
// (as /tmp is): nobody else may rename or remove what is ours in it. The reason otherwise.
Result<std::string> TrustedFilePath(const std::string& path);

}  // namespace verdane::sentry
