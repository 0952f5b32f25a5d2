// The spectrum worker's transform step (RawFFT::doFFT: window, copy in, FFTW,
// copy out) at 2^16 and 2^20 points, beside what it cannot do without, in the
// same run: the weighting pass (the samples times the window's table into the
// plan's buffer) and fftw_execute of the plan it runs (real to complex, in
// place), bare. Warm: plans, windows and buffers are made before timing and
// reused. Goal: doFFT at 0.95 of the rate of the bare weighting and execute or
// better, measured by BM_RawFFTBesideExecute: batches of the step and of the
// bare pair alternate, so that both see the same load of a shared machine (the
// ratio of each pair of batches counts, by the median), each batch timed in the
// CPU time of the benchmark's thread (a batch that the scheduler preempts is not
// charged for the time it waits), and each batch is long enough to be warm in
// its own buffers. The separate runs, the out-of-place plan's rate and the
// weighting pass alone are shown for comparison only.

#include <benchmark/benchmark.h>

#include "goals.h"
#include "pair_clocks.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include <fftw3.h>

#include "modules/daq/fft_calc.h"
#include "modules/fft/fft_window.h"

namespace {

using namespace tolva;

std::vector<double> signal(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(0.001 * double(i)) + 0.1 * std::sin(0.37 * double(i));
  return x;
}

void BM_RawFFTReal(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  auto const x = signal(n);
  detail::RawFFT raw;
  std::vector<std::complex<double>> result;
  double factor = 0, nenbw = 0;
  raw.doFFT(n, x, x, false, false, FftWindowType::hann, result, factor, nenbw);  // plan, window, buffers
  for (auto _ : state) {
    raw.doFFT(n, x, x, false, false, FftWindowType::hann, result, factor, nenbw);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_FftwExecuteReal(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  auto const x = signal(n);
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  std::copy(x.begin(), x.end(), in);
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

// fftw_execute of the in-place plan the transform step runs (the weighted
// samples written where the bins go): its own bare rate.
void BM_FftwExecuteRealInPlace(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  auto const x = signal(n);
  fftw_complex* data = fftw_alloc_complex(n / 2 + 1);
  double* in = reinterpret_cast<double*>(data);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, data, FFTW_ESTIMATE);
  std::copy(x.begin(), x.end(), in);
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  fftw_destroy_plan(plan);
  fftw_free(data);
}

// The weighting pass alone: the samples times the window's table into an FFTW
// buffer, the part of the transform step that fftw_execute does not do. The step
// runs at no more than execute / (execute + weighting) of the bare execute's rate
// (less where the pass pushes the transform's buffers out of the cache).
void BM_WindowWeightingReal(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  auto const x = signal(n);
  HannWindow const window(n);
  double const* weights = window.weights();
  double* in = fftw_alloc_real(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) in[i] = x[i] * weights[i];
    benchmark::DoNotOptimize(in);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  fftw_free(in);
}

// Rounds of a batch of doFFT calls and a batch of the bare weighting pass and
// execute of the same plan form (in place, on its own buffer): the ratio of the
// two batches' times of each round (CPU time of the benchmark's thread), its
// median as the counter "ratio", and the seconds a call of that round as
// "step_s" and "execute_s" (weighting and execute).
void BM_RawFFTBesideExecute(benchmark::State& state) {
  std::size_t const n = static_cast<std::size_t>(state.range(0));
  int const batch = static_cast<int>(state.range(1));
  auto const x = signal(n);
  detail::RawFFT raw;
  std::vector<std::complex<double>> result;
  double factor = 0, nenbw = 0;
  raw.doFFT(n, x, x, false, false, FftWindowType::hann, result, factor, nenbw);
  fftw_complex* data = fftw_alloc_complex(n / 2 + 1);
  double* in = reinterpret_cast<double*>(data);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, data, FFTW_ESTIMATE);
  HannWindow const window(n);
  double const* weights = window.weights();
  auto const weightAndExecute = [&] {
    for (std::size_t i = 0; i < n; ++i) in[i] = x[i] * weights[i];
    fftw_execute(plan);
  };
  weightAndExecute();
  std::vector<double> ratios, steps, executes;
  for (auto _ : state) {
    double const t0 = bench::threadCpuSeconds();
    for (int i = 0; i < batch; ++i) {
      raw.doFFT(n, x, x, false, false, FftWindowType::hann, result, factor, nenbw);
      benchmark::DoNotOptimize(result.data());
    }
    double const t1 = bench::threadCpuSeconds();
    for (int i = 0; i < batch; ++i) {
      weightAndExecute();
      benchmark::DoNotOptimize(data);
    }
    double const t2 = bench::threadCpuSeconds();
    double const step = (t1 - t0) / batch;
    double const execute = (t2 - t1) / batch;
    steps.push_back(step);
    executes.push_back(execute);
    ratios.push_back(execute / step);
  }
  // The round of the median ratio gives all three counters.
  std::vector<std::size_t> order(ratios.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ratios[a] < ratios[b]; });
  if (!order.empty()) {
    std::size_t const middle = order[order.size() / 2];
    state.counters["ratio"] = ratios[middle];
    state.counters["step_s"] = steps[middle];
    state.counters["execute_s"] = executes[middle];
  }
  fftw_destroy_plan(plan);
  fftw_free(data);
}

BENCHMARK(BM_RawFFTReal)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftwExecuteReal)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftwExecuteRealInPlace)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowWeightingReal)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFFTBesideExecute)->Args({1 << 16, 40})->Args({1 << 20, 3})->Iterations(41)->Unit(benchmark::kMillisecond);

void goals(bench::Runs const& runs) {
  for (int n : {1 << 16, 1 << 20}) {
    auto const name = "BM_RawFFTBesideExecute/" + std::to_string(n);
    double const step = runs.counter(name, "step_s");
    double const execute = runs.counter(name, "execute_s");
    bench::goal("RawFFT::doFFT, 2^" + std::to_string(n == 1 << 16 ? 16 : 20) +
                    " points: rate / bare weighting and in-place execute",
                runs.counter(name, "ratio"), ">=", 0.95,
                bench::si(n / step, "points/s") + " beside " + bench::si(n / execute, "points/s") +
                    " (thread CPU, the median of alternating batches)");
  }
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
