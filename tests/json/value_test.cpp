// Values nested as deep as the reader admits are copied, compared, written and destroyed
// without running out of stack (a recursive walk overflows a debug build's 8 MiB stack here).

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace verdane::json {
namespace {

std::string DeepText() {
  // Lists and objects alternate, each level also holding a scalar beside the nested value.
  std::string text;
  for (int i = 0; i < kMaxDepth / 2; ++i) text += "[1,{\"k\":";
  text += "\"end\"";
  for (int i = 0; i < kMaxDepth / 2; ++i) text += "}]";
  return text;
}

TEST(ValueTest, DeepValuesNeedNoRecursion) {
  const std::string text = DeepText();
  auto read = ReadExactly(text);
  ASSERT_TRUE(read) << read.error().Text();

  Value copy = *read;
  EXPECT_EQ(copy, *read);
  Value assigned;
  assigned = copy;
  EXPECT_EQ(assigned, *read);

  auto written = Write(copy);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);

  // A difference at the innermost level is found.
  Value* innermost = &copy;
  while (!innermost->IsString()) {
    innermost =
        innermost->IsArray() ? &innermost->AsArray()[1] : &innermost->AsObject().begin()->second;
  }
  *innermost = Value("other");
  EXPECT_FALSE(copy == *read);
}

TEST(ValueTest, CopiesAreIndependent) {
  Value original(Object{{"a", Array{1, Object{{"b", "x"}}}}});
  Value copy = original;
  copy.AsObject()["a"].AsArray()[1].AsObject()["b"] = Value("y");
  EXPECT_EQ(original, Value(Object{{"a", Array{1, Object{{"b", "x"}}}}}));
  EXPECT_FALSE(copy == original);
  EXPECT_FALSE(Value(1) == Value("1"));
  EXPECT_FALSE(Value(Array{}) == Value(Object{}));
  EXPECT_FALSE(Value(Object{{"a", 1}}) == Value(Object{{"b", 1}}));
}

}  // namespace
}  // namespace verdane::json
