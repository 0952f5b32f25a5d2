// The general engine's parameter handlers and the rules that keep start, stop, grid mapping, bandwidth and
// the settling pair consistent. They run on the module thread inside a queued set; a corrected value is stored
// in its member first and then set on its parameter, so readers see it and the handler does not run again.

#include <cmath>

#include <boost/throw_exception.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweep_support.h"
#include "modules/sweeper/sweeper_nodes.h"

namespace tolva::detail {

namespace {

// Gap put between the ends when start reaches or passes stop, in the unit of the grid node;
// checkStopLessThanStart moves one end by it.
constexpr double kStopAboveStart = 0.01;
// Used when a sweep leaves auto control without a usable bandwidth, and when a sweep touching zero
// or negative values has none. The text in forceBandwidth repeats the figure, so change both
// together.
constexpr double kForcedBandwidth = 10.0;
// The start that replaces one below the devices' smallest frequency when negative frequencies are refused.
constexpr double kSmallStart = 10.0;

constexpr char const* kLinearOnly = "For negative grid values only linear sweeps are supported. "
                                    "Will switch to linear mode.";

}  // namespace

void GeneralSweeper::onChangeSampleCount() { restart(); }
void GeneralSweeper::onChangeAveragingSample() { restart(); }
void GeneralSweeper::onChangeAveraging() { restart(); }

// An empty device setting does not clear the list applied before; the sweep still restarts.
void GeneralSweeper::onChangeDevice() {
  if (!settings.device.empty()) {
    applyDeviceList(true);
  }
  restart();
}

// Accepts a path with or without a device. A leading device is moved to the device parameter and
// gridNode keeps the rest, because the writes put each device's name in front of it again.
void GeneralSweeper::onChangeGridNode() {
  auto const serial = extractDeviceFromPath(gridNode);
  if (!serial.empty()) {
    deviceParam->set(serial);
  }
  gridNode = getRelativePath(gridNode);
  if (!boost::regex_match(gridNode, isValidRelative)) {
    // The message quotes the parameter and not gridNode, which has lost its device part by now.
    BOOST_THROW_EXCEPTION(ApiNotFoundException(gridNodeParam->getString()));
  }
  // Frequency limits and the forced fixed bandwidth apply when this flag is set; other grid nodes
  // may take values that are no frequencies.
  gridIsOscillator = boost::regex_match(gridNode, isOscs);
  boost::smatch awg;
  settings.awgIndexGrid = boost::regex_match(gridNode, awg, isAwgIndex);
  if (settings.awgIndexGrid) {
    if (!settings.awgControl) {
      settings.awgControl = true;
      awgControlParam->set(1L);
    }
    // Bit 10 belongs to AWG 0, so index 2 gives 1 << 12 = 4096. The first character of the match
    // is used, which makes this a rule for one-digit indices.
    settings.awgTriggerMask = 1U << (10 + (awg[1].str()[0] - '0'));
    fastMode = false;
  } else {
    // The same bit as AWG 0, 1 << 10.
    settings.awgTriggerMask = 1024;
  }
  restart();
}

// Returns the value to use and logs when it differs from the one given; storing it is left to the
// caller. With negative frequencies allowed the magnitude is limited and the sign kept: for a
// minimum of 1, -0.5 becomes -1. NaN fails each comparison and comes back unchanged.
double GeneralSweeper::limitFrequency(double value, bool isStart) {
  char const* const smaller = isStart ? "Sweep start value smaller than minimal possible frequency. Will adjust start value."
                                      : "Sweep stop value smaller than minimal possible frequency. Will adjust stop value.";
  char const* const larger = isStart ? "Sweep start value larger than maximal possible frequency. Will adjust start value."
                                     : "Sweep stop value larger than maximal possible frequency. Will adjust stop value.";
  if (negativeFrequencyAllowed) {
    if (std::abs(value) < minFrequency) {
      TOLVA_LOG(warning) << smaller;
      return value < 0 ? -minFrequency : minFrequency;
    }
    if (std::abs(value) > maxFrequency) {
      TOLVA_LOG(warning) << larger;
      return value < 0 ? -maxFrequency : maxFrequency;
    }
    return value;
  }
  // A negative stop whose magnitude reaches the smallest frequency is kept; a start is compared signed.
  if ((isStart ? value : std::abs(value)) < minFrequency) {
    TOLVA_LOG(warning) << smaller;
    return kSmallStart;
  }
  if (value > maxFrequency) {
    TOLVA_LOG(warning) << larger;
    return maxFrequency;
  }
  return value;
}

void GeneralSweeper::onChangeStart() { onChangeEnd(true); }
void GeneralSweeper::onChangeStop() { onChangeEnd(false); }

void GeneralSweeper::onChangeEnd(bool isStart) {
  // A reference into the settings, so the assignment below already updates the member before the
  // parameter is set.
  double& value = isStart ? settings.start : settings.stop;
  // NaN has to be kept out: it differs from itself, so the comparison below would take it for a
  // corrected value.
  if (gridIsOscillator && !std::isnan(value)) {
    double const limited = limitFrequency(value, isStart);
    if (limited != value) {
      value = limited;
      (isStart ? startParam : stopParam)->set(value);
    }
  }
  // The order fix must precede the three sign rules, since it can create a negative end. On a grid
  // that is no oscillator, a start of 1 and a new stop of 0.005 move the start to -0.005, which
  // then rules out a logarithmic sweep.
  checkStopLessThanStart(isStart);
  forceLinearSweepForZeroOrNegativeSweepParam();
  forceFixedBandwidthControlIfZeroOrNegativeSweepParam();
  forceBandwidthIfZeroOrNegativeSweepParam();
  restart();
}

// Of the settling pair, the time-constant count leads here and the inaccuracy follows;
// onChangeSettlingInaccuracy goes the other way.
void GeneralSweeper::onChangeSettlingTc() {
  settings.settlingInaccuracy = settlingTcToInaccuracy(settings.settlingTc);
  settlingInaccuracyParam->set(settings.settlingInaccuracy);
  restart();
}

void GeneralSweeper::onChangeSettlingInaccuracy() { calculateSettlingTc(); }

void GeneralSweeper::onChangeXLog() {
  auto const previous = settings.xMapping;
  auto const requested = xMappingParam->getInt();
  // Stored before the check because forceLinearSweep looks at the mapping in the settings and
  // returns early when that is not logarithmic.
  settings.xMapping = requested;
  if (toSweepXMapping(requested) == SweepXMapping::logarithmic && zeroOrNegativeSweepParam()) {
    forceLinearSweep();
  }
  // Compares what was asked for, not what was kept: a logarithmic request forced back to linear
  // still restarts.
  if (requested != previous) restart();
}

void GeneralSweeper::onChangeFilterOrder() {
  auto const oldOrder = settings.order;
  auto const newOrder = orderParam->getInt();
  settings.order = newOrder;
  // The conversion goes through a filter of each order, so both must be nonzero. Under auto and
  // manual control the bandwidth setting is left as it is.
  if (newOrder != 0 && settings.control() == BandwidthControl::Fixed && oldOrder != 0 && oldOrder != newOrder) {
    // Keep the time constant that the fixed bandwidth gave under the old order.
    double const tc = DemodulatorFilter(static_cast<uint64_t>(oldOrder)).nebw2tc(settings.bandwidth);
    settings.bandwidth = DemodulatorFilter(static_cast<uint64_t>(newOrder)).tc2nebw(tc);
    bandwidthParam->set(settings.bandwidth);
  }
  if (oldOrder == newOrder) return;
  // The inaccuracy is what stays constant over an order change; the number of time constants is
  // recomputed from it.
  calculateSettlingTc();
  restart();
}

// Serves both parameters, so it reads both again and works out from the old values which one
// changed. The old values must be taken before the members are overwritten.
void GeneralSweeper::onChangeBandwidthOrBandwidthControl() {
  auto const previousControl = settings.control();
  settings.bandwidthControl = bandwidthControlParam->getInt();
  bool const controlChanged = previousControl != settings.control();
  bool const fixed = settings.control() == BandwidthControl::Fixed;
  auto const previousBandwidth = settings.bandwidth;
  settings.bandwidth = bandwidthParam->getDouble();
  bool const bandwidthChanged = significantDifference(previousBandwidth, settings.bandwidth);
  if (!zeroOrNegativeSweepParam()) {
    // Must come before the next check. Going from auto to fixed with a bandwidth of 0 sets 10 and
    // stays fixed; setting 0 while already fixed skips this step and ends in auto.
    if (previousControl == BandwidthControl::Auto && settings.control() != BandwidthControl::Auto &&
        settings.bandwidth <= 0) {
      settings.bandwidth = kForcedBandwidth;
      bandwidthParam->set(settings.bandwidth);
    }
    if (settings.bandwidth <= 0 && settings.control() != BandwidthControl::Auto) {
      TOLVA_LOG(warning) << "Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. "
                         << "Set the bandwidth to a positive value to avoid this message.";
      settings.bandwidthControl = static_cast<int64_t>(BandwidthControl::Auto);
      bandwidthControlParam->set(static_cast<long>(BandwidthControl::Auto));
    }
  } else {
    // Auto control is refused on oscillator grids alone, while the positive bandwidth and the
    // linear mapping are required on every grid.
    if (gridIsOscillator) forceFixedBandwidthControl();
    forceBandwidth();
    forceLinearSweep();
  }
  // Both flags date from before the corrections. A fixed bandwidth set from 5 to 0 has switched to
  // auto by now, yet still restarts. A new bandwidth alone does not restart an auto or manual
  // sweep.
  if (controlChanged || (fixed && bandwidthChanged)) restart();
}

// The end just changed wins and the other one moves: a new start of 100 with a stop of 50 gives a
// stop of 100.01.
void GeneralSweeper::checkStopLessThanStart(bool startChanged) {
  // Written as a negation so that a NaN end, for which the comparison is false, leaves both values
  // alone.
  if (!(settings.start >= settings.stop)) return;
  if (startChanged) {
    settings.stop = settings.start + kStopAboveStart;
    // At the upper limit there is no room above, so both ends move: with a maximum of 1000, a
    // start of 1000 becomes 999.99 and the stop 1000.
    if (gridIsOscillator && settings.stop > maxFrequency) {
      settings.stop = maxFrequency;
      settings.start = maxFrequency - kStopAboveStart;
      startParam->set(settings.start);
    }
    stopParam->set(settings.stop);
    TOLVA_LOG(warning) << "Sweep start value greater than or equal to stop value. Will adjust stop value.";
  } else {
    settings.start = settings.stop - kStopAboveStart;
    if (gridIsOscillator && settings.start < minFrequency) {
      settings.start = minFrequency;
      settings.stop = minFrequency + kStopAboveStart;
      stopParam->set(settings.stop);
    }
    startParam->set(settings.start);
    TOLVA_LOG(warning) << "Sweep stop value less than or equal to start value. Will adjust start value.";
  }
}

// One end at or below zero is enough, and zero counts because it has no logarithm.
bool GeneralSweeper::zeroOrNegativeSweepParam() const { return settings.start <= 0 || settings.stop <= 0; }

void GeneralSweeper::forceLinearSweep() {
  // Returning here keeps the warning away from sweeps that are already linear.
  if (settings.mapping() != SweepXMapping::logarithmic) return;
  TOLVA_LOG(warning) << kLinearOnly;
  settings.xMapping = static_cast<std::int64_t>(SweepXMapping::linear);
  xMappingParam->set(static_cast<long>(SweepXMapping::linear));
}

void GeneralSweeper::forceLinearSweepForZeroOrNegativeSweepParam() {
  if (zeroOrNegativeSweepParam()) forceLinearSweep();
}

void GeneralSweeper::forceFixedBandwidthControl() {
  // Manual control is accepted with such frequencies and stays.
  if (settings.control() != BandwidthControl::Auto) return;
  TOLVA_LOG(warning) << "For negative or zero frequencies auto bandwidth mode is not supported. "
                     << "Will switch to fixed bandwidth mode.";
  settings.bandwidthControl = static_cast<int64_t>(BandwidthControl::Fixed);
  bandwidthControlParam->set(static_cast<long>(BandwidthControl::Fixed));
}

void GeneralSweeper::forceFixedBandwidthControlIfZeroOrNegativeSweepParam() {
  if (gridIsOscillator && zeroOrNegativeSweepParam()) forceFixedBandwidthControl();
}

void GeneralSweeper::forceBandwidth() {
  if (!(settings.bandwidth <= 0)) return;
  TOLVA_LOG(warning) << "When using negative frequencies a bandwidth setting smaller "
                     << "or equal to zero is not supported. Will force a minimal bandwidth of 10Hz. "
                     << "Set the bandwidth to a positive value to avoid this message.";
  settings.bandwidth = kForcedBandwidth;
  bandwidthParam->set(settings.bandwidth);
}

void GeneralSweeper::forceBandwidthIfZeroOrNegativeSweepParam() {
  if (zeroOrNegativeSweepParam()) forceBandwidth();
}

void GeneralSweeper::calculateSettlingTc() {
  // Without an order there is no filter to convert with; the previous count stays in place.
  if (settings.order == 0) return;
  settings.settlingTc = DemodulatorFilter(static_cast<uint64_t>(settings.order)).inaccuracy2tc(settings.settlingInaccuracy);
  settlingTcParam->set(settings.settlingTc);
}

}  // namespace tolva::detail
