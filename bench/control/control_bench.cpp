// Root finding and step responses, each beside a plain loop of comparable
// arithmetic so that the figures can be read relative to the machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <complex>
#include <random>
#include <vector>

#include "control/roots.h"
#include "control/time_response.h"

namespace {

using tolva::control::StateSpace;
using tolva::control::TFProperties;
using tolva::control::TransferFn;

std::vector<std::vector<double>> randomPolynomials(std::size_t degree, std::size_t count) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
  std::vector<std::vector<double>> result(count, std::vector<double>(degree + 1));
  for (auto& p : result) {
    for (double& c : p) c = coefficient(rng);
  }
  return result;
}

void BM_Roots(benchmark::State& state) {
  const auto polynomials = randomPolynomials(static_cast<std::size_t>(state.range(0)), 64);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolva::control::roots(polynomials[i++ % polynomials.size()]));
  }
}
BENCHMARK(BM_Roots)->Arg(20)->Arg(100);

// Reference: the polynomial evaluated by Horner's scheme at `degree` complex
// points, about as many operations as one pass over all roots.
void BM_HornerAtDegreePoints(benchmark::State& state) {
  const auto polynomials = randomPolynomials(static_cast<std::size_t>(state.range(0)), 64);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = polynomials[i++ % polynomials.size()];
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
      const std::complex<double> z = std::polar(1.0, 0.1 * static_cast<double>(k));
      std::complex<double> value = p[0];
      for (std::size_t j = 1; j < p.size(); ++j) value = value * z + p[j];
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_HornerAtDegreePoints)->Arg(20)->Arg(100);

StateSpace loopModel() {
  // A third-order loop with a fast and a slow pole, like a plant in a PID loop.
  return StateSpace(TransferFn({50, 100}, {1, 102, 300, 200}, TFProperties()));
}

void BM_StepResponse250(benchmark::State& state) {
  const StateSpace model = loopModel();
  const std::atomic<bool> running{false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolva::control::integrateStateSpace(model, 0.0, 10.0, 250, 0.0, running));
  }
}
BENCHMARK(BM_StepResponse250);

// Reference: 250 steps of six plain matrix-vector products on the same
// matrices (the derivative evaluations of one Rosenbrock step).
void BM_PlainStateUpdates250(benchmark::State& state) {
  const StateSpace model = loopModel();
  const std::size_t n = model.A.size1();
  std::vector<double> a(model.A.data().begin(), model.A.data().end());
  for (auto _ : state) {
    std::vector<double> x(n, 0.0);
    std::vector<double> dx(n);
    for (int step = 0; step < 250; ++step) {
      for (int stage = 0; stage < 6; ++stage) {
        for (std::size_t r = 0; r < n; ++r) {
          double sum = model.B(r, 0);
          for (std::size_t c = 0; c < n; ++c) sum += a[r * n + c] * x[c];
          dx[r] = sum;
        }
        for (std::size_t r = 0; r < n; ++r) x[r] += 1e-3 * dx[r];
      }
    }
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_PlainStateUpdates250);

}  // namespace

BENCHMARK_MAIN();
