// Reading request records: members in document order, name matching and the field decoders.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace verdane::json {
namespace {

TEST(RecordTest, KeepsMembersInDocumentOrderWithDuplicates) {
  auto members = ReadRecordFirst(R"({"b":1,"a":{"x":1},"B":2,"a":null} ignored)");
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_TRUE(members->has_value());
  const Members expected{{"b", 1}, {"a", Object{{"x", 1}}}, {"B", 2}, {"a", nullptr}};
  EXPECT_EQ(**members, expected);

  auto exact = ReadRecordExactly(" {\"a\":1}\r\n");
  ASSERT_TRUE(exact);
  EXPECT_EQ(**exact, (Members{{"a", 1}}));
}

TEST(RecordTest, TopLevelMustBeObjectOrNull) {
  using Read = Result<std::optional<Members>> (*)(std::string_view);
  for (Read read : {Read{ReadRecordFirst}, Read{ReadRecordExactly}}) {
    auto null = read("null");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->has_value());
    auto empty = read("{}");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    for (const char* text : {"[]", "\"x\"", "1", "true", "", "  "}) {
      EXPECT_FALSE(read(text)) << text;
    }
  }
  EXPECT_TRUE(ReadRecordFirst("null}"));
  EXPECT_FALSE(ReadRecordExactly("null}"));
  EXPECT_FALSE(ReadRecordExactly("{}{}"));
}

// Members the record does not name are checked for syntax but never converted, so only the
// named ones can fail on a number out of range.
TEST(RecordTest, IgnoredMembersAreOnlyCheckedForSyntax) {
  static constexpr std::string_view kFields[] = {"params"};
  auto kept = ReadRecordFirst(R"({"extra":[1,{"a":1e400}],"Params":{"n":1},"x":-2e999})", kFields);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(**kept, (Members{{"Params", Object{{"n", 1}}}}));

  auto named = ReadRecordFirst(R"({"params":{"n":1e400}})", kFields);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Text(), "number 1e400 is beyond the range of a double");
  for (const char* broken : {R"({"extra":1e})", R"({"extra":[1,}})", R"({"extra":01})"}) {
    EXPECT_FALSE(ReadRecordFirst(broken, kFields)) << broken;
  }
}

struct NameCase {
  const char* name;
  const char* field;
  bool matches;
};

TEST(RecordTest, MatchesNamesWithoutRegardToCase) {
  const NameCase cases[] = {
      {"username", "username", true},
      {"Username", "username", true},
      {"USERNAME", "username", true},
      {"SITE_PATH", "site_path", true},
      {"Site_Path", "site_path", true},
      {"site-path", "site_path", false},
      {"user_name", "username", false},
      {"usernam", "username", false},
      {"usernames", "username", false},
      {"", "username", false},
      {"\xc5\xbfite_path", "site_path", true},  // LATIN SMALL LETTER LONG S
      {"\xe2\x84\xaa", "k", true},              // KELVIN SIGN
      {"\xe2\x84\xaa", "K", true},
      {"\xc5\xbf", "S", true},
      // Only the Turkic mappings take the dotted capital and the dotless small I to an ASCII I.
      {"\xc4\xb0ss", "iss", false},  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      {"\xc4\xb0ss", "Iss", false},
      {"\xc4\xb1"
       "at",
       "iat", false},  // LATIN SMALL LETTER DOTLESS I
      {"\xc4\xb1"
       "at",
       "IAT", false},
      {"s\xc4\xb0te_path", "site_path", false},
      {"s\xc4\xb1te_path", "site_path", false},
      {"\xc4\xb0", "\xc4\xb0", true},
      {"\xc4\xb1", "\xc4\xb0", false},
      {"\xef\xbd\x83ommand", "command", false},  // FULLWIDTH LATIN SMALL LETTER C
      {"\xe2\x84\xaa", "username", false},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xc3\x89", "\xc3\xa9", true},      // E WITH ACUTE, capital and small
      {"\xe1\xba\x9e", "\xc3\x9f", true},  // CAPITAL SHARP S folds to the small one (status S)
      {"\xc3\x9f", "ss", false},           // ... but never to two letters (status F)
      {"user\xffname", "username", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemberNameMatches(c.name, c.field), c.matches) << c.name << " vs " << c.field;
  }
}

TEST(RecordTest, DecodesText) {
  std::optional<std::string> out;
  ASSERT_TRUE(DecodeText("username", Value(nullptr), out));
  EXPECT_FALSE(out);
  ASSERT_TRUE(DecodeText("username", Value("a"), out));
  EXPECT_EQ(out, "a");
  // A later null does not erase what an earlier occurrence set.
  ASSERT_TRUE(DecodeText("username", Value(nullptr), out));
  EXPECT_EQ(out, "a");
  ASSERT_TRUE(DecodeText("username", Value(""), out));
  EXPECT_EQ(out, "");

  for (const Value& wrong : {Value(1), Value(true), Value(Array{"a"}), Value(Object{})}) {
    auto status = DecodeText("username", wrong, out);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().Text().find("\"username\""), std::string::npos)
        << status.error().Text();
  }
}

TEST(RecordTest, DecodesTextLists) {
  using Words = std::vector<std::string>;
  std::optional<Words> out;
  ASSERT_TRUE(DecodeTextList("command", Value(Array{"config", "show"}), out));
  EXPECT_EQ(out, (Words{"config", "show"}));
  // A later occurrence replaces the list, even with an empty one.
  ASSERT_TRUE(DecodeTextList("command", Value(Array{}), out));
  EXPECT_EQ(out, Words{});
  ASSERT_TRUE(DecodeTextList("command", Value(nullptr), out));
  EXPECT_FALSE(out);

  ASSERT_TRUE(DecodeTextList("command", Value(Array{"a", nullptr}), out));
  EXPECT_EQ(out, (Words{"a", ""}));
  ASSERT_TRUE(DecodeTextList("command", Value(Array{nullptr, "c"}), out));
  EXPECT_EQ(out, (Words{"a", "c"}));

  for (const Value& wrong : {Value("config show"), Value(true), Value(Object{}),
                             Value(Array{"a", 1}), Value(Array{Array{"a"}})}) {
    auto status = DecodeTextList("command", wrong, out);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().Text().find("\"command\""), std::string::npos)
        << status.error().Text();
  }
}

TEST(RecordTest, MergesObjectMembers) {
  std::optional<Object> out;
  ASSERT_TRUE(DecodeObjectMerge("params", Value(Object{{"a", 1}, {"b", Object{{"x", 1}}}}), out));
  ASSERT_TRUE(DecodeObjectMerge("params", Value(Object{{"b", Object{{"y", 2}}}, {"c", 3}}), out));
  // Only the top level merges; a nested object is replaced as a whole.
  EXPECT_EQ(out, (Object{{"a", 1}, {"b", Object{{"y", 2}}}, {"c", 3}}));
  ASSERT_TRUE(DecodeObjectMerge("params", Value(nullptr), out));
  EXPECT_FALSE(out);
  ASSERT_TRUE(DecodeObjectMerge("params", Value(Object{}), out));
  EXPECT_EQ(out, Object{});

  for (const Value& wrong : {Value(1), Value("x"), Value(Array{})}) {
    auto status = DecodeObjectMerge("params", wrong, out);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().Text().find("\"params\""), std::string::npos) << status.error().Text();
  }
}

}  // namespace
}  // namespace verdane::json
