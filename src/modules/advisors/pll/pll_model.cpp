/*
 * Models a phase-locked loop in discrete time and evaluates its frequency response. The PllModel
 * constructor turns gains, filter order, demodulator bandwidth and rate exponent into transfer
 * functions for the integrator, delay, filter and controller, then combines them into open-loop
 * and closed-loop forms; plantChain and loopChain hand out the same elements as factors with
 * powers. Coefficient k of a polynomial belongs to z^-k. Evaluation runs through Rational, for
 * chains by way of PreparedChain, and the crossover, bandwidth and margin functions scan on top of
 * that. Frequencies go in as Hz, while bandwidth returns rad/s.
 */
#include "modules/advisors/pll/pll_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "base/utils/numeric.h"
#include "modules/framework/demodulator_filter.h"

namespace tolva::detail {

namespace {

// Moves the run from the first to the last non-zero element to the front and
// cuts the rest; returns the input index of the last non-zero element, or the
// largest size_t when there is none (v then ends empty).
std::size_t polyTrim(std::vector<double>& v) {
  std::size_t last = v.size();
  while (last > 0 && floatEqual(v[last - 1], 0.0)) --last;
  if (last == 0) {
    v.clear();
    return static_cast<std::size_t>(-1);
  }
  // Needs no bounds check: the scan above has already found a non-zero element, at last - 1, where
  // this loop stops at the latest.
  std::size_t first = 0;
  while (floatEqual(v[first], 0.0)) ++first;
  // The tail goes first, because erasing the front would shift the elements and make `last` point
  // too far.
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(last), v.end());
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(first));
  return last - 1;
}

// Reverses v, trims it like polyTrim and returns the count of zeros dropped
// from the front of the reversed array (the input's trailing zeros).
std::size_t ipolyTrim(std::vector<double>& v) {
  std::reverse(v.begin(), v.end());
  std::size_t leading = 0;
  while (leading < v.size() && floatEqual(v[leading], 0.0)) ++leading;
  if (polyTrim(v) == static_cast<std::size_t>(-1)) return 0;
  return leading;
}

std::size_t leadingZeros(std::vector<double> const& v) {
  std::size_t count = 0;
  while (count < v.size() && floatEqual(v[count], 0.0)) ++count;
  return count;
}

std::complex<double> horner(std::vector<double> const& c, std::complex<double> const& x) {
  // Coefficients run from the highest power down, and c must not be empty; operator() returns
  // before this call when a trimmed polynomial is empty.
  std::complex<double> s = c.front();
  for (std::size_t k = 1; k < c.size(); ++k) s = s * x + c[k];
  return s;
}

// x^k by repeated squaring; a negative k gives the reciprocal.
std::complex<double> integerPower(std::complex<double> x, long k) {
  bool const invert = k < 0;
  unsigned long e = invert ? static_cast<unsigned long>(-k) : static_cast<unsigned long>(k);
  std::complex<double> result = 1.0;
  // Walks the bits of the exponent from the lowest: 5 is binary 101, so the result collects x and
  // x^4.
  while (e != 0) {
    if (e & 1UL) result *= x;
    x *= x;
    e >>= 1;
  }
  return invert ? 1.0 / result : result;
}

// B(z^-1)/A(z^-1), with both polynomials trimmed once for the two ways it is
// evaluated: inside the unit circle in z, outside in w = 1/z, so that no
// large power of z is ever formed. A scan evaluates the same function at
// many frequencies; it prepares it once.
class Rational {
 public:
  explicit Rational(TransferFunction const& h)
      : numIn_(h.num), denIn_(h.den), numOut_(h.num), denOut_(h.den) {
    std::size_t const leadNum = leadingZeros(h.num);
    std::size_t const leadDen = leadingZeros(h.den);
    std::size_t const lastNum = polyTrim(numIn_);
    std::size_t const lastDen = polyTrim(denIn_);
    // Factoring z^-last out of each polynomial leaves ordinary powers of z for horner, and the two
    // factors merge into this shift. For {g, 0} over {1, -1} the last indices are 0 and 1, so the
    // value is z^1 · g / (z - 1). An all-zero polynomial makes the shift meaningless, but
    // operator() then returns before using it.
    shiftIn_ = static_cast<long>(lastDen) - static_cast<long>(lastNum);
    ipolyTrim(numOut_);
    ipolyTrim(denOut_);
    shiftOut_ = static_cast<long>(leadNum) - static_cast<long>(leadDen);
  }

