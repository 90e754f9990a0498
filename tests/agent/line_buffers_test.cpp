// What a pooled agent connection keeps of its buffers once an exchange is over.

#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "support/fake_agent.hpp"

namespace verdane::agent {
namespace {

using testing::FakeAgent;

class LineBuffersTest : public AgentFixture {};

// An outsized request and reply leave no more than the kept capacity on the connection that
// carried them, so a few large exchanges cannot pin their memory for the connection's lifetime;
// the connection is still reused, and a small exchange after it works as before.
TEST_F(LineBuffersTest, IdleConnectionGivesBackAnOutsizedExchangesBuffers) {
  const std::string big(1 << 20, 'x');
  FakeAgent agent(FakeAgent::Answer(R"({"data":")" + big + R"("})"));
  auto pool = Pool(agent.SocketPath());
  auto client = NewAgentClient(pool);
  auto reply = Call(*client, {"version"}, json::Object{{"payload", big}});
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((**reply).at("data"), json::Value(big));

  auto idle = Take(*pool);
  ASSERT_TRUE(idle && *idle);
  EXPECT_LE((*idle)->LineCapacity(), 2 * AgentConnection::kKeptLineCapacity);
  pool->handleUsedConnection(std::move(*idle), /*reusable=*/true, /*succeeded=*/true);

  agent.SetRule(FakeAgent::Answer(R"({"ok":true})"));
  ASSERT_TRUE(Call(*client).has_value());
  EXPECT_EQ(agent.State().accepted, 1);
}

}  // namespace
}  // namespace verdane::agent
