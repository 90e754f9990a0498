#include "auth/secret_manager.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "auth/file_watcher.hpp"
#include "auth/secret_text.hpp"
#include "auth_support.hpp"

namespace verdane::auth {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SetModificationTime;
using testing::TempDir;
using testing::WriteFile;

// A poll period no test waits for: only file events can cause a reload.
constexpr SecretManagerOptions kEventsOnly{std::chrono::hours(1), true};
// A short period for the tests of the modification-time poll.
constexpr SecretManagerOptions kFastPoll{std::chrono::milliseconds(20), true};

class SecretManagerTest : public ::testing::Test {
 protected:
  SecretManagerTest() : current_(dir_.File("keys/current")), old_(dir_.File("keys/old")) {
    LogCapture::Clear();
  }

  std::shared_ptr<SecretManager> Open(SecretManagerOptions options) {
    auto store = NewSecretManager(current_, old_, options);
    if (!store) ADD_FAILURE() << store.error().Text();
    return store ? *store : nullptr;
  }

  void MakeKeyDir() { std::filesystem::create_directories(dir_.File("keys")); }

  // Waits until the published current secret is `expected`.
  bool WaitForCurrent(const SecretManager& store, std::string_view expected) {
    return LogCapture::WaitFor([&] {
      auto secrets = store.GetSecrets();
      return secrets && secrets->Current == expected;
    });
  }

  TempDir dir_;
  std::string current_;
  std::string old_;
};

// A pair's bytes do not outlive it: a short secret lives inside the pair itself (the string's
// own buffer), where a plain destructor would leave it for the next user of that memory.
TEST(SecretsTest, DestroyedPairLeavesNoSecretBytesBehind) {
  const std::string current = "short-s3cret";
  const std::string old = "old-s3cret";
  alignas(Secrets) unsigned char storage[sizeof(Secrets)];
  auto* pair = new (storage) Secrets{current, old, {}, {}};
  pair->~Secrets();
  const std::string_view left(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(left.find("s3cret"), std::string_view::npos);
}

// White space around a secret goes, Unicode white space included; everything between stays.
TEST(SecretTextTest, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view content, secret;
  };
  const Case cases[] = {
      {"abc\n", "abc"},
      {" \t\v\f\r\nabc \n", "abc"},
      {"a b\tc", "a b\tc"},
      {"\xc2\xa0key\xe3\x80\x80", "key"},
      {"\xe2\x80\xa8\xc2\x85key\xe2\x80\x8a", "key"},
      {"\xff key \xfe", "\xff key \xfe"},
      {"\xe2\x80\x8b"
       "key",
       "\xe2\x80\x8b"
       "key"},  // a zero-width space is not white space
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
      {" \n ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(TrimSecret(c.content), c.secret);
  }
}

// The operation set prints in its fixed order, and inotify masks map onto it.
TEST(FileWatcherTest, OperationSets) {
  EXPECT_EQ(WatchOpsText(0), "[no events]");
  EXPECT_EQ(WatchOpsText(kOpWrite), "WRITE");
  EXPECT_EQ(WatchOpsText(kOpChmod | kOpCreate | kOpRename | kOpWrite | kOpRemove),
            "CREATE|REMOVE|WRITE|RENAME|CHMOD");
  EXPECT_EQ(WatchOpsFromMask(IN_MOVED_TO), unsigned{kOpCreate});
  EXPECT_EQ(WatchOpsFromMask(IN_DELETE_SELF | IN_ATTRIB), unsigned{kOpRemove | kOpChmod});
  EXPECT_EQ(WatchOpsFromMask(IN_MOVE_SELF), unsigned{kOpRename});
  EXPECT_EQ(WatchOpsFromMask(IN_MODIFY), unsigned{kOpWrite});
}

// The first load reads both files, trims them, and reports lengths (never contents).
TEST_F(SecretManagerTest, LoadsTrimmedPairAtStart) {
  MakeKeyDir();
  WriteFile(current_, "abc\n");
  WriteFile(old_, "  previous\t");
  auto store = Open(kEventsOnly);
  ASSERT_TRUE(store);
  auto secrets = store->GetSecrets();
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->Current, "abc");
  EXPECT_EQ(secrets->Old, "previous");
  EXPECT_TRUE(LogCapture::Contains("INFO Successfully read 4 bytes from " + current_));
  EXPECT_TRUE(LogCapture::Contains("INFO Read current secret: 3 bytes"));
  EXPECT_TRUE(LogCapture::Contains("INFO JWT secrets reloaded successfully"));
  EXPECT_TRUE(
      LogCapture::Contains("INFO SecretManager initialized with runtime reload capability"));
}

// The parent directories are created, private to the owner; a path through a regular file fails
// construction with the side it concerns.
TEST_F(SecretManagerTest, CreatesParentDirectories) {
  const mode_t previous = ::umask(022);
  current_ = dir_.File("a/b/current");
  old_ = dir_.File("c/old");
  auto store = Open(kEventsOnly);
  ::umask(previous);
  ASSERT_TRUE(store);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir_.File("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFile(dir_.File("plain"), "x");
  auto broken = NewSecretManager(dir_.File("plain/sub/current"), old_, kEventsOnly);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("failed to create directory for current secret: "))
      << broken.error().Text();
  auto brokenOld = NewSecretManager(current_, dir_.File("plain/old"), kEventsOnly);
  ASSERT_FALSE(brokenOld);
  EXPECT_TRUE(brokenOld.error().Text().starts_with("failed to create directory for old secret: "))
      << brokenOld.error().Text();
}

// A store without secrets is still made; the current file is loaded by the poll once it
// appears, since it could not be watched before it existed.
TEST_F(SecretManagerTest, MissingCurrentIsLoadedByThePollLater) {
  auto store = Open(kFastPoll);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->GetSecrets());
  EXPECT_TRUE(
      LogCapture::Contains("WARN Failed initial secret load: failed to read current secret "
                           "from " +
                           current_));
  EXPECT_TRUE(LogCapture::Contains("it might not exist yet"));
  EXPECT_TRUE(LogCapture::Contains("WARN Failed to watch current secret file " + current_ + ": "));
  EXPECT_TRUE(LogCapture::Contains("WARN Failed to watch old secret file " + old_ + ": "));