  std::complex<double> operator()(std::complex<double> const& z) const {
    // Points from unitPoint can round to either side of the circle. Both branches compute the same
    // function, so it doesn't matter which one such a point takes.
    if (std::hypot(z.real(), z.imag()) <= 1.0) {
      // The numerator is tested first, so zero over zero counts as 0; an empty denominator alone
      // gives a non-finite value instead of reading an empty vector.
      if (numIn_.empty()) return 0.0;
      if (denIn_.empty()) return numIn_.front() / std::complex<double>(0.0);
      return integerPower(z, shiftIn_) * horner(numIn_, z) / horner(denIn_, z);
    }
    if (numOut_.empty()) return 0.0;
    if (denOut_.empty()) return numOut_.front() / std::complex<double>(0.0);
    std::complex<double> const w = 1.0 / z;
    return integerPower(w, shiftOut_) * horner(numOut_, w) / horner(denOut_, w);
  }

  // The response at f Hz for the sample time `sampleTime`.
  std::complex<double> at(double f, double sampleTime) const { return (*this)(unitPoint(f, sampleTime)); }

  // z = e^(j·2π·f·Ts).
  static std::complex<double> unitPoint(double f, double sampleTime) {
    double const theta = 2.0 * std::numbers::pi * f * sampleTime;
    return {std::cos(theta), std::sin(theta)};
  }

 private:
  std::vector<double> numIn_;
  std::vector<double> denIn_;
  std::vector<double> numOut_;
  std::vector<double> denOut_;
  long shiftIn_ = 0;
  long shiftOut_ = 0;
};

// A chain's elements prepared for a scan, with their sample times and powers.
struct PreparedChain {
  struct Element {
    Rational rational;
    double sampleTime;
    double power;
  };
  std::vector<Element> elements;

  explicit PreparedChain(Chain const& chain) {
    elements.reserve(chain.size());
    for (auto const& [h, power] : chain) elements.push_back({Rational(h), h.sampleTime, static_cast<double>(power)});
  }

  void response(double f, double& mag, double& phase) const {
    mag = 1.0;
    phase = 0.0;
    // The elements of a model share their sample time: z is computed once.
    double sampleTime = 0.0;
    std::complex<double> z;
    // Forces z to be computed for the first element, even if its sample time equals the initial
    // 0.0.
    bool known = false;
    for (auto const& element : elements) {
      if (!known || element.sampleTime != sampleTime) {
        sampleTime = element.sampleTime;
        z = Rational::unitPoint(f, sampleTime);
        known = true;
      }
      std::complex<double> const value = element.rational(z);
      mag *= std::pow(std::abs(value), element.power);
      // The sum is not wrapped, so a chain's phase can run past -180 degrees, which the gain
      // search relies on when it looks for a phase crossing. Each element still contributes its
      // own principal angle, times its power.
      phase += element.power * std::atan2(value.imag(), value.real());
    }
  }
};

double closedLoopMagnitude(PreparedChain const& chain, double f) {
  double mag = 0.0;
  double ph = 0.0;
  chain.response(f, mag, ph);
  closedLoop(mag, ph);
  return mag;
}

