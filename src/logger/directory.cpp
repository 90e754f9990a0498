#include "logger/directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace verdane::logger {
namespace {

Error MkdirError(int code, const std::string& path) {
  return Error::FromCode(std::error_code(code, std::generic_category()),
                         fmt::format("mkdir {}: {}", path, std::strerror(code)));
}

}  // namespace

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MkdirError(ENOTDIR, path));
  }

  // Parent first, without the trailing slashes and the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  if (end > 0 && !(end == 1 && path[0] == '/')) {
    if (auto parent = MakeDirectories(path.substr(0, end), mode); !parent) return parent;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile; a directory is all that is asked for.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(MkdirError(code, path));
  }
  return {};
}

}  // namespace verdane::logger
