/*
 * Follows an output name from the settings to an open sink: how the name is read as a stream, a
 * path or a file URL, which directory has to exist for it, how that directory is made, and how the
 * files are opened and appended to. The failure cases differ by stage. Opening gathers all refused
 * names into one error, while a directory that cannot be made drops its output with a message on
 * standard error and leaves the others in place.
 */
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "logger/directory.hpp"
#include "logger/setup.hpp"
#include "logger/sink.hpp"
#include "support.hpp"

namespace logger_test {
namespace {

using verdane::logger::OutputTarget;
using Kind = verdane::logger::OutputTarget::Kind;

TEST(ResolveOutputTest, StreamsPathsAndFileUrls) {
  // A name starting with a slash is taken byte for byte, so "%20" and "?" stay in it. Any other
  // file name is read as a URL, which turns "a%20b.log" into "a b.log". The scheme may be in any
  // letter case, unlike the stream names.
  const struct {
    const char* name;
    Kind kind;
    const char* path;
  } cases[] = {
      {"stdout", Kind::Stdout, ""},
      {"stderr", Kind::Stderr, ""},
      {"/var/log/a.log", Kind::File, "/var/log/a.log"},
      {"/var/log/a b%20c?.log", Kind::File, "/var/log/a b%20c?.log"},
      {"logs/a.log", Kind::File, "logs/a.log"},
      {"a%20b.log", Kind::File, "a b.log"},
      {"file:///var/log/a.log", Kind::File, "/var/log/a.log"},
      {"FILE:///var/log/a.log", Kind::File, "/var/log/a.log"},
      {"file://localhost/var/log/a.log", Kind::File, "/var/log/a.log"},
      {"file:/var/log/a.log", Kind::File, "/var/log/a.log"},
      // Only the exact lower-case names are the streams.
      {"STDOUT", Kind::File, "STDOUT"},
  };
  for (const auto& c : cases) {
    auto target = verdane::logger::ResolveOutput(c.name);
    // Stops the test here, since the lines below read the value and there is none on failure.
    ASSERT_TRUE(target) << c.name << ": " << target.error().Text();
    EXPECT_EQ(target->kind, c.kind) << c.name;
    EXPECT_EQ(target->path, c.path) << c.name;
  }
}

TEST(ResolveOutputTest, RefusesOtherSchemesAndFileUrlExtras) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"http://example.test/log", "no sink found for scheme \"http\""},
      {"syslog:local0", "no sink found for scheme \"syslog\""},
      {"file://user@/var/log/a.log", "user and password not allowed with file URLs"},
      {"file://:8080/var/log/a.log", "ports not allowed with file URLs"},
      {"file:///var/log/a.log?rotate=1", "query arguments not allowed with file URLs"},
      {"file:///var/log/a.log#top", "fragments not allowed with file URLs"},
      {"file://remote/var/log/a.log", "file URLs must leave host empty or use localhost"},
      {"file:a.log", "file URLs must name an absolute path"},
      {"logs/a%2.log", "invalid escape in URL"},
  };
  for (const auto& c : cases) {
    auto target = verdane::logger::ResolveOutput(c.name);
    ASSERT_FALSE(target) << c.name;
    // Looks for the reason within the text and leaves open what else the error says around it.
    EXPECT_NE(target.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << target.error().Text();
  }
}

using OpenSinksTest = TempDirTest;

TEST_F(OpenSinksTest, AppendsToFilesAndCreatesMissingOnes) {
  const std::string existing = Path("existing.log");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the sink opens it.
  std::ofstream(existing) << "kept\n";
  // Fixes the mask so that the 0644 expected below does not depend on the environment. It is put
  // back before the first assertion, because a failed ASSERT leaves the test at once.
  const mode_t old = ::umask(022);
  auto sinks = verdane::logger::OpenSinks({existing, Path("new.log"), "file://" + Path("url.log")});
  ::umask(old);
  ASSERT_TRUE(sinks) << sinks.error().Text();
  ASSERT_EQ(sinks->size(), 3u);
  for (const auto& sink : *sinks) ASSERT_TRUE(sink->Write("line\n"));

  EXPECT_EQ(ReadFile(existing), "kept\nline\n");
  EXPECT_EQ(ReadFile(Path("new.log")), "line\n");
  EXPECT_EQ(ReadFile(Path("url.log")), "line\n");
  EXPECT_EQ(ModeOf(Path("new.log")), 0644u);
}