// The coarse-to-fine upward scan shared by both gainCrossOver forms.
template <class Magnitude>
double scanCrossOver(Magnitude const& magnitude, double x) {
  // Starts just above zero because the loop's integrator has its pole at f = 0. The first pass may
  // take about 100,000 evaluations, which is why callers prepare the function beforehand.
  double lo = 1e-4;
  double hi = 1e6;
  double step = 10.0;
  for (;;) {
    // Stays at the upper limit if nothing falls below x; the later passes then creep upward and
    // the result ends just above 1 MHz.
    double found = hi;
    for (double f = lo; f <= hi; f += step) {
      if (magnitude(f) < x) {
        found = f;
        break;
      }
    }
    // The first point tested is already below x, so there is no crossing above it to refine.
    if (std::fabs(found - lo) < 1e-4) return lo;
    double const next = step * 0.1;
    // The next pass covers the last coarse interval plus one fine step, so that rounding can't
    // push the crossing out of range. If the magnitude is below x from 1234.5 Hz on, the passes
    // find 1240.0001, then 1235.0001, then 1234.5001. A dip that fits between two 10 Hz points
    // goes unnoticed.
    hi = found + next;
    lo = std::max(found - step, 1e-4);
    if (!(next > 1e-4)) return found + next;
    step = next;
  }
}

}  // namespace