  WriteFile(current_, "fresh");
  ASSERT_TRUE(WaitForCurrent(*store, "fresh"));
  EXPECT_TRUE(LogCapture::Contains("INFO File modification detected via polling"));
  EXPECT_EQ(store->GetSecrets()->Old, "");
}

// A current file of white space only is refused; the poll retries it once (no time was known
// for it) and then leaves it alone until it changes.
TEST_F(SecretManagerTest, BlankCurrentIsRetriedOnceUntilItChanges) {
  MakeKeyDir();
  WriteFile(current_, " \n");
  auto store = Open(kFastPoll);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->GetSecrets());
  EXPECT_TRUE(LogCapture::Contains("current secret is empty, it might not exist yet"));
  ASSERT_TRUE(LogCapture::WaitFor([] {
    return LogCapture::Contains("ERROR Failed to reload secrets: current secret is empty");
  }));
  // Several poll periods later, still the one retry.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(LogCapture::Count("Reloading JWT secrets..."), 2);
  EXPECT_FALSE(store->GetSecrets());

  WriteFile(current_, "now");
  SetModificationTime(current_, 1000);
  EXPECT_TRUE(WaitForCurrent(*store, "now"));
}

// An unreadable old file leaves the old secret empty; the current one alone is published.
TEST_F(SecretManagerTest, MissingOldGivesEmptyOld) {
  MakeKeyDir();
  WriteFile(current_, "cur");
  auto store = Open(kEventsOnly);
  ASSERT_TRUE(store && store->GetSecrets());
  EXPECT_EQ(store->GetSecrets()->Old, "");
  EXPECT_TRUE(LogCapture::Contains("WARN Failed to read old secret from " + old_ +
                                   ", using current secret only: "));
}

