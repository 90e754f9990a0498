// The CPU work of one request outside the HTTP runtime: checking a bearer token, and turning an
// RPC body into the line the agent receives (reading the body, applying the command policy,
// writing the line). Each is measured on one core.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/request.hpp"
#include "agent/schema/policy.hpp"
#include "auth/claims.hpp"
#include "auth/hmac.hpp"
#include "auth/jwt.hpp"

namespace {

using namespace verdane;

constexpr std::string_view kSecret = "r7Q2n5xv0mJk3WcYtB8eLp1ZsHu6DgAo9FiNqE4lVxU=";

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
}

std::string Token() {
  auth::Claims claims;
  claims.ExpiresAt = 1767225600 + 86400;
  claims.Username = "benchuser";
  claims.SitePath = "/home/benchuser/public_html";
  return *auth::jwt::SignHS256(claims, kSecret);
}

// What the authentication filter does per request, with the secret store's keyed contexts.
void BM_ValidateToken(benchmark::State& state) {
  const std::string token = Token();
  const auth::HmacKey key(kSecret);
  for (auto _ : state) {
    auto claims = auth::jwt::Verify(token, key, Now());
    if (!claims) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_ValidateToken);

// The HMAC alone, keyed once, and keyed per check as a one-shot call does.
void BM_HmacPreKeyed(benchmark::State& state) {
  const std::string token = Token();
  const auth::HmacKey key(kSecret);
  const std::string_view signedText(token.data(), token.rfind('.'));
  for (auto _ : state) benchmark::DoNotOptimize(key.Compute(auth::HmacHash::SHA256, signedText));
}
BENCHMARK(BM_HmacPreKeyed);

void BM_HmacOneShot(benchmark::State& state) {
  const std::string token = Token();
  const std::string_view signedText(token.data(), token.rfind('.'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth::ComputeHmac(auth::HmacHash::SHA256, kSecret, signedText));
  }
}
BENCHMARK(BM_HmacOneShot);

// Body in, agent line out: what the policy filter and the agent client do between reading the
// request and writing to the agent socket.
void BM_RpcBodyToAgentLine(benchmark::State& state) {
  const std::string body = R"({"command":["config","show"],"params":{"a":1}})";
  std::string line;
  for (auto _ : state) {
    auto rpc = schema::ReadRPCRequest(body);
    const schema::Command* entry = schema::FindCommand(rpc->Command);
    if (entry == nullptr) state.SkipWithError("command refused");
    schema::ShapeParams(*entry, "benchuser", "/home/benchuser/public_html", rpc->Params);
    line.clear();
    benchmark::DoNotOptimize(agent::AppendRequestLine(line, rpc->Command, rpc->Params));
    line.push_back('\n');
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_RpcBodyToAgentLine);

}  // namespace

BENCHMARK_MAIN();
