// Costs of the helpers that sit on hot paths: every request builds a NodePath,
// polling loops test timers on every pass, and path helpers run per subscription.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/paths/node_path.h"
#include "base/utils/clock.h"
#include "base/utils/path_utils.h"

namespace {

void nodePathFromText(benchmark::State& state) {
  std::string const text = "/DEV1234/Demods/0/Sample";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolva::NodePath(text));
  }
}
BENCHMARK(nodePathFromText);

void normalizePathCopy(benchmark::State& state) {
  std::string const text = " dev12/Demods/0/ ";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolva::normalizeCopyPath(text));
  }
}
BENCHMARK(normalizePathCopy);

void isAbsolutePathTest(benchmark::State& state) {
  std::string const text = "/dev1234/demods/0/sample";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolva::isAbsolutePath(text));
  }
}
BENCHMARK(isAbsolutePathTest);

// With a refresh every 100 calls, most tests cost no clock reading.
void timerExpiredAfterUpdate(benchmark::State& state) {
  auto tracker = tolva::TimeTracker::makeShared();
  auto timer = tracker->startIntervalTimer(std::chrono::hours(1), static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(timer.expiredAfterUpdate());
  }
}
BENCHMARK(timerExpiredAfterUpdate)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
