/*
 * Evaluates a transfer function at complex points and derives magnitude, phase and static gain
 * from the values. Coefficients run from the highest power down. Every evaluation ends in
 * evaluate_rational: freqresp and bode reach it through evalfr, which applies the dead time, while
 * freqs, freqz and dcgain leave the dead time out. A sampling time that floatEqual takes for 0
 * makes a model continuous; freqs and freqz ignore it and fix the variable themselves.
 */
#include "control/frequency_response.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/utils/numeric.h"

namespace tolva::control {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

const std::complex<double> kInfinity{std::numeric_limits<double>::infinity(), 0.0};

// An empty vector counts as negligible too, so evaluate_rational returns before horner would read
// its front().
bool negligible(const std::vector<double>& coefficients) {
  return std::all_of(coefficients.begin(), coefficients.end(),
                     [](double c) { return std::abs(c) < kEpsilon; });
}

bool isZero(const std::complex<double>& x) { return floatEqual(x.real(), 0.0) && floatEqual(x.imag(), 0.0); }

void dropLeadingZeros(std::vector<double>& coefficients) {
  auto first = std::find_if(coefficients.begin(), coefficients.end(), [](double c) { return !floatEqual(c, 0.0); });
  coefficients.erase(coefficients.begin(), first);
}

// {1, 2, 3} at x = 2 runs through 1, 4, 11. At least one coefficient is needed.
std::complex<double> horner(const std::vector<double>& coefficients, const std::complex<double>& x) {
  std::complex<double> value = coefficients.front();
  for (std::size_t i = 1; i < coefficients.size(); ++i) {
    value = value * x + coefficients[i];
  }
  return value;
}

// num(x)/den(x) with fixed answers for degenerate operands: 0 for a negligible
// numerator, +inf for a negligible or vanishing denominator.
std::complex<double> evaluate_rational(std::vector<double> num, std::vector<double> den,
                                       const std::complex<double>& x) {
  // The numerator is tested first, so two negligible operands give 0, not +inf.
  if (negligible(num)) {
    return {0.0, 0.0};
  }
  if (negligible(den)) {
    return kInfinity;
  }
  // A length difference of the operands as given is a power of x.
  const std::size_t lengthNum = num.size();
  const std::size_t lengthDen = den.size();
  // The lengths had to be taken before this: {0, 1} over {1, 2} counts as equal and keeps the
  // factor 1, though one numerator coefficient goes.
  dropLeadingZeros(num);
  dropLeadingZeros(den);
  std::complex<double> factor = 1.0;
  if (lengthNum != lengthDen) {
    const double power = static_cast<double>(lengthDen) - static_cast<double>(lengthNum);
    factor = std::exp(power * std::log(x));
  }
  const std::complex<double> n = horner(num, x);
  const std::complex<double> d = horner(den, x);
  if (isZero(d)) {
    return kInfinity;
  }
  return factor * n / d;
}

bool isContinuous(const TransferFn& g) { return floatEqual(g.properties.sampleTime, 0.0); }

// The point at which frequency w is evaluated: j·w for a continuous model, the
// unit-circle point at angle w·Ts for a discrete one.
std::complex<double> responsePoint(const TransferFn& g, double w) {
  if (isContinuous(g)) {
    return {0.0, w};
  }
  const double theta = w * g.properties.sampleTime;
  if (floatEqual(theta, 0.0)) {
    return {1.0, 0.0};
  }
  return {std::cos(theta), std::sin(theta)};
}

Hw freq(const TransferFn& g, std::vector<double> w, bool analog, bool hz) {
  const double f = hz ? kTwoPi : 1.0;
  std::vector<std::complex<double>> h;
  h.reserve(w.size());
  std::vector<double> revNum;
  std::vector<double> revDen;
  if (!analog) {
    // Ascending powers read as a polynomial in z^-1.
    revNum.assign(g.num.rbegin(), g.num.rend());
    revDen.assign(g.den.rbegin(), g.den.rend());
  }
  for (double omega : w) {
    if (analog) {
      h.push_back(evaluate_rational(g.num, g.den, {0.0, omega * f}));
    } else {
      const double theta = omega * f;
      // The reversed polynomials at z^-1 are the originals divided by their highest power of z;
      // the length factor in evaluate_rational settles unequal lengths. {1} over {1, 0.5} gives
      // z^-1 / (1 + 0.5 z^-1), which is 1 / (z + 0.5).
      const std::complex<double> zInverse =
          floatEqual(theta, 0.0) ? std::complex<double>(1.0, 0.0) : std::complex<double>(std::cos(theta), -std::sin(theta));
      h.push_back(evaluate_rational(revNum, revDen, zInverse));
    }
  }
  // The grid may be moved only now that the loop has read it; it keeps the caller's unit, Hz
  // included.
  return Hw(std::move(h), std::move(w));
}

}  // namespace

