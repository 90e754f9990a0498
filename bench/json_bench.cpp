// Reading and writing an agent reply of a typical shape: a list of found items, each a small
// object with a path, a score, a time stamp and a flag.

#include <string>

#include <benchmark/benchmark.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace verdane;

// Builds one reply line as text, so its length grows with the item count; zero items would give an
// empty list.
std::string Reply(int items) {
  std::string line = R"({"result":"success","messages":[],"data":{"max_count":)" +
                     std::to_string(items) + R"(,"items":[)";
  for (int i = 0; i < items; ++i) {
    // The comma goes before each item except the first, because JSON allows none after the last.
    if (i > 0) line += ',';
    // Ids run from 1000, so even 1000 items (1000 to 1999) keep four digits; only the file number
    // widens, from 0 to 999.
    line +=
        R"({"id":)" + std::to_string(1000 + i) +
        R"(,"file":"/home/webuser1/public_html/wp-content/plugins/x/file)" + std::to_string(i) +
        R"(.php","score":0.875,"created":1767225600,"type":"malicious","hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","cleaned":false,"note":"<script> & co"})";
  }
  // Closes the item list, the data object and the reply, in that order, then ends the line.
  line += "]}}\n";
  return line;
}

void BM_ReadReply(benchmark::State& state) {
  const std::string line = Reply(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::ReadExactly(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadReply)->Arg(1)->Arg(50)->Arg(1000);

void BM_WriteReply(benchmark::State& state) {
  const std::string line = Reply(static_cast<int>(state.range(0)));
  // Parsed once, before the timed loop, so that only writing is measured.
  const json::Value value = *json::ReadExactly(line);
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(value));
  // Counts the bytes of the source line, not of the written text, so this rate has the same base
  // as BM_ReadReply's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_WriteReply)->Arg(1)->Arg(50)->Arg(1000);

void BM_ReadRequestBody(benchmark::State& state) {
  const std::string body =
      R"({"command":["malware","malicious","list"],"params":{"limit":50,"offset":0,"order_by":"scan_date","search":"wp-"}})";
  for (auto _ : state) benchmark::DoNotOptimize(json::ReadRecordFirst(body));
}
BENCHMARK(BM_ReadRequestBody);

}  // namespace

BENCHMARK_MAIN();
