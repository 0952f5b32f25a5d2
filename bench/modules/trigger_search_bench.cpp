// The analog trigger's search over events of 65536 demodulator samples, beside
// a bare loop that reads the same x values out of the same event and compares
// each with the level, in the same run. Warm: the event is filled once and
// searched over and over, its display samples handed on after each event as the
// module does once per buffer period. Goal: the search runs at 0.3 of the bare loop's rate
// or better (compare the two items/s figures). With the low-pass on, the
// recursion alone (BM_LowpassRecursionOverX) is the bound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "modules/triggers/level_triggers.h"

namespace {

using namespace tolva;

constexpr std::size_t kSamples = 65536;

struct Event {
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();
  Event() {
    std::memset(event.get(), 0, offsetof(QXEvent, data));
    event->valueType = QXVT_DEMOD_SAMPLE;
    event->count = kSamples;
    event->value.untyped = event->data;
    auto* samples = event->value.demodSample;
    for (std::size_t i = 0; i < kSamples; ++i) {
      samples[i] = QXDemodSample{};
      samples[i].timestamp = 1000 + 8 * i;
      samples[i].x = std::sin(0.01 * double(i));
    }
  }
};

Event& warmEvent() {
  static Event instance;
  return instance;
}

// state.range(0): the low-pass bandwidth in Hz. At 0 every sample is collected
// for display; at 3.125 MHz (samples 8 ns apart: a cut-off of 0.05 of Nyquist)
// the filter runs, settles within 20 samples of each event (the repeated event's
// timestamps start again) and collects one sample in 5.
void BM_AnalogTriggerSearch(benchmark::State& state) {
  auto& event = *warmEvent().event;
  TriggerSetting setting(0);
  setting.bandwidth = static_cast<double>(state.range(0));
  setting.delay = 0;
  setting.holdOffTime = 0;
  setting.source = 0;
  setting.endless = true;
  qxAnalogTrigger<CoreDemodSample> trigger(1e-9, setting);
  std::deque<TriggerTime> triggers;
  // With the low-pass off every sample is collected for display; the module
  // hands the collection on once per buffer period, here once per event.
  QxDataChunk<CoreDouble> display;
  for (auto _ : state) {
    trigger.search(event, triggers, 1000, 0);
    trigger.appendLowpass(display);
    display.data.clear();
    triggers.clear();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_BareLoopOverX(benchmark::State& state) {
  auto& event = *warmEvent().event;
  double const level = 0.0;
  for (auto _ : state) {
    std::size_t crossings = 0;
    double previous = 0.0;
    auto const* samples = event.value.demodSample;
    for (std::size_t i = 0; i < event.count; ++i) {
      double const d = samples[i].x - level;
      crossings += (d > 0) != (previous > 0);
      previous = d;
    }
    benchmark::DoNotOptimize(crossings);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

// The second-order low-pass recursion alone over the same x values, in the
// filter's order of arithmetic and with its coefficients at 3.125 MHz: each
// output needs the one before, so this bounds the filtered search.
void BM_LowpassRecursionOverX(benchmark::State& state) {
  auto& event = *warmEvent().event;
  double const k = std::tan(0.05 * 3.141592653589793 * 0.5);
  double const c = 1.0 / k;
  double const d = 1.4142135623730951 * c + c * c + 1.0;
  double const b0 = 1.0 / d, b1 = 2.0 / d, b2 = 1.0 / d;
  double const a1 = 2.0 * (1.0 - c * c) / d, a2 = (c * c - 1.4142135623730951 * c + 1.0) / d;
  for (auto _ : state) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    auto const* samples = event.value.demodSample;
    for (std::size_t i = 0; i < event.count; ++i) {
      double const x = samples[i].x;
      double const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
    }
    benchmark::DoNotOptimize(y1);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_AnalogTriggerSearch)->Arg(0)->Arg(3125000);
BENCHMARK(BM_BareLoopOverX);
BENCHMARK(BM_LowpassRecursionOverX);

}  // namespace

BENCHMARK_MAIN();
