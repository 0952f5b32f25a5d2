/*
 * Completes and evaluates the compensation data of a set of traces. checkCalibTrace brings the
 * data lists of a trace to the length of its frequencies, the calculate methods fill one trace
 * from others through applyRule, and precalc turns the lists into cubic coefficients that
 * interpolateImpl evaluates. NaN is the shared mark for "not measured": new traces start with it,
 * padding writes it and isOpenModel tests for it. The coefficients are a snapshot, so precalc has
 * to run after the last change to the lists or the grid.
 */
#include "modules/impedance/calib_traces.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
std::complex<double> const kNaNValue{kNaN, kNaN};

[[noreturn]] void failTraces(char const* message) { BOOST_THROW_EXCEPTION(Exception(message)); }

// `own` is the name returned for input 0, the one case in which the current and voltage callers
// differ.
std::string inputToString(std::int64_t input, char const* own) {
  switch (input) {
    case 0: return own;
    case 8: return "AUXIN1";
    case 9: return "AUXIN2";
    default: failTraces("Invalid number for impedance input.");
  }
}

}  // namespace

std::string impedanceCalibrationModeToString(ImpedanceCalibMode mode) {
  switch (mode) {
    case ImpedanceCalibMode::none: return "NONE";
    case ImpedanceCalibMode::s: return "S";
    case ImpedanceCalibMode::o: return "O";
    case ImpedanceCalibMode::so: return "SO";
    case ImpedanceCalibMode::l: return "L";
    case ImpedanceCalibMode::sl: return "SL";
    case ImpedanceCalibMode::ol: return "OL";
    case ImpedanceCalibMode::sol: return "SOL";
    case ImpedanceCalibMode::lll: return "LLL";
    case ImpedanceCalibMode::internal: return "INTERNAL";
  }
  // Reached when the value is no enumerator, such as 9, which the enum's underlying type can hold.
  // failTraces does not return, so no return value is needed here.
  failTraces("Unknown compensation mode.");
}

std::string impedanceCurrentInputNumberToString(std::int64_t input) { return inputToString(input, "CURRENTINPUT1"); }
std::string impedanceVoltageInputNumberToString(std::int64_t input) { return inputToString(input, "VOLTAGEINPUT1"); }

std::string impedanceStep2String(ImpedanceCalibMode mode, ImpedanceCalibrationData data) {
  // In mode LLL the short, open and load slots hold three loads, so openData and load1 both give
  // "LOAD1" there.
  bool const lll = mode == ImpedanceCalibMode::lll;
  switch (data) {
    case ImpedanceCalibrationData::shortData: return lll ? "LOAD0" : "SHORT";
    case ImpedanceCalibrationData::openData: return lll ? "LOAD1" : "OPEN";
    case ImpedanceCalibrationData::loadData: return lll ? "LOAD2" : "LOAD";
    case ImpedanceCalibrationData::load1: return "LOAD1";
    case ImpedanceCalibrationData::load2: return "LOAD2";
    case ImpedanceCalibrationData::commonModeData: return "COMMONMODE";
    case ImpedanceCalibrationData::short2PtData: return "SHORT2PT";
    case ImpedanceCalibrationData::load2PtData: return "LOAD2PT";
  }
  failTraces("Unhandled zIndex when making POINTS XY identifier.");
}

// PCHIP.

template <class X, class Y>
void InterpolatorComplexPchip<X, Y>::precalc(std::vector<X> const& x, std::vector<Y> const& y) {
  auto const n = std::min(x.size(), y.size());
  // One point spans no interval, so nothing is prepared; on a new interpolator the vectors stay
  // empty and interpolateImpl answers NaN.
  if (n < 2) return;
  d_.resize(n - 1);
  c_.resize(n - 1);
  s_.resize(n);
  std::vector<X> h(n - 1);
  std::vector<Y> delta(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    h[i] = x[i + 1] - x[i];
    delta[i] = (y[i + 1] - y[i]) / h[i];
  }
  // Needs s_ sized to n beforehand and has to come before the loop below, which reads the slopes
  // at both ends of each interval.
  pchipslopes(h, delta);
  for (size_t i = 0; i + 1 < n; ++i) {
    // These coefficients make the cubic meet the value and slope at both ends. With h = 2, delta =
    // 3 and slopes 2 and 5, c = (9 - 4 - 5) / 2 = 0 and d = (2 - 6 + 5) / 4 = 0.25; at t = 2 the
    // rise is 2 · (2 + 2 · 0.5) = 6, which is delta · h.
    c_[i] = (X(3) * delta[i] - X(2) * s_[i] - s_[i + 1]) / h[i];
    d_[i] = (s_[i] - X(2) * delta[i] + s_[i + 1]) / (h[i] * h[i]);
  }
}

