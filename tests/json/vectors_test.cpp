// The reference vectors, as far as they concern reading and writing: each body and reply line
// must read (or fail) as the table says and write back to the expected bytes. Bodies go through
// the readers the daemon ships, and the identity put into a request is the table's caller.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/request.hpp"
#include "agent/schema/policy.hpp"
#include "api/token_request.hpp"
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
TEST(VectorsTest, AgentRepliesGoOnAsTheTablesBodyOrAreRefused) {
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

// Each body goes through the readers the command policy uses, fast and general alike; one the
// table accepts, shaped for the caller the table names, writes to exactly the agent's line.
TEST(VectorsTest, RpcBodiesBecomeTheAgentLineOfTheTablesCaller) {
  for (const auto& c : Load("rpc-bodies.jsonl")) {
    SCOPED_TRACE(c.Text("name"));
    const std::string outcome = c.Text("outcome");
    const std::string body = c.Bytes("body_b64");
    auto usual = schema::ReadRPCRequest(body);
    auto general = schema::ReadRPCRequestGenerally(body);
    if (outcome == "invalid_params") {
      EXPECT_FALSE(usual);
      EXPECT_FALSE(general);
      continue;
    }
    ASSERT_TRUE(usual) << usual.error().Text();
    ASSERT_TRUE(general) << general.error().Text();
    for (schema::RPCRequest* rpc : {&*usual, &*general}) {
      const schema::Command* entry = schema::FindCommand(rpc->Command);
      if (outcome != "ok") {
        EXPECT_EQ(entry, nullptr);
        continue;
      }
      ASSERT_NE(entry, nullptr);
      schema::ShapeParams(*entry, c.Text("username"), c.Text("site_path"), rpc->Params);
      auto line = agent::EncodeRequest({rpc->Command, rpc->Params});
      ASSERT_TRUE(line) << line.error().Text();
      EXPECT_EQ(*line + "\n", c.Bytes("agent_line_b64"));
    }
  }
}

// Token bodies through the token handler's readers, fast and general alike: the two texts,
// matched by name, a later occurrence winning, or the refusal the table names.
TEST(VectorsTest, TokenBodiesGiveTheTablesTexts) {
  for (const auto& c : Load("token-bodies.jsonl")) {
    SCOPED_TRACE(c.Text("name"));
    const std::string outcome = c.Text("outcome");
    const std::string body = c.Bytes("body_b64");
    api::DecodedTokenTexts usualTexts;
    api::DecodedTokenTexts generalTexts;
    const auto usual = api::ReadTokenRequest(body, usualTexts);
    const auto general = api::ReadTokenRequestGenerally(body, generalTexts);
    if (outcome == "invalid_format") {
      EXPECT_FALSE(usual);
      EXPECT_FALSE(general);
      continue;
    }
    ASSERT_TRUE(usual) << usual.error().Text();
    ASSERT_TRUE(general) << general.error().Text();
    for (const api::TokenRequest* request : {&*usual, &*general}) {
      if (outcome == "username_required") {
        EXPECT_EQ(request->Username, "");
      } else if (outcome == "sitepath_required") {
        EXPECT_NE(request->Username, "");
        EXPECT_EQ(request->SitePath, "");
      } else {
        ASSERT_EQ(outcome, "ok");
        std::string username;
        std::string sitePath;
        AppendString(username, request->Username);
        AppendString(sitePath, request->SitePath);
        EXPECT_EQ(username, c.Text("username_json"));
        EXPECT_EQ(sitePath, c.Text("site_path_json"));
      }
    }
  }
}

}  // namespace
}  // namespace verdane::json
