// What a traced API call pays for its span while tracing is off, beside the
// same call without a span.
#include <benchmark/benchmark.h>

#include "base/tracing/trace_provider.h"

namespace {

__attribute__((noinline)) int plainCall(int value) {
  benchmark::DoNotOptimize(value);
  return value + 1;
}

__attribute__((noinline)) int tracedCall(int value) {
  tolva::tracing::ScopedSpan span("tolva.core", "qxDAQServer.getDouble()");
  benchmark::DoNotOptimize(value);
  return value + 1;
}

void BM_PlainCall(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    value = plainCall(value);
  }
  benchmark::DoNotOptimize(value);
}

void BM_DisabledScopedSpan(benchmark::State& state) {
  tolva::tracing::TraceProvider::getInstance().disable();
  int value = 0;
  for (auto _ : state) {
    value = tracedCall(value);
  }
  benchmark::DoNotOptimize(value);
}

}  // namespace

BENCHMARK(BM_PlainCall);
BENCHMARK(BM_DisabledScopedSpan);

BENCHMARK_MAIN();
