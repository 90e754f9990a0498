#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "json/reader.hpp"
#include "logger/logger.hpp"
#include "logger/sentry/tags.hpp"
#include "sentry/recording_core.hpp"

namespace verdane::sentrytest {
namespace {

// Outside the logger's namespace, so these tests' frames count as program code in traces.
using namespace verdane::logger;

struct TagsCase {
  const char* name;
  const char* content;
  SentryTags expected;
  const char* record;  // the error record written through S, if any
};

class TagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("sentry-tags-" + std::to_string(::getpid()) + ".json");
    recorder_ = std::make_shared<RecordingCore>(Level::Debug);
    ReplaceS(std::make_shared<Logger>(recorder_));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  std::shared_ptr<RecordingCore> recorder_;
};

TEST_F(TagsTest, ReadsMembersAsTextAndReportsUnusableFiles) {
  const TagsCase cases[] = {
      {"skipped names",
       R"({"name":"a","version":"1","firewall":"x","strategy":"y","server_id":"abc"})",
       {{"server_id", "abc"}},
       nullptr},
      {"names compared exactly",
       R"({"Name":"a","versions":"b"})",
       {{"Name", "a"}, {"versions", "b"}},
       nullptr},
      {"scalars",
       R"({"count":3,"big":1500000,"on":true,"off":false,"none":null,"half":0.5})",
       {{"count", "3"},
        {"big", "1.5e+06"},
        {"on", "true"},
        {"off", "false"},
        {"none", ""},
        {"half", "0.5"}},
       nullptr},
      {"later duplicate wins", R"({"k":"first","k":"second"})", {{"k", "second"}}, nullptr},
      {"null file", "null", {}, nullptr},
      {"array", R"(["a"])", {}, "Failed to parse sentry tags JSON"},
      {"broken", R"({"a":)", {}, "Failed to parse sentry tags JSON"},
      {"empty", "", {}, "Failed to parse sentry tags JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::trunc) << c.content;
    const std::size_t before = recorder_->Entries().size();
    EXPECT_EQ(LoadSentryTags(path_.string()), c.expected);
    auto entries = recorder_->Entries();
    if (c.record == nullptr) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().level, Level::Error);
    EXPECT_EQ(entries.back().message, c.record);
    ASSERT_EQ(entries.back().fields.size(), 2u);
    EXPECT_EQ(entries.back().fields[0].Key, "path");
    EXPECT_EQ(std::get<std::string>(entries.back().fields[0].Value), path_.string());
    EXPECT_EQ(entries.back().fields[1].Key, "error");
  }
}

TEST_F(TagsTest, MissingFileGivesNoTagsAndOneRecordNamingPathAndCause) {
  EXPECT_TRUE(LoadSentryTags(path_.string()).empty());
  auto entries = recorder_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Failed to read sentry tags file");
  EXPECT_EQ(std::get<std::string>(entries[0].fields[0].Value), path_.string());
  const auto& cause = std::get<Error>(entries[0].fields[1].Value);
  EXPECT_NE(cause.Text().find("No such file or directory"), std::string::npos) << cause.Text();
}

TEST(RenderTagValueTest, NumbersUseShortestFormWithExponentOutsideTheMiddleRange) {
  const std::pair<double, const char*> cases[] = {
      {3, "3"},           {0.5, "0.5"},       {1500000, "1.5e+06"},   {0.00001, "1e-05"},
      {0.0001, "0.0001"}, {999999, "999999"}, {1e6, "1e+06"},         {-2.25, "-2.25"},
      {0, "0"},           {1e21, "1e+21"},    {123456.5, "123456.5"}, {1e-100, "1e-100"},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(RenderTagValue(json::Value(number)), text) << number;
  }
}

TEST(RenderTagValueTest, ListsAndObjectsAreBracketed) {
  auto value = json::ReadExactly(R"([1,"a",[true,null],{"b":2,"a":"x"}])");
  ASSERT_TRUE(value);
  EXPECT_EQ(RenderTagValue(*value), "[1 a [true ] [a:x b:2]]");
  EXPECT_EQ(RenderTagValue(json::Value(json::Array{})), "[]");
}

}  // namespace
}  // namespace verdane::sentrytest
