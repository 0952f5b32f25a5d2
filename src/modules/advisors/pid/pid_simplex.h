#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/logging/log_record.h"

namespace tolva {

// Nelder–Mead downhill simplex: reflection 1, expansion 2, contraction 1/2,
// shrink 1/2. Every vertex is evaluated afresh in every iteration (a cost
// that measures an instrument measures again). The search ends when the
// vertex sum moved by less than tol per entry, or after `iterations` with a
// warning; it returns the best vertex of its last iteration.
//
// An empty initial simplex `x` is built around `init`: vertex i is init with
// entry i increased by a twentieth (an entry of 0 takes no step and stays 0),
// the last vertex is init itself. `progress`, when callable, receives a
// fraction from 0 to 1 as the movement shrinks towards the tolerance.
// Exceptions of f end the search at once.
template <class T, class F>
std::vector<T> Simplex(F f, std::vector<T> init, T tol, std::vector<std::vector<T>> x, unsigned long iterations,
                       std::function<void(double)> progress) {
  std::size_t const n = init.size();
  std::vector<T> previousSum(n, T(0));
  if (x.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<T> vertex = init;
      vertex[i] += init[i] / T(20);
      x.push_back(std::move(vertex));
    }
    x.push_back(init);
    for (std::size_t e = 0; e < n; ++e) previousSum[e] = static_cast<T>(n + 1) * init[e];
  }
  std::vector<T> values(x.size());
  std::size_t best = 0;
  double firstDelta = 0.0;
  double lastReported = 0.0;
  bool reported = false;
  auto const N = static_cast<T>(n);
  for (unsigned long c = 0; c < iterations; ++c) {
    for (std::size_t j = 0; j < x.size(); ++j) values[j] = f(x[j]);
    best = 0;
    std::size_t worst = 0;
    for (std::size_t j = 1; j < x.size(); ++j) {
      if (values[j] < values[best]) best = j;
      if (values[j] > values[worst]) worst = j;
    }
    std::size_t second = best;
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (values[worst] > values[j] && values[j] > values[second]) second = j;
    }
    std::vector<T> centroid(n, T(0));
    std::vector<T> sum(n, T(0));
    for (std::size_t j = 0; j < x.size(); ++j) {
      for (std::size_t e = 0; e < n; ++e) {
        sum[e] += x[j][e];
        if (j != worst) centroid[e] += x[j][e];
      }
    }
    for (auto& value : centroid) value /= N;
    T delta = T(0);
    for (std::size_t e = 0; e < n; ++e) delta += std::abs(previousSum[e] - sum[e]);
    if (progress) {
      if (firstDelta == 0.0) firstDelta = static_cast<double>(delta);
      double const reference = reported ? lastReported : firstDelta;
      if (!(static_cast<double>(delta) > reference)) {
        double const scale = static_cast<double>(N * tol);
        progress(std::min(1.0, 1.0 - std::log(static_cast<double>(delta) / scale) / std::log(firstDelta / scale)));
        lastReported = static_cast<double>(delta);
        reported = true;
      }
    }
    if (delta / N < tol) return x[best];
    previousSum = sum;

    std::vector<T> reflected(n);
    for (std::size_t e = 0; e < n; ++e) reflected[e] = T(2) * centroid[e] - x[worst][e];
    T const fr = f(reflected);
    if (values[best] <= fr && fr <= values[second]) {
      x[worst] = reflected;
    } else if (fr < values[best]) {
      std::vector<T> expanded(n);
      for (std::size_t e = 0; e < n; ++e) expanded[e] = T(2) * reflected[e] - centroid[e];
      T const fe = f(expanded);
      x[worst] = fe < fr ? expanded : reflected;
    } else if (fr > values[second]) {
      std::vector<T> contracted(n);
      for (std::size_t e = 0; e < n; ++e) contracted[e] = centroid[e] + (x[worst][e] - centroid[e]) / T(2);
      T const fk = f(contracted);
      if (fk < values[worst]) {
        x[worst] = contracted;
      } else {
        for (std::size_t j = 0; j < x.size(); ++j) {
          if (j == best) continue;
          for (std::size_t e = 0; e < n; ++e) x[j][e] = x[best][e] + (x[j][e] - x[best][e]) / T(2);
        }
      }
    }
  }
  TOLVA_LOG(warning) << "Iteration limit achieves, result may not be optimal.";
  return iterations == 0 ? x[0] : x[best];
}

}  // namespace tolva
