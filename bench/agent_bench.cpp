// The per-exchange CPU work of the agent client: encoding a request line and decoding a reply.

#include <string>

#include <benchmark/benchmark.h>

#include "agent/request.hpp"

namespace {

using namespace verdane;

void BM_EncodeShapedRequest(benchmark::State& state) {
  const agent::Request request{{"malware", "malicious", "list"},
                               json::Object{{"limit", 50},
                                            {"offset", 0},
                                            {"site_search", "/home/webuser1/public_html"},
                                            {"user", "webuser1"}}};
  for (auto _ : state) benchmark::DoNotOptimize(agent::EncodeRequest(request));
}
BENCHMARK(BM_EncodeShapedRequest);

void BM_DecodeReply(benchmark::State& state) {
  std::string line = R"({"result":"success","data":{"items":[)";
  for (int i = 0; i < state.range(0); ++i) {
    if (i > 0) line += ',';
    line += R"({"path":"/home/webuser1/public_html/index.php","score":0.75,"found":true})";
  }
  line += "]}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::DecodeReply(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeReply)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
