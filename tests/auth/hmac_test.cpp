#include "auth/hmac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace verdane::auth {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

struct Vector {
  std::string key;
  std::string_view data;
  HmacHash hash;
  std::string_view mac;
};

// RFC 4231 cases 2 (a key shorter than the block) and 6 (a key longer than the block, which is
// hashed first), and the empty key over empty data.
const std::vector<Vector>& Vectors() {
  static const std::string kLongKey(131, '\xaa');
  static constexpr std::string_view kLongData =
      "Test Using Larger Than Block-Size Key - Hash Key First";
  static const std::vector<Vector> vectors = {
      {"Jefe", "what do ya want for nothing?", HmacHash::SHA256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Jefe", "what do ya want for nothing?", HmacHash::SHA384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {"Jefe", "what do ya want for nothing?", HmacHash::SHA512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {kLongKey, kLongData, HmacHash::SHA256,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {kLongKey, kLongData, HmacHash::SHA384,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
       "0c2ef6ab4030fe8296248df163f44952"},
      {kLongKey, kLongData, HmacHash::SHA512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"", "", HmacHash::SHA256,
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"", "", HmacHash::SHA512,
       "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac673"
       "0c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
  };
  return vectors;
}

// The one-shot call and a key schedule give the known results, and a schedule gives the same
// again: a check must not leave its data in the keyed state.
TEST(HmacTest, OneShotAndKeptKeyGiveTheKnownResultsRepeatedly) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.mac);
    auto once = ComputeHmac(v.hash, v.key, v.data);
    ASSERT_TRUE(once);
    EXPECT_EQ(Hex(*once), v.mac);
    const HmacKey key(v.key);
    for (int round = 0; round < 2; ++round) {
      auto digest = key.Compute(v.hash, v.data);
      ASSERT_TRUE(digest);
      EXPECT_EQ(Hex(digest->View()), v.mac);
    }
  }
}

// One key serves many threads at once, more than there are cores, each check whole.
TEST(HmacTest, OneKeyManyThreads) {
  const Vector& v = Vectors()[3];
  const HmacKey key(v.key);
  std::vector<int> wrong(24, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto digest = key.Compute(v.hash, v.data);
        if (!digest || Hex(digest->View()) != v.mac) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : wrong) EXPECT_EQ(count, 0);
}

// A key that was moved from refuses instead of computing under no key.
TEST(HmacTest, MovedFromKeyRefuses) {
  HmacKey key("secret");
  HmacKey moved(std::move(key));
  EXPECT_TRUE(moved.Compute(HmacHash::SHA256, "data"));
  // NOLINTNEXTLINE(bugprone-use-after-move): what is left behind is what is tested.
  EXPECT_FALSE(key.Compute(HmacHash::SHA256, "data"));
}

TEST(HmacTest, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "xbc", false},
      {"abc", "abx", false},
      {"abc", "abcd", false},
      {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
      // Longer than a word: a difference in the first word, a later word, and the bytes after.
      {"0123456789abcdefghij", "0123456789abcdefghij", true},
      {"0123456789abcdefghij", "0x23456789abcdefghij", false},
      {"0123456789abcdefghij", "0123456789abcdeXghij", false},
      {"0123456789abcdefghij", "0123456789abcdefghiJ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace verdane::auth
