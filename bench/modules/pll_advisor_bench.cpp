// The PLL advisor's advice: the gain search behind "calculate" and the
// response of the gains it found (Bode data, then the closed-loop bandwidth
// and the phase margin, each a coarse-to-fine crossover scan whose first pass
// steps 10 Hz at a time from 1e-4 Hz up, up to 100,000 points).
// BM_PllAdvice: an advice on the module's defaults (target bandwidth 10 kHz,
// filter order 1), where the scans stop near the loop's bandwidth.
// BM_PllFullScans: the two scans of a response whose loop stays above -3 dB
// and above unity gain up to 1 MHz, so that both first passes run all their
// 100,000 points: what an advice costs at most beyond its search.
// Goal: each below 100 ms of the benchmark thread's CPU time.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "goals.h"
#include "modules/advisors/pll/pll_advisor.h"
#include "modules/advisors/pll/pll_model.h"
#include "session/client_session.h"
#include "tolva/qxapi.h"

namespace {

using namespace tolva;

// The advisor touches no instrument node: its session never connects, and
// its thread is never started (the benchmark calls the steps itself).
struct Setup {
  threading::ExceptionCarrier carrier{4};
  ClientSession session{"127.0.0.1", 1, QX_API_VERSION_6, AdditionalSessionConfig{}};
  std::shared_ptr<PllAdvisor> advisor = PllAdvisor::makeShared(carrier, session, "", "");
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_PllAdvice(benchmark::State& state) {
  auto& advisor = *setup().advisor;
  for (auto _ : state) {
    advisor.advise();
    advisor.response();
  }
}
BENCHMARK(BM_PllAdvice)->Unit(benchmark::kMillisecond);

// A proportional gain of 1.8e7 (internal scale; "p" = -1e5) at the fastest
// rate with a 1 MHz demodulator filter: the scans find no crossing below 1 MHz.
void BM_PllFullScans(benchmark::State& state) {
  detail::PllModel const model(-1.8e7, 0.0, 0.0, 1, 1e6, 0);
  detail::Chain const chain = model.loopChain(1);
  double bandwidth = 0.0;
  for (auto _ : state) {
    bandwidth = detail::gainCrossOver(chain, detail::pllMinus3dB);
    benchmark::DoNotOptimize(detail::allmargin(chain));
  }
  if (!(bandwidth >= 1e6)) state.SkipWithError("the scan found a crossing below 1 MHz");
}
BENCHMARK(BM_PllFullScans)->Unit(benchmark::kMillisecond);

void goals(bench::Runs const& runs) {
  double const advice = runs.cpuSeconds("BM_PllAdvice");
  double const scans = runs.cpuSeconds("BM_PllFullScans");
  bench::goal("PLL advisor, advice on the defaults: thread CPU", advice, "<", 0.1,
              bench::si(advice, "s") + " (" + bench::si(runs.seconds("BM_PllAdvice"), "s") + " wall)");
  bench::goal("PLL advisor, two crossover scans of 100,000 points: thread CPU", scans, "<", 0.1,
              bench::si(scans, "s") + " (" + bench::si(runs.seconds("BM_PllFullScans"), "s") + " wall)");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
