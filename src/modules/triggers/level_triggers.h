#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <type_traits>

#include "modules/triggers/trigger_base.h"
#include "modules/triggers/trigger_records.h"
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_scope_wave.h"

namespace tolva {

enum class LevelKind { analog, trackingEdge, pulse, trackingPulse };

// The triggers that compare a continuous signal with the level inside a
// hysteresis band: edges, and pulses whose width lies between pulseMin
// (exclusive) and pulseMax (inclusive), each on the low-passed signal or, for the
// tracking kinds, on the signal minus its low-passed value (a level relative to
// a running average). The side of the band must be established before a crossing
// counts, so the very first sample never triggers.
template <class T, LevelKind K>
class qxLevelTrigger : public qxTrigger {
 public:
  static constexpr bool tracking = K == LevelKind::trackingEdge || K == LevelKind::trackingPulse;
  static constexpr bool pulse = K == LevelKind::pulse || K == LevelKind::trackingPulse;

  qxLevelTrigger(double timeBase, TriggerSetting& setting)
      : qxTrigger(timeBase, setting),
        filter_(timeBase, setting.bandwidth),
        interpolate_(setting.gridModeKind() != GridMode::exact) {}

  void search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
              std::uint64_t timestamp) override;

  // Decides one sample; true when a trigger is accepted (its instant is then
  // lastTriggerTime()).
  bool search(std::uint64_t t, double value);
  void calculateTriggerPoint(std::uint64_t t, double d);

 private:
  // The per-sample part of search: `get(i)` gives sample i.
  template <class Get>
  void searchRecords(std::size_t count, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers, Get&& get);
  // One sample through the whole event loop: filter, display, level finder or decision.
  void searchSample(detail::TriggerSample const& s, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers);
  // Runs the samples from `first` on for as long as each leaves the decision
  // state as it is apart from the previous sample (no crossing, no change of
  // side) and returns the index of the first sample that may change it. Such a
  // sample gets exactly what searchSample would do to it, without a call per
  // sample; only an armed search past its gating takes this path.
  template <class Get>
  std::size_t searchQuiet(std::size_t first, std::size_t count, Get const& get);
  bool pulseWidthFits(std::uint64_t t) const {
    double const width = static_cast<double>(t - edgeTime_) * timeBase_;
    return setting_.pulseMin < width && width <= setting_.pulseMax;
  }
  // The crossing of a qualifying edge: accepted when hold-off allows it.
  bool crossing(std::uint64_t t, double d) {
    if (!isHoldOffFulfilled(t)) {
      ++holdOffSkipped_;
      return false;
    }
    calculateTriggerPoint(t, d);
    return true;
  }

  bool hasPrevious_ = false;
  double previousDiff_ = 0;
  std::uint64_t previousTime_ = 0;
  std::uint64_t edgeTime_ = 0;
  bool armed_ = false;
  bool above_ = false;
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter_;
  bool interpolate_;
};

template <class T>
using qxAnalogTrigger = qxLevelTrigger<T, LevelKind::analog>;
template <class T>
using qxTrackingEdgeTrigger = qxLevelTrigger<T, LevelKind::trackingEdge>;
template <class T>
using qxPulseTrigger = qxLevelTrigger<T, LevelKind::pulse>;
template <class T>
using qxTrackingPulseTrigger = qxLevelTrigger<T, LevelKind::trackingPulse>;

template <class T, LevelKind K>
bool qxLevelTrigger<T, K>::search(std::uint64_t t, double value) {
  if (isInitialGating(t)) {
    return false;
  }
  double d = value - setting_.level;
  if constexpr (tracking) {
    d -= filter_.output();
  }
  // Edge kinds trigger on the crossing of their edge; a positive pulse (edge 1)
  // ends with a falling crossing, a negative one (edge 2) with a rising one.
  constexpr std::int64_t risingBit = pulse ? 2 : 1;
  constexpr std::int64_t fallingBit = pulse ? 1 : 2;
  bool result = false;
  if (d > 0 && !above_) {
    if (hasPrevious_ && previousDiff_ <= 0 && armed_ && (setting_.edge & risingBit) != 0 &&
        (!pulse || pulseWidthFits(t))) {
      result = crossing(t, d);
    }
    if (d >= setting_.hysteresisHigh) {
      armed_ = true;
      above_ = true;
      if constexpr (pulse) edgeTime_ = t;
    }
  } else if (d < 0 && above_) {
    if (hasPrevious_ && previousDiff_ >= 0 && armed_ && (setting_.edge & fallingBit) != 0 &&
        (!pulse || pulseWidthFits(t))) {
      result = crossing(t, d);
    }
    if (d <= setting_.hysteresisLow) {
      armed_ = true;
      above_ = false;
      if constexpr (pulse) edgeTime_ = t;
    }
  } else if (!armed_) {
    if (d <= setting_.hysteresisLow) {
      armed_ = true;
      above_ = false;
    } else if (d >= setting_.hysteresisHigh) {
      armed_ = true;
      above_ = true;
    }
  }
  hasPrevious_ = true;
  previousDiff_ = d;
  previousTime_ = t;
  return result;
}

