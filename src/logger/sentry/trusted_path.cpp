/*
 * Resolves the path once, then walks from the file up to the root directory and stops at the first
 * entry that breaks a rule of owner or mode. The walk uses the resolved path, and that same text
 * is returned, so callers should open the result and not the path they passed in.
 */
#include "logger/sentry/trusted_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace verdane::sentry {

namespace {

std::error_code LastError() {
  return std::error_code(errno, std::system_category());
}

}  // namespace

Result<std::string> TrustedFilePath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    auto code = LastError();
    return Fail(Error::FromCode(code, fmt::format("{}: {}", path, code.message())));
  }
  const uid_t self = ::geteuid();
  std::filesystem::path at(resolved.get());
  // Level 0 is the file, 1 its own directory, 2 and up the directories above.
  for (int level = 0;; ++level) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      auto code = LastError();
      return Fail(Error::FromCode(code, fmt::format("{}: {}", at.string(), code.message())));
    }
    if (level == 0 && !S_ISREG(info.st_mode)) {
      return Fail(Error::New(fmt::format("{} is not a regular file", at.string())));
    }
    if (info.st_uid != 0 && info.st_uid != self) {
      return Fail(Error::New(fmt::format("{} belongs to user {}, neither root nor this process's",
                                         at.string(), info.st_uid)));
    }
    const bool writableByOthers = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool stickyRootDirectory =
        S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
    // With /tmp owned by root and mode 1777, /tmp/m.so is refused because /tmp is level 1 there;
    // for /tmp/d/m.so it is level 2 and passes.
    if (writableByOthers && !(level >= 2 && stickyRootDirectory)) {
      return Fail(Error::New(fmt::format("{} is writable by others", at.string())));
    }
    // Tested after the checks, so the root directory is examined too.
    if (at == at.root_path()) break;
    at = at.parent_path();
  }
  return std::string(resolved.get());
}

}  // namespace verdane::sentry
