// The writer's bytes: escaping, number forms, member order.

#include "json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace verdane::json {
namespace {

// Writes strings, numbers and whole values and compares the output byte for byte, since equal
// values in another spelling would not do. The Append functions add to the end of a string the
// caller owns, so Quoted and Number start from an empty one and return just what was added. Text
// can always be written here because invalid bytes are replaced, whereas numbers and the values
// holding them report a status that has to be checked.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string Number(double number) {
  std::string out;
  auto status = AppendNumber(out, number);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(status) << status.error().Text();
  return out;
}

struct StringCase {
  const char* what;
  std::string text;
  std::string json;
};

TEST(WriterTest, EscapesText) {
  const StringCase cases[] = {
      {"plain ASCII and slash", "a/b c", R"("a/b c")"},
      {"quote and backslash", "q\"b\\", R"("q\"b\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x0b\x1f", 4),
       R"("\u0000\u0001\u000b\u001f")"},
      {"DEL stays raw", "\x7f", "\"\x7f\""},
      {"markup characters", "<b>&", R"("\u003cb\u003e\u0026")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay raw", "\u2027\u202a", "\"\u2027\u202a\""},
      {"other non-ASCII stays raw", "é€😀\uffff", "\"é€😀\uffff\""},
      {"valid replacement character stays raw", "\ufffd", "\"\ufffd\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"one replacement per byte of a cut-off sequence", "\xf0\x9f\x98!",
       R"("\ufffd\ufffd\ufffd!")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"sequence cut by the end of the text", "ok\xe2\x82", R"("ok\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.text), c.json) << c.what;
}

struct NumberCase {
  double number;
  const char* json;
};

TEST(WriterTest, WritesShortestNumbers) {
  // The digits are the fewest that read back as the same double, hence 17 of them for 0.1 + 0.2.
  // Plain notation runs from 1e-6 to just below 1e21, and an exponent is used outside that range,
  // with a plus sign when positive and no padding zero: 1e-7, not 1e-07.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {-0.5, "-0.5"},
      {100.50, "100.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1.03e-9, "1.03e-9"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Number(c.number), c.json) << c.json;
}

// Integers a double holds exactly are written as their digits, at the edges of every power of
// two and of ten up to 2^53 and on both sides of zero.
TEST(WriterTest, WritesExactIntegersAsTheirDigits) {
  std::vector<std::int64_t> integers;
  for (std::int64_t power = 1; power <= (std::int64_t{1} << 53); power *= 2) {
    integers.insert(integers.end(), {power - 1, power, power + 1});
  }
  for (std::int64_t power = 1; power <= 1'000'000'000'000'000; power *= 10) {
    integers.insert(integers.end(), {power - 1, power, power + 1});
  }
  for (std::int64_t n : integers) {
    // From the last power of two this leaves 2^53 - 1, the largest integer tested. The powers of
    // ten end at 10^15 and stay below the bound.
    if (n >= (std::int64_t{1} << 53)) continue;  // no longer exact beyond
    // For n = 0 the negation is done on an integer and gives plain 0, so minus zero does not come
    // up here and "0" is right both times.
    for (std::int64_t signedN : {n, -n}) {
      EXPECT_EQ(Number(static_cast<double>(signedN)), std::to_string(signedN));
    }
  }
}

TEST(WriterTest, RefusesNumbersThatJsonCannotHold) {
  // A Value can hold NaN or an infinity, so the refusal has to come at the time of writing.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendNumber(out, bad));
    // A nested bad number fails the whole value instead of leaving broken JSON behind.
    EXPECT_FALSE(Write(Value(Object{{"a", Array{1, Value(bad)}}})));
  }
}

TEST(WriterTest, WritesCompactValuesWithSortedMembers) {
  // Members go in unsorted, zeta before alpha, so the order in the output cannot come from
  // insertion. Sorting uses the raw names, not their escaped form: the quote, 0x22, comes before
  // B, 0x42, though its escaped form starts with a backslash, 0x5c.
  Object inner;
  inner.emplace("zeta", 1);
  inner.emplace("alpha", Array{true, false, nullptr, "x", Object{}, Array{}});
  Object outer;
  outer.emplace("~", 1);
  outer.emplace("\x7f", 2);
  outer.emplace("\xc3\xa9", 3);
  outer.emplace("\"", 4);
  outer.emplace("B", inner);
  outer.emplace("a", nullptr);
  auto text = Write(Value(outer));
  ASSERT_TRUE(text);
  // Member names compare as unsigned bytes: 0x7f and UTF-8 lead bytes sort after '~'.
  EXPECT_EQ(*text,
            "{\"\\\"\":4,\"B\":{\"alpha\":[true,false,null,\"x\",{},[]],\"zeta\":1},\"a\":null,"
            "\"~\":1,\"\x7f\":2,\"\xc3\xa9\":3}");
}

TEST(WriterTest, AppendsToWhatIsThere) {
  std::string out = "{\"token\":";
  AppendString(out, "t<");
  // The number lands directly behind the closing quote, because separators are left to the caller
  // and earlier content is neither checked nor changed.
  EXPECT_TRUE(AppendValue(out, Value(1.5)));
  EXPECT_EQ(out, "{\"token\":\"t\\u003c\"1.5");
}

}  // namespace
}  // namespace verdane::json
