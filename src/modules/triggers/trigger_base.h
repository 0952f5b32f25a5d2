#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "modules/triggers/trigger_setting.h"
#include "nodes/qx_data_chunk.h"
#include "nodes/samples/core_samples.h"
#include "tolva/qx_records.h"

namespace tolva {

// One found trigger: its instant in device ticks and the trigger bits of the
// deciding sample (bits 18 and up carry an AWG row number).
struct TriggerTime {
  std::uint64_t timestamp = 0;
  std::uint32_t trigger = 0;

  bool operator==(TriggerTime const&) const = default;
};

// Seconds as device ticks, truncated toward zero. Values that are not positive
// (NaN included) give 0 and values beyond the range saturate, so a setting or a
// record from a peer never makes an out-of-range conversion.
std::uint64_t secondsToTicks(double seconds, double timeBase);

// Second-order Butterworth low-pass of the trigger signal, run at the spacing of
// the incoming samples and restarted whenever the bandwidth or that spacing
// changes. A bandwidth of 0 or less passes every sample through; at a spacing
// of 0 (samples that share one timestamp) there is no cut-off and no output.
class Filter2ndOrderButterworthLpIIR {
 public:
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

template <class Filter>
class FilterWrapper;

template <>
class FilterWrapper<Filter2ndOrderButterworthLpIIR> {
 public:
  FilterWrapper(double timeBase, double const& bandwidth) : timeBase_(timeBase), bandwidth_(bandwidth) {}

  // Feeds one sample; true when output() holds a valid filtered value. A
  // sample that is not finite is not fed, filter on or off: it would poison the
  // filter's state for good, and the decision's previous sample with it; an
  // output that overflows restarts the filter for the same reason.
  bool apply(double value, std::uint64_t timestamp) {
    decimationCounter_ = decimationCounter_ + 1 < decimation_ ? decimationCounter_ + 1 : 0;
    if (bandwidth_ <= 0) {
      sampleCount_ = 0;
      if (!std::isfinite(value)) {
        return false;
      }
      shift(value, value);
      return true;
    }
    return applyFiltered(value, timestamp);
  }
  // Recomputes the coefficients for the current bandwidth and sample spacing.
  void update();

  // Feeds samples first, first + 1, ... (`get(i)` gives sample i as a
  // detail::TriggerSample) exactly as apply() would, for as long as each takes
  // apply()'s common path (the filter off, or settled with the sample finite and
  // at the running spacing) and `take(sample, output, display)` keeps it
  // (`display`: the decimation counter comes to 0 with it). Returns the index of
  // the first sample not fed; that sample has changed nothing, so the caller
  // feeds it through apply(). `take` must change nothing when it returns false.
  // The state is held in locals throughout, so that the loop keeps it in
  // registers whatever `take` stores.
  template <class Get, class Take>
  std::size_t feedWhile(std::size_t first, std::size_t count, Get const& get, Take&& take);

  double output() const { return filter_.y1; }
  std::uint64_t decimationCounter() const { return decimationCounter_; }
  std::uint64_t decimation() const { return decimation_; }
  std::uint64_t settleCount() const { return settleCount_; }
  Filter2ndOrderButterworthLpIIR const& filter() const { return filter_; }

 private:
  bool applyFiltered(double value, std::uint64_t timestamp);
  // Out of line on purpose: written back in place, the four adjacent values
  // made the vectoriser keep the history in packed pairs all through
  // feedWhile's loops, with shuffles on the recursion's path from one output to
  // the next.
  [[gnu::noinline]] void setHistory(double x1, double x2, double y1, double y2) {
    filter_.x1 = x1;
    filter_.x2 = x2;
    filter_.y1 = y1;
    filter_.y2 = y2;
  }
  void shift(double x, double y) {
    filter_.x2 = filter_.x1;
    filter_.x1 = x;
    filter_.y2 = filter_.y1;
    filter_.y1 = y;
  }

