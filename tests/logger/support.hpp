/*
 * Helpers for tests that touch files, the process environment or a log output. The file helpers
 * report a failure as an empty or zero result instead of failing the test, so an assertion on the
 * result has to catch it. The time zone guard changes the whole process, while the fake sink keeps
 * its state per object, under a mutex during calls.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/sink.hpp"
#include "support/temp_dir.hpp"

namespace logger_test {

// A fresh directory for each test, removed with the fixture.
class TempDirTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return temp_.File(name); }

  verdane::testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string& dir_ = temp_.path();
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  // A file that did not open inserts nothing, so the result is then an empty string.
  content << in.rdbuf();
  return content.str();
}

// A final newline adds no empty element, but blank lines inside do count: "a\n\nb\n" gives "a",
// "", "b".
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes
  // 0640.
  return st.st_mode & 07777;
}

// Sets TZ for the life of the object, for time formatting in a known zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
};

// An output that keeps what it is given and can be told to fail.
class RecordingSink : public verdane::logger::Sink {
 public:
  verdane::Status Write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    // A refused write leaves no entry in writes.
    if (failWrites) return verdane::Fail(verdane::Error::New("write fake: device full"));
    writes.emplace_back(text);
    return {};
  }
  verdane::Status Sync() override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed syncs are included.
    ++syncs;
    if (failSyncs) return verdane::Fail(verdane::Error::New("sync fake: invalid argument"));
    return {};
  }

  bool failWrites = false;
  bool failSyncs = false;
  std::vector<std::string> writes;
  int syncs = 0;

 private:
  std::mutex mutex_;
};

}  // namespace logger_test
