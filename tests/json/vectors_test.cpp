// The reference vectors, as far as they concern reading and writing: each body and reply line
// must read (or fail) as the table says and write back to the expected bytes.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/written_form.hpp"
#include "support/vectors.hpp"

namespace verdane::json {
namespace {

// Every table must hold cases, or the loops below would pass without checking anything.
std::vector<testing::VectorCase> Load(const std::string& file) {
  auto cases = testing::LoadVectors(file);
  if (cases.empty()) throw std::runtime_error("no cases in " + file);
  return cases;
}

// A reply line is one object or null, white space around it allowed; the body sent on is the
// object written back, with a line feed.
TEST(VectorsTest, AgentReplies) {
  for (const auto& c : Load("agent-replies.jsonl")) {
    const std::string name = c.Text("name");
    const std::string reply = c.Bytes("reply_b64");
    auto value = ReadExactly(reply);
    const bool usable = value && (value->IsObject() || value->IsNull());
    // A line taken to be in the written form is passed on unchanged instead of being read.
    const std::string_view line = std::string_view(reply).substr(0, reply.size() - 1);
    const bool passedOn = reply.ends_with('\n') && IsWrittenForm(line);
    if (c.Text("outcome") != "ok") {
      EXPECT_FALSE(usable) << name;
      EXPECT_FALSE(passedOn) << name;
      continue;
    }
    if (passedOn) {
      EXPECT_EQ(reply, c.Bytes("http_body_b64")) << name;
    }
    ASSERT_TRUE(value) << name << ": " << value.error().Text();
    ASSERT_TRUE(value->IsObject()) << name;
    auto body = Write(*value);
    ASSERT_TRUE(body) << name;
    EXPECT_EQ(*body + "\n", c.Bytes("http_body_b64")) << name;
  }
}

struct RpcBody {
  std::optional<std::vector<std::string>> command;
  std::optional<Object> params;
};

Result<RpcBody> ReadRpcBody(std::string_view body) {
  auto members = ReadRecordFirst(body);
  if (!members) return Fail(members.error());
  RpcBody out;
  if (!*members) return out;
  for (const auto& [name, value] : **members) {
    Status status;
    if (MemberNameMatches(name, "command")) {
      status = DecodeTextList("command", value, out.command);
    } else if (MemberNameMatches(name, "params")) {
      status = DecodeObjectMerge("params", value, out.params);
    }
    if (!status) return Fail(status.error());
  }
  return out;
}

// A body that the table accepts reads into command and parameters which, with the caller's
// "user" and "site_search" put in as the allow-list asks, write to exactly the agent's line.
TEST(VectorsTest, RpcBodies) {
  for (const auto& c : Load("rpc-bodies.jsonl")) {
    const std::string name = c.Text("name");
    const std::string outcome = c.Text("outcome");
    auto body = ReadRpcBody(c.Bytes("body_b64"));
    if (outcome == "invalid_params") {
      EXPECT_FALSE(body) << name;
      continue;
    }
    ASSERT_TRUE(body) << name << ": " << body.error().Text();
    if (outcome != "ok") continue;

    const std::string line = c.Bytes("agent_line_b64");
    auto sent = ReadExactly(line);
    ASSERT_TRUE(sent && sent->IsObject()) << name;
    const Object& sent_object = sent->AsObject();
    const Value& sent_params = sent_object.at("params");
    std::optional<Object> params = body->params;
    if (sent_params.IsObject()) {
      for (const char* shaped : {"user", "site_search"}) {
        auto it = sent_params.AsObject().find(shaped);
        if (it == sent_params.AsObject().end()) continue;
        if (!params) params.emplace();
        (*params)[shaped] = it->second;
      }
    }
    Array words;
    for (const auto& word : body->command.value_or(std::vector<std::string>{})) {
      words.emplace_back(word);
    }
    Object request{{"command", std::move(words)},
                   {"params", params ? Value(*params) : Value(nullptr)}};
    auto written = Write(Value(std::move(request)));
    ASSERT_TRUE(written) << name;
    EXPECT_EQ(*written + "\n", line) << name;
  }
}

// Token bodies: the two text fields, matched by name, later occurrence winning.
TEST(VectorsTest, TokenBodies) {
  for (const auto& c : Load("token-bodies.jsonl")) {
    const std::string name = c.Text("name");
    const std::string outcome = c.Text("outcome");
    std::optional<std::string> username;
    std::optional<std::string> site_path;
    Status status;
    auto members = ReadRecordFirst(c.Bytes("body_b64"));
    if (!members) {
      status = Fail(members.error());
    } else if (*members) {
      for (const auto& [member, value] : **members) {
        if (MemberNameMatches(member, "username")) {
          status = DecodeText("username", value, username);
        } else if (MemberNameMatches(member, "site_path")) {
          status = DecodeText("site_path", value, site_path);
        }
        if (!status) break;
      }
    }
    if (outcome == "invalid_format") {
      EXPECT_FALSE(status) << name;
      continue;
    }
    ASSERT_TRUE(status) << name << ": " << status.error().Text();
    const std::string user = username.value_or("");
    const std::string site = site_path.value_or("");
    if (outcome == "username_required") {
      EXPECT_EQ(user, "") << name;
    } else if (outcome == "sitepath_required") {
      EXPECT_NE(user, "") << name;
      EXPECT_EQ(site, "") << name;
    } else {
      std::string user_json;
      std::string site_json;
      AppendString(user_json, user);
      AppendString(site_json, site);
      EXPECT_EQ(user_json, c.Text("username_json")) << name;
      EXPECT_EQ(site_json, c.Text("site_path_json")) << name;
    }
  }
}

}  // namespace
}  // namespace verdane::json
