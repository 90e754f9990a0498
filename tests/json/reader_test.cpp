// Strict reading: what is refused, what a value reads as, and where reading stops.

#include "json/reader.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace verdane::json {
namespace {

// Feeds literal JSON texts to ReadExactly and ReadFirst and compares the value, the refusal or the
// error text that comes back. ReadExactly must use up the whole text apart from white space around
// it, while ReadFirst stops after one value, so texts that could separate the two go through both.
// Nested puts the same number of opening and closing brackets around a text, which lets the
// nesting test build input exactly at and just past kMaxDepth. The tests share no state and can
// run in any order.
std::string Nested(int depth, char open, std::string_view inside, char close) {
  return std::string(depth, open) + std::string(inside) + std::string(depth, close);
}

TEST(ReaderTest, RefusesWhatIsNotStrictJson) {
  // The entries are std::string and not const char* because one holds a NUL byte, which would end
  // a C string early. An entry must also stay broken inside the object built below: 1,"b":2 is
  // refused alone but would turn valid there.
  const std::string refused[] = {
      "",
      " \r\n\t ",
      "{",
      "{\"a\":1",
      "[1,]",
      "{\"a\":1,}",
      "[,1]",
      "{,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{'a':1}",
      "/**/{}",
      "// c\n{}",
      "\xef\xbb\xbf{}",
      "01",
      "-01",
      "+1",
      ".5",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "-",
      "1_000",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "tru",
      "True",
      "nul",
      "nulL",
      "\"abc",
      "\"abc\\\"",
      "\"\\x41\"",
      "\"\\U0041\"",
      "\"\\u00g0\"",
      "\"\\u12\"",
      "\"\t\"",
      std::string("\"\x00\"", 3),
      "\"\x1f\"",
      "[\"a\" \"b\"]",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(ReadExactly(text)) << text;
    // Inside a container, since a top-level number such as 01 legitimately reads as its
    // first value 0 when what follows is ignored.
    EXPECT_FALSE(ReadFirst("{\"v\":" + text + "}")) << text;
  }
}

TEST(ReaderTest, ReadsEveryKindOfValue) {
  auto value = ReadExactly(
      " {\"s\":\"x\",\"n\":-1.5e2,\"t\":true,\"f\":false,\"z\":null,"
      "\"a\":[1,\"x\",null,{},[]],\"o\":{\"k\":[ ]} } ");
  ASSERT_TRUE(value) << value.error().Text();
  // The number -1.5e2 comes out as -150, and the list written as [ ] with a space inside equals an
  // empty Array.
  Object expected{{"s", "x"},
                  {"n", -150.0},
                  {"t", true},
                  {"f", false},
                  {"z", nullptr},
                  {"a", Array{1, "x", nullptr, Object{}, Array{}}},
                  {"o", Object{{"k", Array{}}}}};
  EXPECT_EQ(*value, Value(expected));
}

struct NumberCase {
  const char* text;
  double number;
};

TEST(ReaderTest, ReadsNumbersAsDoubles) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  // Numbers too small for a double are accepted as zero with their sign kept. The last exponent
  // does not fit a 64-bit integer and must still count as very small.
  const NumberCase cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"1.0", 1},
      {"1e-0", 1},
      {"1E+2", 100},
      {"0.0e-20", 0},
      {"9007199254740993", 9007199254740992.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-323", 1e-323},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0},
      {"1e-99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto value = ReadExactly(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().Text();
    ASSERT_TRUE(value->IsNumber()) << c.text;
    EXPECT_EQ(value->AsNumber(), c.number) << c.text;
    // Zero and minus zero compare equal, so the line above cannot tell "-1e-400" read as 0 from
    // the expected -0.0. The sign bit can.
    EXPECT_EQ(std::signbit(value->AsNumber()), std::signbit(c.number)) << c.text;
  }
}