TEST_F(OpenSinksTest, NamesEveryOutputThatCannotBeOpened) {
  // The first name is fine and the other three fail for different reasons; all three must appear,
  // in the order given.
  auto sinks = verdane::logger::OpenSinks({"stdout", dir_, "", "gopher://x"});
  ASSERT_FALSE(sinks);
  EXPECT_EQ(sinks.error().Text(),
            "open sink \"" + dir_ + "\": open " + dir_ + ": Is a directory; " +
                "open sink \"\": open : No such file or directory; " +
                "open sink \"gopher://x\": no sink found for scheme \"gopher\"");
  // The first cause stays recognisable through the combined error.
  EXPECT_EQ(sinks.error().Code(), std::errc::is_a_directory);
}

using DirectoryTest = TempDirTest;

TEST_F(DirectoryTest, MakesMissingParentsWithTheGivenMode) {
  const mode_t old = ::umask(022);
  const std::string deep = Path("a/b/c");
  auto made = verdane::logger::MakeDirectories(deep, 0755);
  // A second call on the same path, now with a trailing slash, must succeed although there is
  // nothing left to make.
  auto again = verdane::logger::MakeDirectories(deep + "/", 0755);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(again) << again.error().Text();
  // The mode applies to parents made on the way, not just to the last directory.
  EXPECT_EQ(ModeOf(Path("a")), 0755u);
  EXPECT_EQ(ModeOf(deep), 0755u);
}

TEST_F(DirectoryTest, FailsUnderARegularFile) {
  const std::string file = Path("plain");
  std::ofstream(file) << "x";
  auto made = verdane::logger::MakeDirectories(file + "/sub/dir", 0755);
  ASSERT_FALSE(made);
  // Names the component that blocks the way, not the full path that was asked for.
  EXPECT_EQ(made.error().Text(), "mkdir " + file + ": Not a directory");
}

TEST(LogDirectoryOfTest, TakesTheDirectoryOfTheFileAnOutputWritesTo) {
  // An empty result means there is nothing to make. The empty name is different: it counts as a
  // file in the current directory and gives ".", so it passes this step and is refused later by
  // OpenSinks.
  const struct {
    const char* output;
    const char* want;
  } cases[] = {
      {"a.log", "."},
      {"", "."},
      {"logs/a.log", "logs"},
      {"/var/log/a.log", "/var/log"},
      {"/a.log", "/"},
      {"file:///var/log/a.log", "/var/log"},
      // Nothing to make for the streams and for names that are refused when opened.
      {"stdout", ""},
      {"stderr", ""},
      {"http://host/dir/a.log", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdane::logger::LogDirectoryOf(c.output), c.want) << c.output;
  }
}

using EnsureLogDirectoriesTest = TempDirTest;

TEST_F(EnsureLogDirectoriesTest, SkipsOutputsWhoseDirectoryCannotBeMade) {
  const std::string file = Path("plain");
  std::ofstream(file) << "x";
  // Listed after the blocked output below, so it is only kept if one failure does not end the
  // loop.
  const std::string fresh = Path("new/dir/a.log");
  const std::string blocked = file + "/sub/a.log";

  // Capturing has to begin before the call, as the message is written while the outputs are
  // checked.
  testing::internal::CaptureStderr();
  const auto kept = verdane::logger::EnsureLogDirectories({"stdout", blocked, fresh, "stderr"});
  const std::string stderrText = testing::internal::GetCapturedStderr();

  EXPECT_EQ(kept, (std::vector<std::string>{"stdout", fresh, "stderr"}));
  EXPECT_EQ(stderrText,
            "Failed to ensure log directory existance (continuing without logfile): mkdir " + file +
                ": Not a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(Path("new/dir")));
}

}  // namespace
}  // namespace logger_test
