#pragma once

// The frequency up to which a current range may be the minimum range, measured on the load traces of a
// compensation: a zero-phase moving average of the load's magnitude and the frequency where it falls below
// its maximum.

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace tolva {

// A centred moving average of odd window length: no delay; the window shrinks towards both ends.
class FilterZeroPhaseMovingAverage {
 public:
  explicit FilterZeroPhaseMovingAverage(std::size_t length) : length_(length), half_((length - 1) / 2) {}
  // y gets the smoothed x; with fewer values than the window, y is x (logged).
  void applyInternal(std::vector<std::complex<double>> const& x, std::vector<std::complex<double>>& y) const;

 private:
  std::size_t length_;
  std::size_t half_;
};

namespace detail {

struct ComputeBandwidth {
  // (unambiguous, index): the last index at or above compareValue before the values drop below it; -1 none.
  static std::pair<bool, std::int32_t> computeIndex(std::vector<double> const& avgVals,
                                                    std::vector<double> const& origVals, double compareValue,
                                                    bool warnMultiple);
  static std::pair<bool, std::int32_t> computeIndex(std::vector<double> const& avgVals,
                                                    std::vector<double> const& origVals, double compareValue);
  static std::pair<bool, std::int32_t> computeIndex(std::vector<double> const& values, double compareValue);
};

}  // namespace detail

// The limit frequency of one load trace, or `fallback` for a trace that does not show it.
double computeFreqLimitsMinRange(std::vector<std::complex<double>> const& load, std::vector<double> const& frequency,
                                 double fallback);

// Lowers the limit frequencies of the 2-terminal (or 4-terminal) table of `traces` where the load traces show
// less bandwidth; `stopFrequency` is the module's "freq/stop". True when the table was replaced.
bool findFreqLimitsMinRange(CalibTraces& traces, bool twoTerminal, double stopFrequency);

}  // namespace tolva
