/*
 * Turns output names into open descriptors that log text can be written to. OpenSinks passes each
 * name to OpenSink, which lets ResolveOutput sort it into a standard stream or a file path and
 * wraps the matching descriptor in an FdSink. Names that are neither a stream nor an absolute path
 * go through SchemeOf and ResolveFileUrl, which check and decode them. Standard streams are
 * shared, so writes to them take the lock from StandardStreamLock; files take none here.
 */
#include "logger/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "logger/quote.hpp"

namespace verdane::logger {
namespace {

// Keeps the errno value as a generic-category code beside a text such as "open /x/y.log: No such
// file or directory".
Error SystemError(int code, std::string_view op, std::string_view path) {
  return Error::FromCode(std::error_code(code, std::generic_category()),
                         fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

class FdSink : public Sink {
 public:
  // `owned` is true for files OpenSink opened and false for the standard streams, which must stay
  // open when the sink goes. Copying is barred because two copies would close one descriptor
  // twice.
  FdSink(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  Status Write(std::string_view text) override {
    std::unique_lock<std::mutex> standardStream;
    // Held around the whole loop, so a text that takes several writes still goes out in one piece
    // among holders of the lock. For an owned file the lock object stays empty.
    if (!owned_) standardStream = std::unique_lock(StandardStreamLock());
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        // Interrupted before a byte was written, so the same text is tried again.
        if (errno == EINTR) continue;
        return Fail(SystemError(errno, "write", name_));
      }
      // A short write (a full pipe, a signal) leaves the rest to a further write.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(SystemError(errno, "sync", name_));
    return {};
  }

 private:
  int fd_;
  std::string name_;
  bool owned_;
};

bool IsSchemeStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The scheme of `name` in lower case, or empty when `name` has none.
std::string SchemeOf(std::string_view name) {
  if (name.empty() || !IsSchemeStart(name[0])) return {};
  // Only a colon reached through scheme characters ends a scheme: "File:/x" gives "file", while
  // "logs/a:b" stops at the slash and has none.
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] == ':') {
      std::string scheme(name.substr(0, i));
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return scheme;
    }
    if (!IsSchemeChar(name[i])) return {};
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Digits past the end count as -1, so "a%2" is refused just as "a%zz" is; "%41" gives 4 * 16 +
    // 1 = 65, the letter A.
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(Error::New(fmt::format("invalid escape in URL {}", QuoteText(name))));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A URL naming a local file: "file:" URLs and URLs without a scheme.
Result<OutputTarget> ResolveFileUrl(std::string_view name, std::string_view rest, bool hasScheme) {
  // Looks at the still encoded text, so a file name may hold "#" or "?" when escaped: "a%23b"
  // passes and decodes to "a#b".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    return Fail(Error::New(fmt::format("fragments not allowed with file URLs: got {}", name)));
  }
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    return Fail(
        Error::New(fmt::format("query arguments not allowed with file URLs: got {}", name)));
  }
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    // In "//localhost/var/a.log" the slash at 11 ends the authority "localhost" and starts the
    // path; in "///var/a.log" it is at 2 and the authority is empty.
    const auto slash = rest.find('/', 2);
    const std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) {
      return Fail(
          Error::New(fmt::format("user and password not allowed with file URLs: got {}", name)));
    }
    std::string_view host = authority;
    // A "]" after the last colon means the colon belongs to a bracketed IPv6 address, not to a
    // port. "localhost:" with nothing after the colon passes as "localhost".
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      if (colon + 1 < authority.size()) {
        return Fail(Error::New(fmt::format("ports not allowed with file URLs: got {}", name)));
      }
      host = authority.substr(0, colon);
    }
    if (!host.empty() && host != "localhost") {
      return Fail(Error::New(
          fmt::format("file URLs must leave host empty or use localhost: got {}", name)));
    }
  } else if (hasScheme && !rest.starts_with("/")) {
    return Fail(Error::New(fmt::format("file URLs must name an absolute path: got {}", name)));
  }
  auto decoded = PercentDecode(path, name);
  if (!decoded) return Fail(decoded.error());
  return OutputTarget{OutputTarget::Kind::File, std::move(*decoded)};
}

}  // namespace

std::mutex& StandardStreamLock() {
  static std::mutex lock;
  return lock;
}

Result<OutputTarget> ResolveOutput(std::string_view name) {
  if (name == "stdout") return OutputTarget{OutputTarget::Kind::Stdout, {}};
  if (name == "stderr") return OutputTarget{OutputTarget::Kind::Stderr, {}};
  // Taken as it stands, without URL checks or decoding: "/var/a%20b" keeps its percent sign.
  if (name.starts_with("/")) return OutputTarget{OutputTarget::Kind::File, std::string(name)};
  const std::string scheme = SchemeOf(name);
  if (scheme.empty()) return ResolveFileUrl(name, name, false);
  if (scheme != "file") {
    return Fail(Error::New(fmt::format("no sink found for scheme {}", QuoteText(scheme))));
  }
  return ResolveFileUrl(name, name.substr(scheme.size() + 1), true);
}

Result<std::shared_ptr<Sink>> OpenSink(std::string_view name) {
  auto target = ResolveOutput(name);
  if (!target) return Fail(target.error());
  switch (target->kind) {
    case OutputTarget::Kind::Stdout:
      return std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout", false);
    case OutputTarget::Kind::Stderr:
      return std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr", false);
    case OutputTarget::Kind::File:
      break;
  }
  const int fd = ::open(target->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SystemError(errno, "open", target->path));
  return std::make_shared<FdSink>(fd, target->path, true);
}

// Goes on after a failure so that one error can name them all; that error wraps the first cause.
// Sinks already opened are then dropped with the vector, which closes their files.
Result<std::vector<std::shared_ptr<Sink>>> OpenSinks(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<Sink>> sinks;
  std::string failures;
  std::optional<Error> first;
  for (const auto& name : names) {
    auto sink = OpenSink(name);
    if (sink) {
      sinks.push_back(std::move(*sink));
      continue;
    }
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("open sink {}: {}", QuoteText(name), sink.error().Text());
    if (!first) first = sink.error();
  }
  if (first) return Fail(Error::Wrap(*first, failures));
  return sinks;
}

}  // namespace verdane::logger
