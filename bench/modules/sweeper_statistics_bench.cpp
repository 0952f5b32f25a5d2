// The per-node statistics of a sweep point: BasicEventStatistics<CoreDemodSample>::process over a warm event of
// 65,536 demodulator samples, beside the same samples fed straight to DemodStatistics::addSample, in the same
// run. The ratio process / direct is what the event walk (timestamp test, count check, bookkeeping) costs on
// top of the accumulation (goal: at most 1.15).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "goals.h"
#include "modules/sweeper/event_statistics.h"
#include "nodes/samples/core_samples.h"

namespace {

using namespace tolva;

constexpr std::uint32_t kSamples = 65536;

// Built on the first call and kept for the whole run, so both benchmarks read the same memory and
// the filling stays outside their timed loops.
std::unique_ptr<QXEvent> const& warmEvent() {
  static std::unique_ptr<QXEvent> const event = [] {
    auto e = std::make_unique<QXEvent>();
    e->valueType = QXVT_DEMOD_SAMPLE;
    e->count = kSamples;
    std::strcpy(e->path, "/dev1234/demods/0/sample");
    auto* samples = reinterpret_cast<QXDemodSample*>(e->data);
    for (std::uint32_t i = 0; i < kSamples; ++i) {
      double const angle = 1e-3 * i;
      // The second and third values run round a circle of radius 1e-3: at i = 65535 the angle is
      // 65.535 rad, about 10.4 turns, and the timestamp is 1000 + 65535 * 64 = 4195240.
      samples[i] = QXDemodSample{1000 + i * 64ull, 1e-3 * std::cos(angle), 1e-3 * std::sin(angle), 1e5, angle, 0,
                                 0, 0.0, 0.0};
    }
    // Points into the event itself, so a copied event would still refer to the original's samples;
    // returning the unique_ptr leaves the address unchanged.
    e->value.untyped = e->data;
    return e;
  }();
  return event;
}

void BM_EventStatisticsProcess(benchmark::State& state) {
  auto const& event = *warmEvent();
  detail::BasicEventStatistics<CoreDemodSample> statistics(detail::withTimestamp, 0, 0, true);
  for (auto _ : state) {
    // The object outlives the passes while the event repeats, so each pass clears the accumulation
    // and goes back to index 0.
    statistics.reset();
    statistics.setNextProcessingIndex(0);
    benchmark::DoNotOptimize(statistics.process(event, 0, kSamples + 1));
    benchmark::DoNotOptimize(statistics.size());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetLabel("BasicEventStatistics::process");
}

void BM_DemodStatisticsDirect(benchmark::State& state) {
  auto const& event = *warmEvent();
  auto const* samples = reinterpret_cast<QXDemodSample const*>(event.data);
  for (auto _ : state) {
    // Made anew in each pass instead of being reset, so its construction counts towards the
    // reference time.
    detail::DemodStatistics statistics(true);
    for (std::uint32_t i = 0; i < kSamples; ++i) statistics.addSample(samples[i]);
    benchmark::DoNotOptimize(statistics.size());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetLabel("DemodStatistics::addSample (reference)");
}

BENCHMARK(BM_EventStatisticsProcess)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_DemodStatisticsDirect)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void goals(bench::Runs const& runs) {
  double const process = runs.seconds("BM_EventStatisticsProcess");
  double const direct = runs.seconds("BM_DemodStatisticsDirect");
  // Both sides handle 65536 samples per pass, so the ratio holds per sample too: 110 us beside 100
  // us gives 1.10 and meets the goal, 120 us misses it.
  bench::goal("sweep point statistics: process / addSample", process / direct, "<=", 1.15,
              bench::si(kSamples / process, "samples/s") + " beside " + bench::si(kSamples / direct, "samples/s") + " addSample");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
