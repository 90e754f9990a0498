// The per-exchange CPU work of the agent client: encoding a request line, decoding a reply, and
// passing on a reply already in the written form.

#include <string>

#include <benchmark/benchmark.h>

#include "agent/agent_interface.hpp"
#include "agent/request.hpp"
#include "json/written_form.hpp"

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

// A reply already in the written form, as the RPC handler gets it: the check that lets it pass
// on unchanged, against reading it and writing it again.
std::string WrittenReplyLine(int items) {
  std::string line = R"({"data":{"items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) line += ',';
    line += R"({"found":true,"path":"/home/webuser1/public_html/index.php","score":75})";
  }
  return line + R"(],"status":"ok"},"result":"success"})";
}

void BM_ReplyPassedOn(benchmark::State& state) {
  const std::string line = WrittenReplyLine(static_cast<int>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    if (!json::IsWrittenForm(line)) state.SkipWithError("not in the written form");
    body.assign(line);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReplyPassedOn)->Arg(1)->Arg(100);

void BM_ReplyReadAndWritten(benchmark::State& state) {
  const std::string line = WrittenReplyLine(static_cast<int>(state.range(0))) + "\n";
  for (auto _ : state) {
    auto reply = agent::DecodeReply(line);
    if (!reply) state.SkipWithError("reply refused");
    benchmark::DoNotOptimize(agent::AgentInterface::WrittenReply(*reply));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReplyReadAndWritten)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
