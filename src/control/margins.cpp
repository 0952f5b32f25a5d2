#include "control/margins.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

#include "base/utils/numeric.h"
#include "control/finite_input.h"
#include "control/frequency_response.h"
#include "control/roots.h"

namespace tolva::control {

namespace {

using Complex = std::complex<double>;
using ComplexPoly = std::vector<Complex>;

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Roots this close to the real axis (continuous) or the unit circle (discrete)
// count as crossings.
constexpr double kRootTolerance = 1.4901161193847656e-8;
constexpr double kMinus3dB = 0.7079457843841379;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool isContinuous(const TransferFn& g) { return floatEqual(g.properties.sampleTime, 0.0); }

ComplexPoly conj(const ComplexPoly& p) {
  ComplexPoly result;
  result.reserve(p.size());
  for (const Complex& c : p) {
    result.push_back(std::conj(c));
  }
  return result;
}

// Coefficients of X(jw) as a polynomial in w.
ComplexPoly substituteJw(const std::vector<double>& x) {
  ComplexPoly result;
  result.reserve(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    const std::size_t power = x.size() - 1 - k;
    const Complex jPower =
        power == 0 ? Complex(1.0, 0.0) : std::exp(Complex(0.0, static_cast<double>(power) * kPi / 2.0));
    result.push_back(x[k] * jPower);
  }
  return result;
}

template <class Projection>
std::vector<double> parts(const ComplexPoly& p, Projection part) {
  std::vector<double> result;
  result.reserve(p.size());
  for (const Complex& c : p) {
    result.push_back(part(c));
  }
  return result;
}

double imagPart(const Complex& c) { return c.imag(); }
double realPart(const Complex& c) { return c.real(); }

// Keeps the positive real candidate frequencies and the points of the model's
// variable at which they are evaluated.
void crossingPoints(const ComplexPoly& candidates, const TransferFn& system, std::vector<double>& frequencies,
                    ComplexPoly& points) {
  for (const Complex& w : candidates) {
    if (!(std::abs(w.imag()) < kRootTolerance && w.real() > 0.0)) {
      continue;
    }
    const double f = w.real();
    frequencies.push_back(f);
    if (isContinuous(system)) {
      points.emplace_back(0.0, f);
    } else {
      const double ts = system.properties.sampleTime;
      points.emplace_back(std::cos(f * ts), std::sin(f * ts));
    }
  }
}

// Gain margins at the phase crossings.
void gm_filter(ComplexPoly candidates, const TransferFn& system, std::vector<double>& margins,
               std::vector<double>& frequencies) {
  std::vector<double> kept;
  ComplexPoly points;
  crossingPoints(candidates, system, kept, points);
  if (kept.empty()) {
    return;
  }
  // Crossings between -1 and 0 (the loop can still gain) come before those
  // beyond -1.
  std::vector<double> innerMargins;
  std::vector<double> innerFreqs;
  std::vector<double> outerMargins;
  std::vector<double> outerFreqs;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Complex g = evalfr(system, points[i]);
    const double gm = 1.0 / std::hypot(g.real(), g.imag());
    if (g.real() >= -1.0 && g.real() < 0.0) {
      innerMargins.push_back(gm);
      innerFreqs.push_back(kept[i]);
    } else if (g.real() < -1.0) {
      outerMargins.push_back(gm);
      outerFreqs.push_back(kept[i]);
    }
  }
  if (innerMargins.empty() && outerMargins.empty()) {
    return;
  }
  innerMargins.insert(innerMargins.end(), outerMargins.begin(), outerMargins.end());
  innerFreqs.insert(innerFreqs.end(), outerFreqs.begin(), outerFreqs.end());
  margins = std::move(innerMargins);
  frequencies = std::move(innerFreqs);
}

// Phase margins at the gain crossings, in degrees wrapped into (-180, 180].
void pm_filter(ComplexPoly candidates, const TransferFn& system, std::vector<double>& margins,
               std::vector<double>& frequencies) {
  std::vector<double> kept;
  ComplexPoly points;
  crossingPoints(candidates, system, kept, points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Complex g = evalfr(system, points[i]);
    double pm = std::atan2(g.imag(), g.real()) / kPi * 180.0 + 180.0;
    if (std::abs(pm) > 180.0) {
      pm -= 360.0;
    }
    margins.push_back(pm);
    frequencies.push_back(kept[i]);
  }
}

std::vector<double> reversed(const std::vector<double>& x) { return {x.rbegin(), x.rend()}; }

// Roots of a crossing polynomial. Finite coefficients of the model can still
// overflow in the products that form it; the root finder must not see that.
ComplexPoly crossingRoots(const std::vector<double>& polynomial, const char* function) {
  detail::requireFinite(function, polynomial, "crossing polynomial (the model's coefficients are too large)");
  return roots(polynomial);
}

// Frequencies w = log(z) / (j·Ts) of the roots on the unit circle.
ComplexPoly unitCircleFrequencies(const std::vector<double>& polynomial, double ts, const char* function) {
  ComplexPoly result;
  for (const Complex& z : crossingRoots(polynomial, function)) {
    if (std::abs(std::abs(z) - 1.0) < kRootTolerance) {
      const Complex logZ(std::log(std::abs(z)), std::atan2(z.imag(), z.real()));
      result.push_back(logZ / Complex(0.0, ts));
    }
  }
  return result;
}

// Every margin of a model whose numbers were checked by the public entry named
// `function`.
Margins allMargins(const TransferFn& system, const char* function) {
  Margins result;
  unsigned long order = 0;
  if (system.properties.delay > 0.0) {
    order = static_cast<unsigned long>(std::min(std::ceil(system.properties.delay + 3.0), 10.0));
  }
  const TransferFn p = pade(system, order);
  const std::vector<double>& n = p.num;
  const std::vector<double>& d = p.den;

  if (isContinuous(system)) {
    const ComplexPoly nHat = substituteJw(n);
    const ComplexPoly dHat = substituteJw(d);
    // G(jw) is real where N(jw)·conj(D(jw)) is.
    const ComplexPoly phaseCrossing = conv(nHat, conj(dHat));
    gm_filter(crossingRoots(parts(phaseCrossing, imagPart), function), p, result.gainMargins, result.gainMarginFreqs);
    // |G(jw)| = 1 where |N(jw)|² - |D(jw)|² vanishes.
    const ComplexPoly gainCrossing = polyAdd(1.0, conv(nHat, conj(nHat)), -1.0, conv(dHat, conj(dHat)));
    pm_filter(crossingRoots(parts(gainCrossing, realPart), function), p, result.phaseMargins, result.phaseMarginFreqs);
  } else {
    // On the unit circle 1/z is the conjugate of z, so G(1/z) stands for conj(G).
    const std::size_t length = n.size();
    std::vector<double> shift(length, 0.0);
    if (!shift.empty()) {
      shift[0] = 1.0;
    }
    const TransferFn r(conv(reversed(n), shift), conv(reversed(d), shift), p.properties);
    const double ts = p.properties.sampleTime;
    const ComplexPoly phaseCandidates =
        unitCircleFrequencies(polyAdd(1.0, conv(n, r.den), -1.0, conv(r.num, d)), ts, function);
    if (!phaseCandidates.empty()) {
      gm_filter(phaseCandidates, p, result.gainMargins, result.gainMarginFreqs);
    }
    const ComplexPoly gainCandidates =
        unitCircleFrequencies(polyAdd(1.0, conv(n, r.num), -1.0, conv(d, r.den)), ts, function);
    if (!gainCandidates.empty()) {
      pm_filter(gainCandidates, p, result.phaseMargins, result.phaseMarginFreqs);
    }
  }

  result.stable = std::none_of(result.phaseMargins.begin(), result.phaseMargins.end(),
                               [](double pm) { return pm < 0.0; });
  return result;
}

}  // namespace