// The instant is the linear zero crossing of d between the previous and this
// sample. Where time does not advance between them (a repeated timestamp, or a
// scope record whose timestamps start again at 0) there is nothing to
// interpolate across, and the sample's own timestamp is the instant.
//
// The ticks after the previous sample are taken as an unsigned count: a span
// beyond the signed range (a gap of more than 2^63 ticks from a peer's
// timestamps) would not convert.
template <class T, LevelKind K>
void qxLevelTrigger<T, K>::calculateTriggerPoint(std::uint64_t t, double d) {
  std::uint64_t instant = t;
  double const step = d - previousDiff_;
  if (interpolate_ && step != 0 && t > previousTime_) {
    std::uint64_t const ticks = t - previousTime_;
    double const span = static_cast<double>(ticks);
    double const after = std::trunc(span * -previousDiff_ / step);
    if (after >= 0 && after < span) {
      instant = previousTime_ + std::min(ticks, static_cast<std::uint64_t>(after));
    }
  }
  setLastTrigger(instant);
}

template <class T, LevelKind K>
void qxLevelTrigger<T, K>::search(QXEvent const& event, std::deque<TriggerTime>& triggers,
                                  std::uint64_t maxTriggers, std::uint64_t timestamp) {
  using Records = detail::TriggerRecords<T>;
  std::size_t const count = Records::count(event);
  if (count == 0) return;
  // Room for this event's display samples; it grows geometrically, since the
  // collection is handed on only once per buffer period, many events later.
  detail::reserveFor(lowpassOut_, count);
  if constexpr (std::is_same_v<T, CoreDemodSample>) {
    // The common sources read straight from the records, the choice made once
    // per event rather than per sample.
    auto const* records = event.value.demodSample;
    switch (setting_.source) {
      case 0:
        searchRecords(count, triggers, maxTriggers, [records](std::size_t i) {
          return detail::TriggerSample{records[i].timestamp, records[i].x, records[i].trigger};
        });
        return;
      case 1:
        searchRecords(count, triggers, maxTriggers, [records](std::size_t i) {
          return detail::TriggerSample{records[i].timestamp, records[i].y, records[i].trigger};
        });
        return;
      default:
        break;
    }
  }
  searchRecords(count, triggers, maxTriggers,
                [&](std::size_t i) { return Records::analog(event, i, timestamp, *this); });
}

template <class T, LevelKind K>
template <class Get>
void qxLevelTrigger<T, K>::searchRecords(std::size_t count, std::deque<TriggerTime>& triggers,
                                         std::uint64_t maxTriggers, Get&& get) {
  std::size_t i = 0;
  while (i < count) {
    if (armed_ && !gatingActive_ && !setting_.findLevel) {
      i = searchQuiet(i, count, get);
      if (i == count) {
        break;
      }
    }
    searchSample(get(i), triggers, maxTriggers);
    ++i;
  }
}

template <class T, LevelKind K>
void qxLevelTrigger<T, K>::searchSample(detail::TriggerSample const& s, std::deque<TriggerTime>& triggers,
                                        std::uint64_t maxTriggers) {
  if (!filter_.apply(s.value, s.timestamp)) {
    return;
  }
  double const f = filter_.output();
  if (filter_.decimationCounter() == 0) {
    lowpassOut_.emplace_back(s.timestamp, f);
  }
  if (setting_.findLevel) {
    levelFinder(s.timestamp, tracking ? s.value - f : f);
    return;
  }
  if (search(s.timestamp, tracking ? s.value : f) && (setting_.endless || triggers.size() <= maxTriggers)) {
    triggers.push_back({lastTriggerTime_, s.bits});
  }
}

// Armed and past gating, a sample leaves everything but the previous sample as
// it is when d does not cross to the other side of the level: above, d < 0 is
// the only way on (a crossing, maybe a change of side); below, d > 0. A d that
// is not a number compares false and is passed over, as search() does.
template <class T, LevelKind K>
template <class Get>
std::size_t qxLevelTrigger<T, K>::searchQuiet(std::size_t first, std::size_t count, Get const& get) {
  double const level = setting_.level;
  bool const above = above_;
  double previousDiff = previousDiff_;
  std::uint64_t previousTime = previousTime_;
  auto& out = lowpassOut_;
  std::size_t const end =
      filter_.feedWhile(first, count, get, [&](detail::TriggerSample const& s, double f, bool display) {
        double d = (tracking ? s.value : f) - level;
        if constexpr (tracking) {
          d -= f;
        }
        if (above ? d < 0 : d > 0) {
          return false;
        }
        if (display) {
          out.emplace_back(s.timestamp, f);
        }
        previousDiff = d;
        previousTime = s.timestamp;
        return true;
      });
  if (end != first) {
    hasPrevious_ = true;
    previousDiff_ = previousDiff;
    previousTime_ = previousTime;
  }
  return end;
}

// Scope records: no filter; sample j of a record is at j sample intervals from
// the record's start, so the timestamps start again at 0 with every record.
template <>
void qxLevelTrigger<CoreScopeWave, LevelKind::analog>::search(QXEvent const& event,
                                                              std::deque<TriggerTime>& triggers,
                                                              std::uint64_t maxTriggers, std::uint64_t timestamp);

// PWA waves carry no trigger signal.
template <>
inline void qxLevelTrigger<CorePwaWave, LevelKind::analog>::search(QXEvent const&, std::deque<TriggerTime>&,
                                                                   std::uint64_t, std::uint64_t) {}

}  // namespace tolva
