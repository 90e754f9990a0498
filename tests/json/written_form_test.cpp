// Which texts may be passed on without reading and writing them: every text taken to be in the
// written form must come out of a read and a write byte for byte as it went in.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/written_form.hpp"

namespace verdane::json {
namespace {

TEST(WrittenFormTest, TellsTextsTheWriterWouldChange) {
  const struct {
    std::string_view text;
    bool written;
  } cases[] = {
      {R"({})", true},
      {R"({"data":{"items":[1,2,3],"status":"ok"},"result":"success"})", true},
      {R"({"a":null,"b":[null,true,false],"c":{"d":[]},"e":-12,"f":0})", true},
      {R"({"A":1,"B":2,"a":3,"b":4})", true},  // byte order: capitals first
      {R"({"n":999999999999999})", true},      // 15 digits
      {R"({"s":" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~"})", true},
      // the writer would sort, drop or rewrite something
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"y":1,"x":2}})", false},
      {R"({"n":1.0})", false},
      {R"({"n":1.5})", false},
      {R"({"n":1e3})", false},
      {R"({"n":1E3})", false},
      {R"({"n":-0})", false},
      {R"({"n":1000000000000000})", false},  // 16 digits: left to the writer
      {R"({"s":"a<b"})", false},
      {R"({"s":"a&b"})", false},
      {R"({"s":"a>b"})", false},
      {R"({"s":"\u0041"})", false},
      {R"({"s":"\n"})", false},
      {"{\"s\":\"caf\xc3\xa9\"}", false},
      {"{\"s\":\"\x7f\"}", false},
      {"{\"s\":\"\t\"}", false},
      // not the written form at all
      {R"( {})", false},
      {R"({} )", false},
      {R"({ })", false},
      {R"({"a": 1})", false},
      {R"({"a":1,})", false},
      {R"({"a":01})", false},
      {R"({"a":-})", false},
      {R"({"a":tru})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[1})", false},
      {R"({"a":1}})", false},
      {R"({"a":1}{})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"("x")", false},
      {R"({"a")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWrittenForm(c.text), c.written) << c.text;
    if (!c.written) continue;
    auto value = ReadExactly(c.text);
    ASSERT_TRUE(value) << c.text;
    auto rewritten = Write(*value);
    ASSERT_TRUE(rewritten) << c.text;
    EXPECT_EQ(*rewritten, c.text);
  }
}

// A text holding any one byte is taken to be written only when a read and a write give it back
// unchanged, in a name and in a value; that holds for the printable ASCII bytes other than the
// five the writer escapes.
TEST(WrittenFormTest, EveryByteInATextAgreesWithTheWriter) {
  int taken = 0;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string c(1, static_cast<char>(byte));
    for (const std::string& text : {R"({")" + c + R"(":1})", R"({"s":")" + c + R"("})"}) {
      SCOPED_TRACE(byte);
      if (!IsWrittenForm(text)) continue;
      ++taken;
      auto value = ReadExactly(text);
      ASSERT_TRUE(value);
      EXPECT_EQ(*Write(*value), text);
    }
  }
  EXPECT_EQ(taken, 2 * (0x7F - 0x20 - 5));
}

// Nesting is followed as deep as 64 levels and no deeper.
TEST(WrittenFormTest, NestingBound) {
  const auto nested = [](int depth) {
    std::string text = "{";
    for (int i = 1; i < depth; ++i) text += R"("a":{)";
    return text + std::string(static_cast<std::size_t>(depth), '}');
  };
  EXPECT_TRUE(IsWrittenForm(nested(64)));
  EXPECT_FALSE(IsWrittenForm(nested(65)));
  EXPECT_EQ(*Write(*ReadExactly(nested(64))), nested(64));
}

}  // namespace
}  // namespace verdane::json
