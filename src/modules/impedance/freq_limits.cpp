#include "modules/impedance/freq_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/logging/log_record.h"

namespace tolva {

void FilterZeroPhaseMovingAverage::applyInternal(std::vector<std::complex<double>> const& x,
                                                 std::vector<std::complex<double>>& y) const {
  auto const n = x.size();
  if (n < length_) {
    TOLVA_LOG(error) << "Filter: Vector x is smaller than the order of Moving Average Filter.";
    if (&y != &x) y = x;
    return;
  }
  if (y.empty()) {
    y.resize(n);
  } else if (y.size() != n) {
    TOLVA_LOG(warning) << "Filter: y.size != x.size. Will resize y to x.size.";
    y.resize(n);
  }
  y[0] = x[0];
  std::complex<double> sum = x[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (i <= half_) {
      sum += x[2 * i - 1] + x[2 * i];
      y[i] = sum / static_cast<double>(2 * i + 1);
    } else if (i + half_ < n) {
      sum += x[i + half_];
      sum -= x[i - half_ - 1];
      y[i] = sum / static_cast<double>(length_);
    } else if (i == n - 1) {
      y[i] = x[i];
    } else {
      sum -= x[2 * i - n - 1] + x[2 * i - n];
      y[i] = sum / static_cast<double>(2 * (n - i) - 1);
    }
  }
}

namespace detail {

std::pair<bool, std::int32_t> ComputeBandwidth::computeIndex(std::vector<double> const& avgVals,
                                                             std::vector<double> const& origVals, double compareValue,
                                                             bool warnMultiple) {
  if (avgVals.size() != origVals.size()) {
    TOLVA_LOG(warning) << "ComputeBandwidth::computeIndex needs avgVals and origVals of same size.";
    return {false, -1};
  }
  auto const n = static_cast<std::int32_t>(avgVals.size());
  std::int32_t first = -1;
  for (std::int32_t i = 0; i < n && first < 0; ++i) {
    if (avgVals[i] < compareValue) first = i;
  }
  if (first < 0) return {true, -1};
  std::int32_t last = -1;
  for (std::int32_t k = n - 1; k >= 0 && last < 0; --k) {
    if (avgVals[k] >= compareValue) last = k;
  }
  if (last < 0) return {false, -1};
  if (last + 1 == first) return {true, last};
  if (!warnMultiple) return {false, last};
  TOLVA_LOG(debug) << "During bandwidth computation: found multiple points at which signal drops below compare Value.";
  double minimum = origVals[0];
  for (std::int32_t k = 1; k < last; ++k) minimum = std::min(minimum, origVals[k]);
  for (std::int32_t k = n - 1; k >= 0; --k) {
    if (avgVals[k] >= minimum) return {false, k};
  }
  return {false, -1};
}

std::pair<bool, std::int32_t> ComputeBandwidth::computeIndex(std::vector<double> const& avgVals,
                                                             std::vector<double> const& origVals, double compareValue) {
  return computeIndex(avgVals, origVals, compareValue, true);
}

std::pair<bool, std::int32_t> ComputeBandwidth::computeIndex(std::vector<double> const& values, double compareValue) {
  return computeIndex(values, values, compareValue, false);
}

}  // namespace detail

double computeFreqLimitsMinRange(std::vector<std::complex<double>> const& load, std::vector<double> const& frequency,
                                 double fallback) {
  if (load.empty() || load.size() != frequency.size()) {
    TOLVA_LOG(error) << "ImpedanceModule::computeFreqLimitsMinRange: input not usable. Return std. frequency limit.";
    return fallback;
  }
  std::vector<std::complex<double>> smoothed(load.size());
  FilterZeroPhaseMovingAverage(5).applyInternal(load, smoothed);
  std::vector<double> origVals, avgVals;
  double maximum = 0.0;
  std::size_t i = 0;
  for (; i < load.size() && !(frequency[i] > fallback); ++i) {
    origVals.push_back(std::hypot(load[i].real(), load[i].imag()));
    avgVals.push_back(std::hypot(smoothed[i].real(), smoothed[i].imag()));
    maximum = std::max(maximum, avgVals.back());
  }
  // Nothing collected (the grid starts above the fallback) covers no decade either.
  if (i == 0 || frequency[i - 1] / frequency[0] < 10.0) {
    TOLVA_LOG(warning) << "Less than 1 decade covered for actual range. Return std. Freq Limit.";
    return fallback;
  }
  auto const [unambiguous, index] = detail::ComputeBandwidth::computeIndex(avgVals, origVals, maximum * 0.9996);
  (void)unambiguous;
  return index >= 0 ? frequency[static_cast<std::size_t>(index)] : fallback;
}

namespace {

bool rangesMatch(double a, double b) { return std::fabs(a - b) < 1e-9; }

double lastRange(CalibTraces::CalibTrace const& trace) {
  return trace.currentRanges.empty() ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(trace.currentRanges.back());
}

// The trace measured in `range`, or in its partner range, from `start` on.
std::optional<std::size_t> findTrace(std::vector<CalibTraces::CalibTrace> const& traces, std::size_t start,
                                     double range, double partner) {
  for (std::size_t k = start; k < traces.size(); ++k) {
    double const last = lastRange(traces[k]);
    if (rangesMatch(last, range)) return k;
    if (last < 0.9 * range || k + 1 == traces.size()) {
      if (k != 0 && rangesMatch(lastRange(traces[k - 1]), partner)) return k - 1;
      if (rangesMatch(last, partner)) return k;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool findFreqLimitsMinRange(CalibTraces& traces, bool twoTerminal, double stopFrequency) {
  auto const& header = traces.header;
  if ((std::log10(header.stop) - std::log10(header.start)) * 25.0 > static_cast<double>(header.points)) {
    TOLVA_LOG(warning) << "Not enough points (need 25pts/decade minimum) are measured to execute "
                          "findFreqLimitsMinRange. Use standard limits in Cal Data.";
    return false;
  }
  auto table = twoTerminal ? header.freqLimit2T : header.freqLimit4T;
  if (table.size() < 2) return false;
  double cachedLimit = 1e9;
  std::size_t cachedTrace = 100;
  std::size_t searchStart = 0;
  bool changed = false;
  for (std::size_t j = 1; j < table.size(); ++j) {
    double const prevFreq = table[j - 1].second;
    double range = table[j].first;
    if (prevFreq == 0.0 && range == 0.0) break;
    if (range == 0.0 && prevFreq > 0.0) range = 1e-7;
    if (table[j].second >= stopFrequency) {
      TOLVA_LOG(warning) << "Compensated range does not cover frequency range in which " << range
                         << "A is minimum range. Keep std. Limit Freq.";
      continue;
    }
    auto const decades = static_cast<long>(std::fabs(std::log10(range)) + 0.5);
    double const partner = decades % 2 == 0 ? range / 10.0 : range * 10.0;
    TOLVA_LOG(status) << "Search freq limit for setting minimum current range for range = " << range
                      << " A and partnerRange = " << partner << "A.";
    auto const found = findTrace(traces.traces, searchStart, range, partner);
    if (!found) {
      TOLVA_LOG(warning) << "No matching trace was found for current range " << range << "A. Keep original limit.";
      continue;
    }
    if (*found != cachedTrace) {
      auto const& trace = traces.traces[*found];
      cachedLimit = computeFreqLimitsMinRange(trace.loadData, trace.frequency, prevFreq);
      cachedTrace = *found;
    }
    searchStart = *found;
    double const limit = cachedLimit;
    if (table[j].second > limit) {
      TOLVA_LOG(warning) << "Frequency Limit for setting minimum current range for range " << range
                         << "A lays below frequency limit of next smaller minimum current range.";
      if (j + 1 == table.size() || limit < table[j + 1].second) {
        TOLVA_LOG(warning) << "Seems like a strong low pass efffect was measured during compensation. "
                              "Will not change limit frequencies.";
        return false;
      }
      table[j].second = limit;
      table[j - 1].second = limit;
      TOLVA_LOG(debug) << "Range = " << range << "A. Old LimitFreq = " << prevFreq << "Hz, new LimitFreq = " << limit
                       << "Hz.";
      changed = true;
    } else if (prevFreq > limit) {
      table[j - 1].second = limit;
      TOLVA_LOG(debug) << "Range = " << range << "A. Old LimitFreq = " << prevFreq << "Hz, new LimitFreq = " << limit
                       << "Hz.";
      changed = true;
    } else {
      TOLVA_LOG(debug) << "Kept original limit (" << prevFreq << "Hz) for range " << range << "A.";
    }
  }
  if (!changed) return false;
  (twoTerminal ? traces.header.freqLimit2T : traces.header.freqLimit4T) = table;
  TOLVA_LOG(debug) << "Swaped Frequencylimits successfully";
  return true;
}

}  // namespace tolva
