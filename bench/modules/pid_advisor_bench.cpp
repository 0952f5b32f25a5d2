// The PID advisor's "calculate" on the defaults of a VTR lock-in beside one
// 250-point step response of the same loop: the fit evaluates that response
// once per cost evaluation, so the time of a calculation over the time of one
// response should come near its evaluation count (reported as a counter).
// Goal: a calculation takes at most 1.1 times its evaluations' responses
// (thread CPU time), that is the search itself adds at most 10 %.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "control/state_space.h"
#include "control/time_response.h"
#include "control/transfer_fn.h"
#include "goals.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "modules/advisors/pid/pid_model.h"
#include "modules/advisors/pid/pid_simplex.h"
#include "modules/framework/demodulator_filter.h"

namespace {

using tolva::detail::DeviceParams;
using tolva::detail::PidAdvisorParams;

// The settings a calculation on the defaults works with: the demodulator
// time constant of the automatic bandwidth and the rate of the VTR clock.
PidAdvisorParams vtrDefaults(DeviceParams const& device) {
  PidAdvisorParams params;
  tolva::DemodulatorFilter const filter(static_cast<std::uint64_t>(params.demodOrder));
  params.demodTimeConstant = filter.bw3dB2tc(std::min(5.0 * params.targetBw, filter.tc2bw3dB(params.minTimeConstant)));
  params.rate = device.pidClock;
  return params;
}

DeviceParams vtr() {
  DeviceParams device;
  device.setDeviceType("VTRLI");
  return device;
}

// Counts the cost evaluations of the search.
struct CountingOptimizer {
  tolva::detail::Optimizer optimizer;
  long* evaluations;
  double operator()(std::vector<double> const& x) {
    ++*evaluations;
    return optimizer(x);
  }
};

void BM_PidCalculate(benchmark::State& state) {
  DeviceParams const device = vtr();
  PidAdvisorParams const params = vtrDefaults(device);
  std::atomic<bool> const cancel{false};
  long evaluations = 0;
  long calculations = 0;
  for (auto _ : state) {
    tolva::detail::Optimizer optimizer(device, params, cancel, true);
    optimizer.guessInitVector();
    std::vector<double> const init = optimizer.getInitVector();
    CountingOptimizer counting{optimizer, &evaluations};
    benchmark::DoNotOptimize(
        tolva::Simplex<double, CountingOptimizer>(counting, init, 2.220446049250313e-8, {}, 100000, {}));
    ++calculations;
  }
  state.counters["evaluations"] = static_cast<double>(evaluations) / static_cast<double>(calculations);
}
BENCHMARK(BM_PidCalculate)->Unit(benchmark::kMillisecond);

// Reference: one cost evaluation's step response of the same closed loop.
void BM_PidStepResponse250(benchmark::State& state) {
  DeviceParams const device = vtr();
  PidAdvisorParams const params = vtrDefaults(device);
  std::atomic<bool> const cancel{false};
  tolva::detail::PidModel const model(device, params);
  tolva::control::TransferFn const closed = tolva::control::feedback(
      tolva::control::pade(model.openPathTf(true)), tolva::control::pade(model.feedbackPathTf(true)));
  tolva::control::StateSpace const loop(closed);
  // Over the time range the fit simulates.
  tolva::detail::Optimizer const optimizer(device, params, cancel, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolva::control::integrateStateSpace(loop, optimizer.startTime, optimizer.stopTime,
                                                                 optimizer.pointCount, 0.0, cancel));
  }
}
BENCHMARK(BM_PidStepResponse250)->Unit(benchmark::kMicrosecond);

void goals(tolva::bench::Runs const& runs) {
  double const calculation = runs.cpuSeconds("BM_PidCalculate");
  double const evaluations = runs.counter("BM_PidCalculate", "evaluations");
  double const response = runs.cpuSeconds("BM_PidStepResponse250");
  tolva::bench::goal("PID advisor, calculate on the defaults: time / (evaluations x one step response)",
                     calculation / (evaluations * response), "<=", 1.1,
                     tolva::bench::si(calculation, "s") + " beside " + std::to_string(static_cast<long>(evaluations)) +
                         " x " + tolva::bench::si(response, "s"));
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