TEST(ReaderTest, RefusesNumbersBeyondTheDoubleRange) {
  // Unlike underflow, overflow is refused and not rounded to infinity. 1.8e308 lies just above the
  // largest double, about 1.797e308, and the long literal gets out of range by its digits alone,
  // without an exponent.
  for (const char* text : {"1e309", "-1e309", "1.8e308", "1e99999999999999999999",
                           "100000000000000000000000000000000000000000000000000000000000000000"
                           "000000000000000000000000000000000000000000000000000000000000000000"
                           "000000000000000000000000000000000000000000000000000000000000000000"
                           "000000000000000000000000000000000000000000000000000000000000000000"
                           "000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(ReadExactly(text)) << text;
    // The same number within a list within an object must fail the whole document, so the refusal
    // has to travel up through both containers.
    EXPECT_FALSE(ReadExactly(std::string("{\"n\":[") + text + "]}")) << text;
  }
}

// The json member includes the quotes, and text is the expected UTF-8. Both are std::string so
// that a decoded NUL counts as content.
struct TextCase {
  const char* what;
  std::string json;
  std::string text;
};

TEST(ReaderTest, DecodesTextToUtf8) {
  const TextCase cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escaped NUL", R"("\u0000")", std::string(1, '\0')},
      {"mixed-case hex", R"("\u00eA\u20AC")", "\xc3\xaa\xe2\x82\xac"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"highest pair", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {"lone high", R"("\ud800")", "\ufffd"},
      {"lone low", R"("\udc00")", "\ufffd"},
      {"low then high", R"("\ude00\ud83d")", "\ufffd\ufffd"},
      {"high then ASCII escape", R"("\ud800\u0041")", "\ufffdA"},
      {"high then short escape", R"("\ud800\n")", "\ufffd\n"},
      {"high, then a pair", R"("\ud800\ud83d\ude00")", "\ufffd\xf0\x9f\x98\x80"},
      {"high then raw encoded low", "\"\\ud83d\xed\xb8\x80\"", "\ufffd\ufffd\ufffd\ufffd"},
      {"raw valid UTF-8", "\"e\xcc\x81\xf4\x8f\xbf\xbf\"", "e\xcc\x81\xf4\x8f\xbf\xbf"},
      {"one replacement per invalid byte", "\"\xf0\x80\x80\xaf|\xf0\x9f\x98|\xff\"",
       "\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd"},
      {"escaped and raw mix", "\"\\u00e9\xe9\"", "\xc3\xa9\ufffd"},
  };
  for (const auto& c : cases) {
    auto value = ReadExactly(c.json);
    ASSERT_TRUE(value) << c.what << ": " << value.error().Text();
    EXPECT_EQ(*value, Value(c.text)) << c.what;
  }
}

TEST(ReaderTest, LaterMemberWinsAndNamesAreDecodedFirst) {
  auto value = ReadExactly(R"({"a":{"b":1},"\u0061":null,"\ud800":1,"\udc00":2})");
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ(*value, Value(Object{{"a", nullptr}, {"\ufffd", 2}}));
}

TEST(ReaderTest, LimitsNesting) {
  // Objects and lists count alike; the limit counts the outermost container too.
  const std::string at_limit = "{\"x\":" + Nested(kMaxDepth - 1, '[', "", ']') + "}";
  const std::string beyond = "{\"x\":" + Nested(kMaxDepth, '[', "", ']') + "}";
  EXPECT_TRUE(ReadExactly(at_limit));
  EXPECT_TRUE(ReadFirst(at_limit));
  EXPECT_FALSE(ReadExactly(beyond));
  EXPECT_FALSE(ReadFirst(beyond));

  // Here the objects alone use up the whole limit. A scalar in the innermost one adds no level and
  // is accepted, whereas an empty object in its place is one level too many.
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_TRUE(ReadExactly(objects + "1" + std::string(kMaxDepth, '}')));
  EXPECT_FALSE(ReadExactly(objects + "{}" + std::string(kMaxDepth, '}')));
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(ReadExactly(std::string(1'000'000, '[')));
}

TEST(ReaderTest, ReadFirstIgnoresWhatFollowsTheValue) {
  const char* cases[] = {"{\"a\":1} trailing", "{\"a\":1}{\"b\":2}", "{\"a\":1}\n{", "null}",
                         "{\"a\":1}]"};
  for (const char* text : cases) {
    auto first = ReadFirst(text);
    ASSERT_TRUE(first) << text << ": " << first.error().Text();
    // The same text must fail here, which shows that the rest after the value is what ReadFirst
    // left alone.
    EXPECT_FALSE(ReadExactly(text)) << text;
  }
  EXPECT_EQ(*ReadFirst("{\"a\":1} {"), Value(Object{{"a", 1}}));
}

TEST(ReaderTest, ReadExactlyAllowsWhiteSpaceAround) {
  auto value = ReadExactly(" \t\r\n{\"a\":[1, 2]}\r\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Value(Object{{"a", Array{1, 2}}}));
  // Form feed and the no-break space, c2 a0 in UTF-8, are not among the four white space
  // characters of JSON, so they count as trailing content.
  EXPECT_FALSE(ReadExactly("{}\f"));
  EXPECT_FALSE(ReadExactly("{}\xc2\xa0"));
}

TEST(ReaderTest, ErrorTextsShowNoRawControlBytes) {
  // The texts reach log lines and 401 bodies.
  for (const std::string& text : {std::string("\x01"), std::string("\"\x1b[2J\""),
                                  std::string("[1\x7f]"), std::string("{\"a\"\n1}")}) {
    auto value = ReadExactly(text);
    ASSERT_FALSE(value) << text;
    for (char c : value.error().Text()) {
      // The cast gives bytes from 0x80 up their values 128 to 255 even where char is signed, so
      // the range below admits printable ASCII and nothing else.
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << value.error().Text();
    }
  }
  // These two texts are compared word for word, so rewording a reader error breaks the test. Input
  // that ends too early has its own message, since there is no character to name.
  EXPECT_EQ(ReadExactly("[1,]").error().Text(),
            "invalid character ']' looking for beginning of value");
  EXPECT_EQ(ReadExactly("{\"a\":1").error().Text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace verdane::json
