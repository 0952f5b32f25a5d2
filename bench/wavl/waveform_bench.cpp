// Waveform generation speed, beside a plain loop over as many doubles, and the
// cost of finding earlier equal generator calls.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/waveform_generator.h"

namespace {

using tolva::Value;

// Members are initialised in the order they are declared: table reads constants, and generator
// takes table, so neither may move above what it uses.
struct Compilation {
  tolva::DeviceConstants constants = tolva::getDeviceConstants(tolva::AwgDeviceTypeCeldraSg);
  std::shared_ptr<tolva::GlobalResources> root =
      std::make_shared<tolva::GlobalResources>(std::make_shared<tolva::StaticResources>(nullptr));
  std::shared_ptr<tolva::WavetableFront> table = std::make_shared<tolva::WavetableFront>(constants, 0);
  tolva::WaveformGenerator generator{table, nullptr};
};

// kIsRate divides the total samples by the measured time and kInvert takes the reciprocal, which
// leaves seconds per sample. For example, 4,194,304 samples in 0.042 s give about 1e-8, that is 10
// ns.
void perSample(benchmark::State& state, std::int64_t samples) {
  state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(samples) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainLoop(benchmark::State& state) {
  std::int64_t const n = state.range(0);
  for (auto _ : state) {
    std::vector<double> v;
    // Reserving first keeps reallocation and copying out of the baseline.
    v.reserve(static_cast<std::size_t>(n));
    // The bell is centred on n / 2. With n = 4,194,304 the exponent at j = 0 is about -4398, so
    // the outer samples underflow to 0.
    for (std::int64_t j = 0; j < n; ++j) v.push_back(std::exp(-(j - 0.5 * n) * (j - 0.5 * n) / 1e9));
    benchmark::DoNotOptimize(v.data());
  }
  perSample(state, n);
}

void BM_RandomGauss(benchmark::State& state) {
  std::int64_t const n = state.range(0);
  for (auto _ : state) {
    // A new compilation for each iteration, inside the timing, so that the identical call is
    // generated again and not answered with an earlier result.
    Compilation c;
    benchmark::DoNotOptimize(c.generator.call("randomGauss", {Value(static_cast<int>(n)), Value(0.0), Value(1.0)}));
  }
  perSample(state, n);
}

void BM_Gauss(benchmark::State& state) {
  std::int64_t const n = state.range(0);
  for (auto _ : state) {
    Compilation c;
    benchmark::DoNotOptimize(
        c.generator.call("gauss", {Value(static_cast<int>(n)), Value(0.5 * n), Value(0.1 * n)}));
  }
  perSample(state, n);
}

// Each addition in a compilation of its own, made untimed: one compilation
// computes a bounded number of samples.
void BM_Add(benchmark::State& state) {
  std::int64_t const n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<Compilation>();
    auto const a = c->generator.call("ones", {Value(static_cast<int>(n))});
    auto const b = c->generator.call("zeros", {Value(static_cast<int>(n))});
    state.ResumeTiming();
    // The operands are passed by name, so they have to come from the same compilation as the
    // generator that adds them.
    benchmark::DoNotOptimize(c->generator.add({Value(a->name), Value(b->name)}));
    state.PauseTiming();
    // Destroyed while the clock is stopped. Left to the end of the scope, the release of the
    // waveforms would be timed with the addition.
    c.reset();
    state.ResumeTiming();
  }
  perSample(state, n);
}

// 5000 distinct calls, then the same 5000 again: each repeat must find its
// earlier result without scanning every waveform.
void BM_ReuseLookup(benchmark::State& state) {
  for (auto _ : state) {
    Compilation c;
    // Round 0 makes the waveforms and round 1 repeats the same arguments. Both are timed, so an
    // iteration covers 10,000 calls.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 5000; ++i) {
        benchmark::DoNotOptimize(c.generator.call("rect", {Value(32.0), Value(i / 5000.0)}));
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Arg(1 << 22)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomGauss)->Arg(1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gauss)->Arg(1 << 22)->Unit(benchmark::kMillisecond);
// 4 << 20 equals 1 << 22, so the sum has as many samples as the plain loop.
BENCHMARK(BM_Add)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReuseLookup)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