  double timeBase_;
  std::uint64_t updateAt_ = 3;
  std::uint64_t settleCount_ = 3;
  std::uint64_t sampleCount_ = 0;
  std::uint64_t lastTimestamp_ = 0;
  std::uint64_t sampleSpacing_ = 1;
  std::uint64_t spacingTolerance_ = 16;
  double activeBandwidth_ = 0;
  std::uint64_t decimation_ = 1;
  std::uint64_t decimationCounter_ = 0;
  std::uint64_t settleSamples_ = 0;
  Filter2ndOrderButterworthLpIIR filter_;
  double const& bandwidth_;
};

template <class Get, class Take>
std::size_t FilterWrapper<Filter2ndOrderButterworthLpIIR>::feedWhile(std::size_t first, std::size_t count,
                                                                    Get const& get, Take&& take) {
  double const bw = bandwidth_;
  bool const passThrough = bw <= 0;
  if (!passThrough && !(bw == activeBandwidth_ && sampleCount_ > settleCount_)) {
    return first;
  }
  std::uint64_t const decimation = decimation_;
  std::uint64_t counter = decimationCounter_;
  double x1 = filter_.x1, x2 = filter_.x2, y1 = filter_.y1, y2 = filter_.y2;
  std::size_t i = first;
  if (passThrough) {
    for (; i < count; ++i) {
      auto const s = get(i);
      if (!std::isfinite(s.value)) {
        break;
      }
      std::uint64_t const next = counter + 1 < decimation ? counter + 1 : 0;
      if (!take(s, s.value, next == 0)) {
        break;
      }
      counter = next;
      x2 = x1;
      x1 = s.value;
      y2 = y1;
      y1 = s.value;
    }
    if (i != first) {
      sampleCount_ = 0;
    }
  } else {
    double const b0 = filter_.b0, b1 = filter_.b1, b2 = filter_.b2, a1 = filter_.a1, a2 = filter_.a2;
    std::uint64_t const spacing = sampleSpacing_;
    std::uint64_t const tolerance = spacingTolerance_;
    std::uint64_t last = lastTimestamp_;
    for (; i < count; ++i) {
      auto const s = get(i);
      std::uint64_t const step = s.timestamp - last;
      std::uint64_t const change = step > spacing ? step - spacing : spacing - step;
      if (!std::isfinite(s.value) || change >= tolerance) {
        break;
      }
      // The order of apply()'s arithmetic, so that both give the same bits; apply() restarts the filter at
      // an output that overflows.
      double const y = b0 * s.value + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      std::uint64_t const next = counter + 1 < decimation ? counter + 1 : 0;
      if (!std::isfinite(y) || !take(s, y, next == 0)) {
        break;
      }
      counter = next;
      last = s.timestamp;
      x2 = x1;
      x1 = s.value;
      y2 = y1;
      y1 = y;
    }
    lastTimestamp_ = last;
  }
  decimationCounter_ = counter;
  setHistory(x1, x2, y1, y2);
  return i;
}

// Base of the software trigger kinds, one object per recorded path. It finds
// nothing itself: it stands for paths that are not the trigger source. It holds
// what the kinds share: initial gating of a negative delay, hold-off, the level
// finder, and the value extraction from the C sample records. The setting is the
// module's, read at every sample; it must outlive the trigger.
class qxTrigger {
 public:
  qxTrigger(double timeBase, TriggerSetting& setting);
  virtual ~qxTrigger();

  // Examines one polled event of the trigger's path and appends the triggers it
  // accepts to `triggers`. `timestamp` is the time of values that carry none.
  virtual void search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
                      std::uint64_t timestamp);

  // True once when a requested level search has a result.
  bool foundLevels();
  double getLevel() const { return foundLevel_; }
  double getHysteresis() const { return foundHysteresis_; }
  // Moves the collected low-passed samples into `chunk`, oldest first.
  void appendLowpass(QxDataChunk<CoreDouble>& chunk);

  std::uint64_t holdOffSkipped() const { return holdOffSkipped_; }
  std::uint64_t lastTriggerTime() const { return lastTriggerTime_; }
  std::vector<CoreDouble> const& lowpassOut() const { return lowpassOut_; }

  // True while a sample at `t` lies in the pre-trigger span of a negative delay.
  bool isInitialGating(std::uint64_t t) { return gatingActive_ && isGatingOpen(t); }
  bool isHoldOffFulfilled(std::uint64_t t);
  // Accepts a trigger at `instant` when hold-off allows it, else counts it as
  // skipped; returns whether it was accepted.
  bool acceptTrigger(std::uint64_t decisionTime, std::uint64_t instant);
  void levelFinder(std::uint64_t t, double value);

  double getDemodSampleValue(QXDemodSample const& s) const {
    switch (setting_.source) {
      case 0: return s.x;
      case 1: return s.y;
      case 2: return std::sqrt(s.x * s.x + s.y * s.y);
      case 3: return std::atan2(s.y, s.x);
      case 4: return s.frequency;
      case 5: return s.phase;
      case 6: return s.auxin0;
      case 7: return s.auxin1;
      case 8: return static_cast<double>(s.dio);
      default: illegalSource("Illegal source for demodulator trigger.");
    }
  }
  double getAuxInSampleValue(QXAuxInSample const& s) const {
    switch (setting_.source) {
      case 6: return s.ch0;
      case 7: return s.ch1;
      default: illegalSource("Illegal source for auxin trigger.");
    }
  }
  double getImpedanceSampleValue(QXImpedanceSample const& s) const {
    switch (setting_.source) {
      case 0: return s.realz;
      case 1: return s.imagz;
      case 2: return std::sqrt(s.realz * s.realz + s.imagz * s.imagz);
      case 3: return std::atan2(s.imagz, s.realz);
      case 4: return s.frequency;
      case 5: return s.phase;
      case 6: return s.param0;
      case 7: return s.param1;
      default: illegalSource("Illegal source for impedance trigger.");
    }
  }

 protected:
  // The first gating call, and those while gating is on.
  bool isGatingOpen(std::uint64_t t);
  [[noreturn]] static void illegalSource(char const* message);
  void markLevelsFound() { levelsFound_ = true; }
  void setLastTrigger(std::uint64_t instant);

  bool holdOffActive_ = false;
  std::uint64_t holdOffSkipped_ = 0;
  std::uint64_t lastTriggerTime_ = 0;
  bool levelsFound_ = false;
  bool gatingActive_ = true;
  bool gatingFirst_ = true;
  std::uint64_t gatingEnd_ = 0;
  double levelMin_ = 0;
  double levelMax_ = 0;
  double foundLevel_ = 0;
  double foundHysteresis_ = 0;
  std::uint64_t levelStart_ = 0;
  std::uint64_t levelWindow_ = 0;
  std::uint64_t levelSamples_ = 0;
  std::vector<CoreDouble> lowpassOut_;
  double timeBase_;
  TriggerSetting& setting_;
};

}  // namespace tolva