// Pads the shorter polynomial at the front, then strips end positions where both are zero, which
// leaves the ratio unchanged. A zero in just one of them must stay, since removing it would shift
// the powers against each other: {0, 2, 0} over {0, 1, 0} becomes {2} over {1}, while {0, 0, 1}
// over {1, 0, 0} stays whole.
void TransferFunction::kernel() {
  if (num.size() < den.size()) num.insert(num.begin(), den.size() - num.size(), 0.0);
  if (den.size() < num.size()) den.insert(den.begin(), num.size() - den.size(), 0.0);
  std::size_t end = num.size();
  while (end > 0 && floatEqual(num[end - 1], 0.0) && floatEqual(den[end - 1], 0.0)) --end;
  std::size_t begin = 0;
  while (begin < end && floatEqual(num[begin], 0.0) && floatEqual(den[begin], 0.0)) ++begin;
  num.assign(num.begin() + static_cast<std::ptrdiff_t>(begin), num.begin() + static_cast<std::ptrdiff_t>(end));
  den.assign(den.begin() + static_cast<std::ptrdiff_t>(begin), den.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<double> conv(std::vector<double> const& u, std::vector<double> const& v) {
  // Without this, two empty inputs would make the unsigned size below wrap around.
  if (u.empty() || v.empty()) return {};
  std::vector<double> r(u.size() + v.size() - 1, 0.0);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // These limits keep both j and i - j inside their arrays. For example, {1, -1} with itself
    // gives {1, -2, 1}.
    std::size_t const jFirst = i >= v.size() ? i - v.size() + 1 : 0;
    std::size_t const jLast = std::min(i, u.size() - 1);
    double sum = 0.0;
    for (std::size_t j = jFirst; j <= jLast; ++j) sum += u[j] * v[i - j];
    r[i] = sum;
  }
  return r;
}

std::vector<double> linspace(double a, double b, unsigned long n) {
  std::vector<double> out;
  out.reserve(n);
  // Both ends are included, so n must be at least 2 for the divisor to be non-zero.
  double const step = (b - a) / (static_cast<double>(n) - 1.0);
  for (unsigned long i = 0; i < n; ++i) out.push_back(step * static_cast<double>(i) + a);
  return out;
}

// a and b are exponents of ten: logspace(2, 4, 3) gives 100, 1000 and 10000.
std::vector<double> logspace(double a, double b, unsigned long n) {
  std::vector<double> out = linspace(a, b, n);
  for (double& x : out) x = std::pow(10.0, x);
  return out;
}

std::complex<double> freqz(TransferFunction const& h, double f) { return Rational(h).at(f, h.sampleTime); }

std::vector<std::complex<double>> freqz(TransferFunction const& h, std::vector<double> const& f) {
  Rational const rational(h);
  std::vector<std::complex<double>> out;
  out.reserve(f.size());
  for (double x : f) out.push_back(rational.at(x, h.sampleTime));
  return out;
}

void freqzChain(Chain const& chain, double f, double& mag, double& phase) {
  PreparedChain(chain).response(f, mag, phase);
}

void freqzChain(Chain const& chain, std::vector<double> const& f, std::vector<double>& mag,
                std::vector<double>& phase) {
  PreparedChain const prepared(chain);
  // The outputs are emptied before f is read, so neither may be the same vector as f.
  mag.clear();
  phase.clear();
  for (double x : f) {
    double m = 0.0;
    double p = 0.0;
    prepared.response(x, m, p);
    mag.push_back(m);
    phase.push_back(p);
  }
}

double gainCrossOver(TransferFunction const& h, double x) {
  Rational const rational(h);
  return scanCrossOver([&](double f) { return std::abs(rational.at(f, h.sampleTime)); }, x);
}

// Unlike the form for a single function, which tests |h| as it stands, this one closes the loop
// around the chain before comparing with x.
double gainCrossOver(Chain const& chain, double x) {
  PreparedChain const prepared(chain);
  return scanCrossOver([&prepared](double f) { return closedLoopMagnitude(prepared, f); }, x);
}

void closedLoop(double& mag, double& phase) {
  // Unity feedback, H / (1 + H). An open loop of magnitude 1 at -90 degrees closes to about 0.707
  // at -45 degrees. The new phase is a principal angle, whatever the range of the old one.
  std::complex<double> const open = std::polar(1.0, phase) * mag;
  std::complex<double> const closed = open / (1.0 + open);
  mag = std::abs(closed);
  phase = std::atan2(closed.imag(), closed.real());
}

void closedLoop(std::vector<double>& mag, std::vector<double>& phase) {
  std::size_t const n = std::min(mag.size(), phase.size());
  for (std::size_t i = 0; i < n; ++i) closedLoop(mag[i], phase[i]);
}

double bandwidth(TransferFunction const& h) { return 2.0 * std::numbers::pi * gainCrossOver(h, pllMinus3dB); }

double bandwidth(Chain const& chain) { return 2.0 * std::numbers::pi * gainCrossOver(chain, pllMinus3dB); }

Margins allmargin(Chain const& chain) {
  double const f = gainCrossOver(chain, 1.0);
  double phi = 0.0;
  for (auto const& [h, power] : chain) {
    std::complex<double> const value = freqz(h, f);
    phi += static_cast<double>(power) * std::atan2(value.imag(), value.real());
  }
  double const turn = 2.0 * std::numbers::pi;
  // Folds the phase into one turn from 0, so that subtracting 180 degrees gives a margin between
  // -180 and 180: -120 becomes 240 and yields 60.
  phi -= turn * std::floor(phi / turn);
  Margins out;
  out.stable = true;
  out.phaseMargins.push_back((phi - std::numbers::pi) * 180.0 / std::numbers::pi);
  out.frequencies.push_back(f);
  return out;
}

std::vector<double> phase(std::vector<std::complex<double>> const& h) {
  std::vector<double> out;
  out.reserve(h.size());
  for (auto const& v : h) out.push_back(std::atan2(v.imag(), v.real()));
  return out;
}

std::vector<double> gain(std::vector<std::complex<double>> const& h) {
  std::vector<double> out;
  out.reserve(h.size());
  for (auto const& v : h) out.push_back(std::hypot(v.real(), v.imag()));
  return out;
}

std::vector<double> phaseDeg(std::vector<std::complex<double>> const& h) {
  std::vector<double> out = phase(h);
  for (double& x : out) x = x * 180.0 / std::numbers::pi;
  return out;
}

std::vector<double> gainDB(std::vector<std::complex<double>> const& h) {
  std::vector<double> out = gain(h);
  // A magnitude of zero becomes minus infinity.
  for (double& x : out) x = 20.0 * std::log10(x);
  return out;
}

PllModel::PllModel(double kp, double ki, double kd, unsigned long order, double demodBw, unsigned long n)
    : rateExponent(n) {
  unsigned long const decimation = 1UL << n;
  double const fs = pllBaseRate / static_cast<double>(decimation);
  double const ts = 1.0 / fs;
  sampleRate = fs;

  // Rounds 25 / decimation up. The numerator below ends with its 1 at index m + 2, a delay of that
  // many samples: 27 for n = 0, and 6 for n = 3, where m is 4.
  unsigned long const m = (25 + decimation - 1) / decimation;
  std::vector<double> delayNum(m + 2, 0.0);
  delayNum.push_back(1.0);
  std::vector<double> delayDen{1.0};
  delayDen.resize(m + 3, 0.0);
  delay = TransferFunction(delayNum, delayDen, ts);

  double const tc = DemodulatorFilter(order).bw3dB2tc(demodBw);
  double const e = std::exp(-1.0 / (tc * fs));
  // The stage is a / (1 - e·z^-1), and a = 1 - e makes its gain 1 at zero frequency.
  double const a = 1.0 - e;
  filterStage = TransferFunction({a, 0.0}, {1.0, -(1.0 - a)}, ts);

  std::vector<double> filterNum{1.0};
  std::vector<double> filterDen{1.0};
  for (unsigned long k = 0; k < order; ++k) {
    filterNum = conv(filterNum, filterStage.num);
    filterDen = conv(filterDen, filterStage.den);
  }
  filter = TransferFunction(filterNum, filterDen, ts);

  // Rescales the gains to the decimated rate: for n = 3, ki is multiplied by 8 and kd divided by
  // 8, while kp stays.
  double const kiScaled = static_cast<double>(decimation) * ki;
  double const kdScaled = kd / static_cast<double>(decimation);
  bool const noKi = floatEqual(ki, 0.0);
  bool const noKd = floatEqual(kd, 0.0);
  // The controller is kp + ki / (1 - z^-1) + kd·(1 - z^-1) over a common denominator. Without ki,
  // that denominator would cancel against the numerator and give 0/0 at z = 1, so those cases use
  // forms without the pole.
  if (noKi && noKd) {
    controller = TransferFunction({kp}, {1.0}, ts);
  } else if (noKi) {
    controller = TransferFunction({kp + kdScaled, -kdScaled}, {1.0, 0.0}, ts);
  } else if (noKd) {
    controller = TransferFunction({kp + kiScaled, -kp}, {1.0, -1.0}, ts);
  } else {
    controller = TransferFunction({kp + kiScaled + kdScaled, -kp - 2.0 * kdScaled, kdScaled}, {1.0, -1.0, 0.0}, ts);
  }

  // Well below the sample rate its magnitude is close to 1 / (π·f), whatever the rate exponent.
  integrator = TransferFunction({2.0 / fs, 0.0}, {1.0, -1.0}, ts);

  openLoopTf = TransferFunction(conv(conv(integrator.num, delay.num), conv(filter.num, controller.num)),
                                conv(conv(integrator.den, delay.den), conv(filter.den, controller.den)), ts);
  openLoopTf.kernel();

  closedLoopTf = openLoopTf;
  // N / D closes to N / (D + N). Adding index by index works because kernel has brought both
  // arrays to the same length.
  for (std::size_t k = 0; k < closedLoopTf.den.size() && k < closedLoopTf.num.size(); ++k) {
    closedLoopTf.den[k] += closedLoopTf.num[k];
  }
  closedLoopTf.kernel();
}

// Leaves the controller out, so the gain search can take kp as the reciprocal of this chain's
// magnitude. The order should match the constructor's, since the stage's time constant was derived
// for that one.
Chain PllModel::plantChain(unsigned long order) const {
  return Chain{{integrator, 1}, {delay, 1}, {filterStage, order}};
}

Chain PllModel::loopChain(unsigned long order) const {
  Chain chain = plantChain(order);
  chain.emplace_back(controller, 1);
  return chain;
}

}  // namespace tolva::detail