template <class X, class Y>
void InterpolatorComplexPchip<X, Y>::pchipslopes(std::vector<X> const& h, std::vector<Y> const& delta) {
  auto const n = std::min(h.size(), delta.size());
  if (n < 2) return;
  if (s_.size() < n + 1) s_.resize(n + 1);
  auto const zero = [](Y z) { return z.real() == 0 && z.imag() == 0; };
  for (size_t k = 1; k < n; ++k) {
    // The harmonic mean below divides by both secant slopes, so a zero one has to be skipped.
    if (zero(delta[k - 1]) || zero(delta[k])) continue;
    Y const w1(X(2) * h[k] + h[k - 1], X(0));
    Y const w2(h[k] + X(2) * h[k - 1], X(0));
    // Weighted harmonic mean, which leans towards the flatter side: equal spacings of 1 with
    // slopes 1 and 3 give weights 3 and 3, and 6 / (3 + 1) = 1.5 instead of the arithmetic 2.
    s_[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
  }
  s_[0] = pchipend(h[0], h[1], delta[0], delta[1]);
  // The right end mirrors the left: the outermost interval is passed first, its inner neighbour
  // second.
  s_[n] = pchipend(h[n - 1], h[n - 2], delta[n - 1], delta[n - 2]);
}

template <class X, class Y>
Y InterpolatorComplexPchip<X, Y>::pchipend(X h1, X h2, Y del1, Y del2) {
  // One-sided three-point estimate of the slope at the end. Spacings of 1 with slopes 2 and 1 give
  // (3 · 2 - 1) / 2 = 2.5.
  Y const d = ((X(2) * h1 + h2) * del1 - h1 * del2) / (h1 + h2);
  // The sign of a complex number is its unit direction z / |z|, which is +1 or -1 for real values;
  // magnitudes up to the double epsilon count as zero.
  auto const sign = [](Y z) {
    X const magnitude = std::hypot(z.real(), z.imag());
    if (magnitude <= X(2.220446049250313e-16)) return Y(0, 0);
    return z / magnitude;
  };
  // NaN parts compare unequal: the sign then differs.
  auto const same = [](Y a, Y b) { return a.real() == b.real() && a.imag() == b.imag(); };
  if (!same(sign(d), sign(del1))) return Y(0, 0);
  // Where the secants change direction the end slope is capped: unit spacings with slopes 1 and -5
  // estimate (3 + 5) / 2 = 4, and 3 · 1 = 3 is returned.
  if (!same(sign(del1), sign(del2)) && std::abs(d) > std::abs(X(3) * del1)) return X(3) * del1;
  return d;
}

template <class X, class Y>
Y InterpolatorComplexPchip<X, Y>::interpolateImpl(std::vector<X> const& x, std::vector<Y> const& y, unsigned long k,
                                                  X const& xq) {
  // Prepares on first use only. Once coefficients exist, changed x or y are not noticed until
  // precalc is called again.
  if (d_.empty()) precalc(x, y);
  // An interval outside the prepared grid has no coefficients to evaluate.
  if (k == 0 || k >= s_.size() || k > x.size() || k > y.size()) {
    return Y(std::numeric_limits<X>::quiet_NaN(), std::numeric_limits<X>::quiet_NaN());
  }
  // k names the right end of the interval, so valid values start at 1 and t counts from the left
  // point: on the grid {10, 20} with k = 1, xq = 15 gives j = 0 and t = 5.
  auto const j = k - 1;
  X const t = xq - x[j];
  return y[j] + t * (s_[j] + t * (c_[j] + t * d_[j]));
}

// The member bodies are in this source file, so another pair of types needs its own instantiation
// here to link.
template class InterpolatorComplexPchip<double, std::complex<double>>;

// Traces.

CalibTraces::CalibTrace::CalibTrace(std::string label_, unsigned long points)
    : label(std::move(label_)),
      frequency(points, kNaN),
      shortData(points, kNaNValue),
      openData(points, kNaNValue),
      loadData(points, kNaNValue),
      commonModeData(points, kNaNValue),
      short2PtData(points, kNaNValue),
      load2PtData(points, kNaNValue) {}

void CalibTraces::CalibTrace::precalc() {
  // The common mode list has no interpolator and is left out.
  shortInterp.precalc(frequency, shortData);
  openInterp.precalc(frequency, openData);
  loadInterp.precalc(frequency, loadData);
  short2PtInterp.precalc(frequency, short2PtData);
  load2PtInterp.precalc(frequency, load2PtData);
}

void CalibTraces::resize(unsigned long n) { traces.resize(n); }

bool CalibTraces::isOpenModel() const {
  if (traces.empty()) return true;
  auto const& open = traces.front().openData;
  return open.empty() || std::isnan(open.front().real());
}

void CalibTraces::writeDefaultFreqLimitsMinimumCurrentRange() {
  // The 4-terminal list has three filled pairs, the 2-terminal list four; zero pairs bring both to
  // eight. Earlier limits are replaced.
  header.freqLimit4T = {{0.01, 10000000}, {0.001, 1000000}, {0.00001, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  header.freqLimit2T = {{0.01, 10000000}, {0.001, 1000000}, {0.0001, 50000}, {0.00001, 1000},
                        {0, 0},           {0, 0},           {0, 0},          {0, 0}};
  TOLVA_LOG(debug) << "Wrote default frequency limits for setting min current range to calib data.";
}

bool CalibTraces::checkCalibTrace(CalibTrace& trace) {
  if (trace.frequency.empty()) return false;
  auto const n = trace.frequency.size();
  std::pair<char const*, ComplexList*> const lists[] = {{"short", &trace.shortData},
                                                        {"open", &trace.openData},
                                                        {"load", &trace.loadData},
                                                        {"short 2-point", &trace.short2PtData},
                                                        {"load 2-point", &trace.load2PtData},
                                                        {"common mode", &trace.commonModeData}};
  for (auto const& [name, list] : lists) {
    if (list->size() == n) continue;
    // A list that is absent counts as not measured; one that does not match the frequencies is damaged, and its
    // values are dropped as well, but not without a word.
    if (!list->empty()) {
      TOLVA_LOG(warning) << "The " << name << " data of a compensation trace hold " << list->size()
                         << " values for its " << n << " frequencies: they are dropped.";
    }
    // With 100 frequencies, an open list of 40 values becomes 100 NaN values after the warning; an
    // empty list becomes the same silently.
    list->assign(n, kNaNValue);
  }
  // Tested after the padding, so a trace rejected here has already had its lists changed.
  if (!trace.voltageRanges.empty() && !trace.currentRanges.empty()) return true;
  TOLVA_LOG(status) << "Calib trace is invalid as some data is missing.";
  return false;
}

namespace {

// What one calculation rule touches of a trace.
struct RuleTarget {
  // Member pointers select the parameter pair and the data list, which lets one applyRule serve
  // all five calculations.
  CalibTraces::Pair CalibTraces::CalibTrace::* pair;
  CalibTraces::ComplexList CalibTraces::CalibTrace::* data;
  bool copiesGrid;
  bool copiesCommonMode;
  // Flag bits that record how the data came about: derived from three traces, or taken from one.
  std::uint32_t bitForThree;
  std::uint32_t bitForOne;
};

void applyRule(std::vector<CalibTraces::CalibTrace>& traces, std::size_t row, std::vector<std::size_t> const& rule,
               RuleTarget const& target) {
  if (rule.empty()) return;
  // Indices and lengths are checked before anything is touched: a rule names traces of the same set.
  if (row >= traces.size()) failTraces("Illegal calculation rule for impedance trace.");
  for (auto const index : rule) {
    if (index >= traces.size()) failTraces("Illegal calculation rule for impedance trace.");
  }
  auto const r0 = rule.front();
  auto& trace = traces[row];
  trace.*target.pair = traces[r0].*target.pair;
  // A rule may name the row itself: {2} on row 2 leaves the data alone and just sets the flag.
  if (row != r0) {
    auto const& source = traces[r0];
    if (target.copiesGrid) trace.frequency = source.frequency;
    trace.*target.data = source.*target.data;
    if (target.copiesCommonMode) trace.commonModeData = source.commonModeData;
  }
  if (rule.size() == 3) {
    auto const& numerator = traces[rule[1]].*target.data;
    auto const& denominator = traces[rule[2]].*target.data;
    auto& data = trace.*target.data;
    // The loop below indexes without bounds checks, so both factors need at least as many points
    // as the data; surplus points are ignored. Points are paired by index, and their frequencies
    // are not compared.
    if (numerator.size() < data.size() || denominator.size() < data.size()) {
      failTraces("Illegal calculation rule for impedance trace.");
    }
    trace.flags |= target.bitForThree;
    // data already holds the values of r0: 100 with factors 50 and 25 becomes 100 · (50 / 25) =
    // 200. A NaN in any of the three makes the point NaN.
    for (size_t i = 0; i < data.size(); ++i) data[i] = data[i] * (numerator[i] / denominator[i]);
  } else if (rule.size() == 1) {
    trace.flags |= target.bitForOne;
  } else {
    failTraces("Illegal calculation rule for impedance trace.");
  }
}

using T = CalibTraces::CalibTrace;

}  // namespace

void CalibTraces::calculateShort4T(std::size_t row, std::vector<std::size_t> const& rule) {
  // The short rule is the one that also brings the common mode data along.
  applyRule(traces, row, rule, {&T::shortRL, &T::shortData, true, true, 0x1, 0x10});
}
void CalibTraces::calculateOpen4T(std::size_t row, std::vector<std::size_t> const& rule) {
  applyRule(traces, row, rule, {&T::openRC, &T::openData, true, false, 0x2, 0x20});
}
void CalibTraces::calculateLoad4T(std::size_t row, std::vector<std::size_t> const& rule) {
  applyRule(traces, row, rule, {&T::loadRC, &T::loadData, true, false, 0x4, 0x40});
}
void CalibTraces::calculateShort2T(std::size_t row, std::vector<std::size_t> const& rule) {
  // The 2-terminal rules leave `frequency` untouched, so the copied points rely on the row already
  // having the grid of r0.
  applyRule(traces, row, rule, {&T::short2TRL, &T::short2PtData, false, false, 0x100, 0x4000});
}
void CalibTraces::calculateLoad2T(std::size_t row, std::vector<std::size_t> const& rule) {
  applyRule(traces, row, rule, {&T::load2TRC, &T::load2PtData, false, false, 0x400, 0x4000});
}

}  // namespace tolva