// Writes in place are seen through inotify: a write that leaves the file empty keeps the pair,
// the next one publishes the new secret.
TEST_F(SecretManagerTest, WritesInPlaceReloadThroughEvents) {
  MakeKeyDir();
  WriteFile(current_, "one");
  WriteFile(old_, "zero");
  auto store = Open(kEventsOnly);
  ASSERT_TRUE(store && store->GetSecrets());

  WriteFile(current_, "");
  ASSERT_TRUE(LogCapture::WaitFor([] {
    return LogCapture::Contains("ERROR Failed to reload secrets: current secret is empty");
  }));
  EXPECT_EQ(store->GetSecrets()->Current, "one");

  WriteFile(current_, "two\n");
  ASSERT_TRUE(WaitForCurrent(*store, "two"));
  EXPECT_TRUE(LogCapture::Contains("INFO File change detected: " + current_ + " (WRITE)"));
  EXPECT_EQ(store->GetSecrets()->Old, "zero");

  WriteFile(old_, "one");
  ASSERT_TRUE(LogCapture::WaitFor([&] { return store->GetSecrets()->Old == "one"; }));
}

// A file moved over a watched path raises no create or write on the old watch; the poll finds
// it by its new modification time.
TEST_F(SecretManagerTest, FileMovedOverThePathIsFoundByThePoll) {
  MakeKeyDir();
  WriteFile(current_, "before");
  SetModificationTime(current_, 1000);
  auto store = Open(kFastPoll);
  ASSERT_TRUE(store && store->GetSecrets());

  const std::string staged = dir_.File("keys/staged");
  WriteFile(staged, "after");
  SetModificationTime(staged, 2000);
  ASSERT_EQ(std::rename(staged.c_str(), current_.c_str()), 0);
  ASSERT_TRUE(WaitForCurrent(*store, "after"));
  EXPECT_TRUE(LogCapture::Contains("INFO File modification detected via polling"));
  EXPECT_FALSE(LogCapture::Contains("File change detected"));
}

// Stop ends the watch task; the last pair stays readable and later changes are not loaded.
TEST_F(SecretManagerTest, StopKeepsTheLastPair) {
  MakeKeyDir();
  WriteFile(current_, "kept");
  auto store = Open(kFastPoll);
  ASSERT_TRUE(store);
  store->Stop();
  ASSERT_TRUE(LogCapture::WaitFor(
      [] { return LogCapture::Contains("INFO Stopping SecretManager watcher"); }));
  WriteFile(current_, "ignored");
  SetModificationTime(current_, 5000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store->GetSecrets()->Current, "kept");
  EXPECT_EQ(LogCapture::Count("Reloading JWT secrets..."), 1);
}

// Readers racing with reloads always see a whole pair as some reload published it.
TEST_F(SecretManagerTest, ReadersSeeWholePairs) {
  MakeKeyDir();
  WriteFile(current_, "c0");
  WriteFile(old_, "o0");
  auto store = Open(kEventsOnly);
  ASSERT_TRUE(store);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto secrets = store->GetSecrets();
      if (!secrets || secrets->Current.empty() || secrets->Current[0] != 'c') ++bad;
    }
  });
  for (int i = 1; i <= 20; ++i) {
    // Appended rather than `"c" + std::to_string(i)`: GCC 12 at -O2 sees a false overlap in the
    // latter's insert and fails the build with -Werror=restrict.
    std::string text = "c";
    text += std::to_string(i);
    WriteFile(current_, text);
  }
  EXPECT_TRUE(WaitForCurrent(*store, "c20"));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace verdane::auth