Margins allmargin(const TransferFn& system) {
  detail::requireFiniteModel("allmargin", system);
  return allMargins(system, "allmargin");
}

Margins margin(const TransferFn& system) {
  detail::requireFiniteModel("margin", system);
  const Margins all = allMargins(system, "margin");
  Margins result;
  result.stable = all.stable;

  if (all.gainMargins.empty()) {
    result.gainMargins.push_back(kInfinity);
    result.gainMarginFreqs.push_back(kNaN);
  } else {
    // The gain margin closest to 1 on a logarithmic scale.
    std::size_t best = 0;
    bool found = false;
    double bestDistance = kInfinity;
    for (std::size_t i = 0; i < all.gainMargins.size(); ++i) {
      const double gm = all.gainMargins[i];
      if (!(gm > 0.0)) {
        continue;
      }
      const double distance = std::abs(std::log(gm) / std::log(2.0));
      if (!found || distance < bestDistance) {
        best = i;
        bestDistance = distance;
        found = true;
      }
    }
    result.gainMargins.push_back(all.gainMargins[best]);
    result.gainMarginFreqs.push_back(all.gainMarginFreqs[best]);
  }

  if (all.phaseMargins.empty()) {
    result.phaseMargins.push_back(kInfinity);
    result.phaseMarginFreqs.push_back(kNaN);
  } else {
    // The phase margin smallest in magnitude; NaN entries count only when
    // there is nothing else.
    std::size_t best = 0;
    for (std::size_t i = 1; i < all.phaseMargins.size(); ++i) {
      const double pm = all.phaseMargins[i];
      const double current = all.phaseMargins[best];
      if (!std::isnan(pm) && (std::isnan(current) || std::abs(pm) < std::abs(current))) {
        best = i;
      }
    }
    result.phaseMargins.push_back(all.phaseMargins[best]);
    result.phaseMarginFreqs.push_back(all.phaseMarginFreqs[best]);
  }
  return result;
}

double bandwidth(const TransferFn& system, bool hz) {
  detail::requireFiniteModel("bandwidth", system);
  const double g0 = dcgain(system);
  if (floatEqual(g0, kInfinity)) {
    return kNaN;
  }
  if (std::abs(g0) < kEpsilon) {
    return kInfinity;
  }
  // The frequencies where |G| = B are the gain crossings of G/B.
  const double level = std::abs(g0) * kMinus3dB;
  std::vector<double> num = system.num;
  for (double& c : num) {
    c /= level;
  }
  const Margins m = allMargins(TransferFn(num, system.den, system.properties), "bandwidth");
  if (m.phaseMarginFreqs.empty()) {
    return kInfinity;
  }
  const double lowest = *std::min_element(m.phaseMarginFreqs.begin(), m.phaseMarginFreqs.end());
  return hz ? lowest / kTwoPi : lowest;
}

}  // namespace tolva::control
