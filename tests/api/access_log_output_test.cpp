// The access log's output: how it is opened, and that whatever the output does (fill up, stop
// reading, refuse in the middle of a line) what lands there is whole lines only.

#include "api/access_log_output.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace verdane::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

// `count` lines of `width` bytes each, line feed included, each telling its number.
std::string NumberedLines(int first, int count, std::size_t width) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    text += line + "\n";
  }
  return text;
}

// A file is made 0640 whatever the umask lets through; a symbolic link at the path and a FIFO
// nobody reads are refused at once, each with a text that says why, and the link's target is
// never made.
TEST(AccessLogOutputTest, OpensOnlyWhatIsSafeAndNeverWaits) {
  TempDir dir;
  const mode_t umaskBefore = ::umask(022);
  auto made = AccessLogOutput::Open(dir.File("access.log"));
  ::umask(umaskBefore);
  ASSERT_TRUE(made) << made.error().Text();
  struct stat status {};
  ASSERT_EQ(::stat(dir.File("access.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Refused {
    std::string name;
    std::string why;
  };
  for (const Refused& r : {Refused{dir.File("link"), "a symbolic link, which is not followed"},
                           Refused{"file://" + dir.File("link"), "symbolic link"},
                           Refused{dir.File("fifo"), "a FIFO that nobody reads"},
                           Refused{dir.path(), "Is a directory"}}) {
    auto opened = AccessLogOutput::Open(r.name);
    ASSERT_FALSE(opened) << r.name;
    EXPECT_NE(opened.error().Text().find(r.why), std::string::npos) << opened.error().Text();
  }
  EXPECT_NE(::access(dir.File("target").c_str(), F_OK), 0) << "the link was followed";
}

// A FIFO whose reader stops: the write waits until its time is up, then what did not go out is
// counted as dropped, and what did is whole lines. Once the reader has caught up, the next lines
// follow whole.
TEST(AccessLogOutputTest, APipeThatStopsReadingGetsWholeLinesAndTheRestIsCounted) {
  TempDir dir;
  const std::string path = dir.File("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  auto output = AccessLogOutput::Open(path);
  ASSERT_TRUE(output) << output.error().Text();

  constexpr int kLines = 160;  // 16,000 bytes, four times what the pipe holds
  const std::string lines = NumberedLines(0, kLines, 100);
  const auto started = Clock::now();
  AccessLogOutput::Written written = (*output)->Write(lines, 50ms, Clock::time_point::max());
  EXPECT_GE(Clock::now() - started, 50ms);
  EXPECT_GT(written.droppedLines, 0u);
  ASSERT_TRUE(written.failure);
  EXPECT_NE(written.failure->Text().find("took nothing in the time allowed"), std::string::npos)
      << written.failure->Text();

  auto drain = [reader] {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    return got;
  };
  const std::string first = drain();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  EXPECT_TRUE(lines.starts_with(first));
  EXPECT_EQ(first.size() / 100 + written.droppedLines, static_cast<std::size_t>(kLines));

  const std::string more = NumberedLines(kLines, 20, 100);
  written = (*output)->Write(more, 50ms, Clock::time_point::max());
  EXPECT_EQ(written.droppedLines, 0u);
  EXPECT_EQ(drain(), more);
  ::close(reader);
}

// A file that refuses in the middle of a write (a full disk; here the file size limit, which
// the kernel enforces the same way) leaves a cut line behind. The next write starts on a line
// of its own, so the cut line is never glued to a whole one.
TEST(AccessLogOutputTest, AWriteCutInsideALineNeverGluesTheNextOne) {
  TempDir dir;
  const std::string path = dir.File("access.log");
  auto output = AccessLogOutput::Open(path);
  ASSERT_TRUE(output) << output.error().Text();

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const xfsz = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 150;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string lines = NumberedLines(0, 3, 100);
  AccessLogOutput::Written written = (*output)->Write(lines, 50ms, Clock::time_point::max());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, xfsz);

  EXPECT_EQ(written.droppedLines, 2u);
  ASSERT_TRUE(written.failure);
  EXPECT_EQ(ReadAll(path), lines.substr(0, 150));

  const std::string next = NumberedLines(3, 1, 100);
  written = (*output)->Write(next, 50ms, Clock::time_point::max());
  EXPECT_EQ(written.droppedLines, 0u);
  EXPECT_EQ(ReadAll(path), lines.substr(0, 150) + "\n" + next);
}

}  // namespace
}  // namespace verdane::api
