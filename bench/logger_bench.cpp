// What a log call costs: a call at a switched-off level, a written line, and the sampler's count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "logger/console_core.hpp"
#include "logger/logger.hpp"
#include "logger/sampler.hpp"
#include "logger/sink.hpp"

namespace {

using verdane::logger::Level;

// Passes the same sinks for both of the core's sink arguments. They open /dev/null, so the kernel
// discards what is written and no disk speed enters the figures.
verdane::logger::SugaredLogger MakeLogger(Level level) {
  auto sinks = verdane::logger::OpenSinks({"/dev/null"});
  // Stops the whole run here, since the sinks are dereferenced just below.
  if (!sinks) std::abort();
  auto core = std::make_shared<verdane::logger::ConsoleCore>(level, false, *sinks, *sinks);
  return verdane::logger::SugaredLogger(std::make_shared<verdane::logger::Logger>(core));
}

void BM_DisabledLevel(benchmark::State& state) {
  auto log = MakeLogger(Level::Info);
  // Built once outside the loop, so its allocation is not part of the cost of a call.
  const std::string detail(200, 'x');
  for (auto _ : state) log.Debugf("connection {} closed: {}", 42, detail);
}
BENCHMARK(BM_DisabledLevel);

void BM_EnabledLine(benchmark::State& state) {
  auto log = MakeLogger(Level::Info);
  for (auto _ : state) log.Infof("Failed to execute command: {}", "connection refused");
}
BENCHMARK(BM_EnabledLine);

void BM_SamplerCheck(benchmark::State& state) {
  verdane::logger::Sampler sampler(std::chrono::seconds(1), 25, 25);
  // Read once: the loop then times no clock call, and the sampler sees no time pass however many
  // checks run.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler.Check(Level::Error, "Failed to execute command: x", now));
  }
}
BENCHMARK(BM_SamplerCheck);

}  // namespace

BENCHMARK_MAIN();