Hw::Hw(std::vector<std::complex<double>> h, std::vector<double> w) : h(std::move(h)), w(std::move(w)) {}

std::complex<double> evalfr(const TransferFn& g, const std::complex<double>& x) {
  if (isContinuous(g)) {
    const std::complex<double> r = evaluate_rational(g.num, g.den, x);
    return std::exp(-g.properties.delay * x) * r;
  }
  // Answered before the logarithm of z is needed, and so +inf even for a negligible numerator.
  if (isZero(x)) {
    return kInfinity;
  }
  const std::complex<double> r = evaluate_rational(g.num, g.den, x);
  // This is z^-delay, so the delay counts samples here but time in the continuous branch: a delay
  // of 2 at z = 2 scales by 0.25.
  return std::exp(-g.properties.delay * std::log(x)) * r;
}

std::vector<std::complex<double>> freqresp(const TransferFn& g, const std::vector<double>& w, bool hz) {
  const double f = hz ? kTwoPi : 1.0;
  std::vector<std::complex<double>> result;
  result.reserve(w.size());
  for (double omega : w) {
    result.push_back(evalfr(g, responsePoint(g, omega * f)));
  }
  return result;
}

Mp bode(const TransferFn& g, const std::vector<double>& w, bool hz) {
  Mp result;
  result.mag.reserve(w.size());
  result.phase.reserve(w.size());
  for (const std::complex<double>& h : freqresp(g, w, hz)) {
    result.mag.push_back(std::hypot(h.real(), h.imag()));
    result.phase.push_back(std::atan2(h.imag(), h.real()));
  }
  return result;
}

Mp bode(const TransferFn& g, bool hz) {
  if (isContinuous(g)) {
    return {};
  }
  return bode(g, linspace(0.0, kPi / g.properties.sampleTime, 512), hz);
}

Hw freqs(const TransferFn& g, std::vector<double> w, bool hz) { return freq(g, std::move(w), true, hz); }

Hw freqz(const TransferFn& g, std::vector<double> w, bool hz) { return freq(g, std::move(w), false, hz); }

double dcgain(const TransferFn& g) {
  std::vector<double> num = g.num;
  std::vector<double> den = g.den;
  auto trailingZeros = [](const std::vector<double>& c) {
    std::size_t count = 0;
    // The bound on count keeps the index from wrapping when the vector is empty or all zeros.
    while (count < c.size() && floatEqual(c[c.size() - 1 - count], 0.0)) {
      ++count;
    }
    return count;
  };
  // Shared trailing zeros would give 0/0 at s = 0. {0, 1, 0} over {1, 2, 0} becomes {0, 1} over
  // {1, 2}, gain 0.5; a zero left only in the denominator, as in {0, 1} over {1, 0}, gives +inf
  // for a continuous model.
  const std::size_t cancel = std::min(trailingZeros(num), trailingZeros(den));
  num.resize(num.size() - cancel);
  den.resize(den.size() - cancel);
  const std::complex<double> point = isContinuous(g) ? 0.0 : 1.0;
  return evaluate_rational(num, den, point).real();
}

}  // namespace tolva::control
