/*
 * Opens the destination of the access log and writes batches of lines to it, reporting what did
 * not get out as a count of lines. Open settles what later writes depend on: the descriptor,
 * whether it is closed at the end, and whether it is a regular file. Write divides a batch into
 * pieces, WriteBytes pushes each piece out, and WaitForRoom bounds the wait before each system
 * call on anything but a regular file. A cut inside a line is remembered from one Write to the
 * next, so the calls depend on their order.
 */
#include "api/access_log_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "logger/sink.hpp"

namespace verdane::api {

namespace {

using Clock = std::chrono::steady_clock;

Error SystemError(int code, std::string_view op, std::string_view name) {
  return Error::FromCode(std::error_code(code, std::generic_category()),
                         fmt::format("{} {}: {}", op, name, std::strerror(code)));
}

// The two special cases follow from the flags Open passes: O_NOFOLLOW makes a symbolic link fail
// with ELOOP, and O_WRONLY with O_NONBLOCK makes a FIFO without a reader fail with ENXIO.
Error OpenError(int code, const std::string& path) {
  switch (code) {
    case ELOOP:
      return Error::FromCode(std::error_code(code, std::generic_category()),
                             fmt::format("open {}: a symbolic link, which is not followed", path));
    case ENXIO:
      return Error::FromCode(std::error_code(code, std::generic_category()),
                             fmt::format("open {}: a FIFO that nobody reads", path));
    default:
      return SystemError(code, "open", path);
  }
}

std::size_t LineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The longest run of whole lines at the start of `lines` that fits in `size` bytes, or the first
// line alone when even that does not fit.
std::string_view WholeLinesWithin(std::string_view lines, std::size_t size) {
  if (lines.size() <= size) return lines;
  // The search starts at size - 1 because the line feed itself must fit. With lines of 5, 5 and 3
  // bytes, a size of 10 finds the feed at index 9 and returns 10 bytes; a size of 9 returns only
  // the first 5.
  const std::size_t lastEnd = lines.rfind('\n', size - 1);
  if (lastEnd != std::string_view::npos) return lines.substr(0, lastEnd + 1);
  const std::size_t firstEnd = lines.find('\n');
  return firstEnd == std::string_view::npos ? lines : lines.substr(0, firstEnd + 1);
}

// Whether `fd` can take more before `giveUpAt`: 1 yes, 0 it stayed full, -1 poll failed.
int WaitForRoom(int fd, Clock::time_point giveUpAt) {
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of returning at once. A
    // deadline already past is clamped to 0 below, which still asks once; a negative timeout would
    // make poll wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - Clock::now());
    pollfd wanted{fd, POLLOUT, 0};
    const int ready =
        ::poll(&wanted, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    // An error or hang-up on the descriptor also counts as ready; the write that follows then
    // reports the actual cause.
    if (ready >= 0) return ready > 0 ? 1 : 0;
    // After a signal the remaining time is worked out afresh, so interruptions do not lengthen the
    // wait. On -1, errno is left for the caller to read.
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Result<std::unique_ptr<AccessLogOutput>> AccessLogOutput::Open(std::string_view name) {
  auto target = logger::ResolveOutput(name);
  if (!target) return Fail(target.error());
  int fd = -1;
  bool owned = false;
  std::string shownName;
  switch (target->kind) {
    case logger::OutputTarget::Kind::Stdout:
      fd = STDOUT_FILENO;
      shownName = "/dev/stdout";
      break;
    case logger::OutputTarget::Kind::Stderr:
      fd = STDERR_FILENO;
      shownName = "/dev/stderr";
      break;
    case logger::OutputTarget::Kind::File:
      // Without waiting: a FIFO nobody reads would otherwise hold the start forever.
      fd = ::open(target->path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
      if (fd < 0) return Fail(OpenError(errno, target->path));
      owned = true;
      shownName = target->path;
      break;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    if (owned) ::close(fd);
    return Fail(SystemError(code, "stat", shownName));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AccessLogOutput>(
      new AccessLogOutput(fd, owned, !S_ISREG(status.st_mode), std::move(shownName)));
}

AccessLogOutput::AccessLogOutput(int fd, bool owned, bool inPieces, std::string name)
    : fd_(fd), owned_(owned), inPieces_(inPieces), name_(std::move(name)) {}

AccessLogOutput::~AccessLogOutput() {
  if (owned_) ::close(fd_);
}

AccessLogOutput::Written AccessLogOutput::Write(std::string_view lines,
                                                std::chrono::milliseconds patience,
                                                Clock::time_point giveUpAt) {
  Written result;
  // The daemon's own log may share the stream.
  std::unique_lock<std::mutex> standardStream;
  // Held until the call returns, waits for room included. A file opened here takes no such lock.
  if (!owned_) standardStream = std::unique_lock(logger::StandardStreamLock());
  if (cutInsideLine_) {
    // If even the line feed does not go out, the whole batch is dropped and the flag stays set, so
    // the next call tries the repair again.
    if (WriteBytes("\n", patience, giveUpAt, result.failure) == 0) {
      result.droppedLines = LineCount(lines);
      return result;
    }
    cutInsideLine_ = false;
  }
  std::size_t done = 0;
  // With a PIPE_BUF of 4096, three lines of 2000 bytes go to a pipe as pieces of 4000 and 2000
  // bytes; a regular file is offered all 6000 at once.
  while (done < lines.size()) {
    const std::string_view piece =
        inPieces_ ? WholeLinesWithin(lines.substr(done), PIPE_BUF) : lines.substr(done);
    const std::size_t written = WriteBytes(piece, patience, giveUpAt, result.failure);
    done += written;
    if (written < piece.size()) break;
  }
  if (done < lines.size()) {
    // A line cut in two counts as dropped: its line feed is among what did not go out.
    result.droppedLines = LineCount(lines.substr(done));
    // If 7 bytes of "aaaa\nbbbb\n" went out, the rest "bb\n" counts as one dropped line and the
    // flag is set, as the last byte written was a "b". With nothing written, the output still
    // stands at the end of a line.
    cutInsideLine_ = done > 0 && lines[done - 1] != '\n';
  }
  return result;
}

std::size_t AccessLogOutput::WriteBytes(std::string_view bytes, std::chrono::milliseconds patience,
                                        Clock::time_point giveUpAt, std::optional<Error>& failure) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A file always takes what it can; anything else is asked first, so that a blocking stream
    // (an inherited standard output) never holds the writer past its time.
    if (inPieces_) {
      // The patience starts anew on each round, so it measures the time since the output last took
      // something, while giveUpAt stays fixed across rounds.
      const int room = WaitForRoom(fd_, std::min(giveUpAt, Clock::now() + patience));
      if (room < 0) {
        failure = SystemError(errno, "poll", name_);
        return done;
      }
      if (room == 0) {
        failure =
            Error::New(fmt::format("write {}: the output took nothing in the time allowed", name_));
        return done;
      }
    }
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A full pipe or stream goes back to the bounded wait above. A regular file has no such
      // wait, so the same code ends the write instead of spinning.
      if (errno == EINTR || (inPieces_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      failure = SystemError(errno, "write", name_);
      return done;
    }
    // Without this case a write that takes nothing would repeat forever.
    if (n == 0) {
      failure = Error::New(fmt::format("write {}: nothing was taken", name_));
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace verdane::api
