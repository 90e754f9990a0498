/*
 * Backs the authentication tests with a captured process-wide log, files of chosen content and
 * time, and hand-signed tokens. A global test environment points the logger at one in-memory core,
 * and LogCapture reads that core's lines under the mutex its writers take. Lines carry over from
 * test to test until Clear is called.
 */
#include "auth_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "auth/base64url.hpp"
#include "auth/hmac.hpp"

namespace verdane::auth::testing {

namespace {

class CapturingCore : public logger::Core {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(logger::LevelName(entry.level) + " " + entry.message);
  }
  Status Sync() override { return {}; }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

CapturingCore& Core() {
  static auto* core = new CapturingCore;  // lives as long as any thread may still log
  return *core;
}

// Installed before the first test, while no other thread exists.
class CaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The empty deleter keeps the logger's shared pointer from deleting the core, which Core()
    // owns for the life of the process.
    logger::ReplaceS(std::make_shared<logger::Logger>(
        std::shared_ptr<logger::Core>(&Core(), [](logger::Core*) {})));
  }
};

// Registered during static initialization; GoogleTest takes ownership of the environment.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CaptureEnvironment);

}  // namespace

void LogCapture::Clear() {
  std::lock_guard lock(Core().mutex_);
  Core().lines_.clear();
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(Core().mutex_);
  return Core().lines_;
}

int LogCapture::Count(std::string_view part) {
  int count = 0;
  // Lines() returns a copy, so the mutex is free during the search; a line holding the part twice
  // counts once.
  for (const std::string& line : Lines()) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

bool LogCapture::WaitFor(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition runs at least once, and with no lock held, so it may call LogCapture itself.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void SetModificationTime(const std::string& path, long seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

std::string MakeToken(std::string_view headerJson, std::string_view payloadJson,
                      std::string_view secret, std::string_view alg) {
  std::string token = EncodeBase64URL(headerJson) + "." + EncodeBase64URL(payloadJson);
  // Kept when `alg` is none of the three below. `alg` is independent of the header text, so a test
  // can make the two disagree.
  std::string signature(32, 'x');
  if (alg == "HS256") signature = *ComputeHmac(HmacHash::SHA256, secret, token);
  if (alg == "HS384") signature = *ComputeHmac(HmacHash::SHA384, secret, token);
  if (alg == "HS512") signature = *ComputeHmac(HmacHash::SHA512, secret, token);
  return token + "." + EncodeBase64URL(signature);
}

}  // namespace verdane::auth::testing
