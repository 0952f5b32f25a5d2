#include "modules/triggers/trigger_base.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

namespace {

// A double as an unsigned count, truncated; NaN and values below 1 give 0,
// values beyond the range the largest count.
std::uint64_t truncatedCount(double x) {
  if (!(x >= 1.0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::uint64_t secondsToTicks(double seconds, double timeBase) { return truncatedCount(seconds / timeBase); }

bool FilterWrapper<Filter2ndOrderButterworthLpIIR>::applyFiltered(double x, std::uint64_t t) {
  double const bw = bandwidth_;
  if (bw != activeBandwidth_) {
    sampleCount_ = 0;
    activeBandwidth_ = bw;
  }
  std::uint64_t const spacing = t - lastTimestamp_;
  lastTimestamp_ = t;
  std::uint64_t const change = spacing > sampleSpacing_ ? spacing - sampleSpacing_ : sampleSpacing_ - spacing;
  // Run at a spacing of 0 the filter has no cut-off (see update()): time that advances at all restarts it.
  if (change >= spacingTolerance_ || (sampleSpacing_ == 0 && spacing != 0)) {
    sampleSpacing_ = spacing;
    sampleCount_ = 0;
    return false;
  }
  // A sample that is not finite is skipped, but it keeps its place in the spacing: the one after it follows at
  // the usual step, and the filter runs on.
  if (!std::isfinite(x)) {
    return false;
  }
  if (sampleCount_ == updateAt_) {
    update();
    ++sampleCount_;
    // The whole history starts at this sample, as if the signal had always
    // been there: a constant input then gives a constant output from the first
    // valid sample on, whatever ran through the filter before the restart.
    setHistory(x, x, x, x);
    return false;
  }
  bool const valid = sampleCount_ > settleCount_;
  if (!valid) {
    ++sampleCount_;
  }
  auto& f = filter_;
  double const y = f.b0 * x + f.b1 * f.x1 + f.b2 * f.x2 - f.a1 * f.y1 - f.a2 * f.y2;
  if (!std::isfinite(y)) {
    // Finite samples near the double range overflow the recursion; kept, the infinity would turn every
    // later output into NaN, and the trigger would never fire again. The filter restarts from an empty history
    // and settles once the signal is back in range.
    setHistory(0, 0, 0, 0);
    sampleCount_ = 0;
    return false;
  }
  shift(x, y);
  return valid;
}

void FilterWrapper<Filter2ndOrderButterworthLpIIR>::update() {
  double const bw = bandwidth_;
  if (!(bw > 0)) {
    decimation_ = 1;
    return;
  }
  double w = bw * (2.0 * static_cast<double>(sampleSpacing_)) * timeBase_;
  if (w >= 0.8) {
    TOLVA_LOG(warning) << "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid "
                          "instabilities.Will clamp the value.";
    w = 0.8;
  }
  if (!(w > 0)) {
    // Samples that share one timestamp (or a bandwidth that vanishes at this spacing) give no cut-off. The
    // coefficients stay as they were, but they belong to no cut-off here (all 0 before the first update, an
    // output of 0 whatever comes): no output counts until a spacing change restarts the filter.
    settleCount_ = std::numeric_limits<std::uint64_t>::max();
    decimation_ = 1;
    return;
  }
  settleSamples_ = truncatedCount(1.0 / w);
  constexpr double pi = 3.141592653589793;
  constexpr double sqrt2 = 1.4142135623730951;
  double const k = std::tan(w * pi * 0.5);
  double const c = 2.0 / ((k / pi) * 2.0 * pi);
  double const d = sqrt2 * c + c * c + 1.0;
  auto& f = filter_;
  f.b0 = 1.0 / d;
  f.b1 = 2.0 / d;
  f.b2 = 1.0 / d;
  f.a1 = 2.0 * (1.0 - c * c) / d;
  f.a2 = (c * c - sqrt2 * c + 1.0) / d;
  settleCount_ = std::max(updateAt_, settleSamples_);
  if (settleCount_ < 6) {
    settleCount_ = 5;
  }
  decimation_ = truncatedCount(std::floor(0.25 / w));
  if (decimation_ == 0) {
    decimation_ = 1;
  }
}

qxTrigger::qxTrigger(double timeBase, TriggerSetting& setting) : timeBase_(timeBase), setting_(setting) {}

qxTrigger::~qxTrigger() = default;

void qxTrigger::search(QXEvent const&, std::deque<TriggerTime>&, std::uint64_t, std::uint64_t) {}

bool qxTrigger::foundLevels() {
  if (setting_.findLevel && levelsFound_) {
    levelsFound_ = false;
    levelSamples_ = 0;
    return true;
  }
  return false;
}

void qxTrigger::appendLowpass(QxDataChunk<CoreDouble>& chunk) {
  if (lowpassOut_.empty()) return;
  if (chunk.data.empty()) {
    // A chunk the ring has just recycled takes the collection as it is (a buffer period of samples, as many as
    // a full-rate trigger stream brings), and its room is what the next period's samples are collected in.
    chunk.data.swap(lowpassOut_);
    lowpassOut_.clear();
    return;
  }
  chunk.data.insert(chunk.data.end(), lowpassOut_.begin(), lowpassOut_.end());
  lowpassOut_.clear();
}

bool qxTrigger::isGatingOpen(std::uint64_t t) {
  if (gatingFirst_) {
    gatingFirst_ = false;
    if (setting_.delay < 0) {
      gatingEnd_ = t + secondsToTicks(-setting_.delay, timeBase_);
      return true;
    }
    gatingActive_ = false;
    return false;
  }
  if (static_cast<std::int64_t>(t - gatingEnd_) > 0) {
    gatingActive_ = false;
    return false;
  }
  return true;
}

bool qxTrigger::isHoldOffFulfilled(std::uint64_t t) {
  if (!holdOffActive_) {
    return true;
  }
  if (setting_.holdOffCount > 0 && holdOffSkipped_ < static_cast<std::uint64_t>(setting_.holdOffCount)) {
    return false;
  }
  return t - lastTriggerTime_ > secondsToTicks(setting_.holdOffTime, timeBase_);
}

void qxTrigger::setLastTrigger(std::uint64_t instant) {
  holdOffActive_ = true;
  holdOffSkipped_ = 0;
  lastTriggerTime_ = instant;
}

bool qxTrigger::acceptTrigger(std::uint64_t decisionTime, std::uint64_t instant) {
  if (!isHoldOffFulfilled(decisionTime)) {
    ++holdOffSkipped_;
    return false;
  }
  setLastTrigger(instant);
  return true;
}

void qxTrigger::levelFinder(std::uint64_t t, double value) {
  // Values that are not finite say nothing about the signal's range.
  if (!std::isfinite(value)) {
    return;
  }
  if (levelSamples_ == 0) {
    levelMin_ = levelMax_ = value;
    levelStart_ = t;
    levelWindow_ = secondsToTicks(0.1, timeBase_);
    levelSamples_ = 1;
    return;
  }
  if (value < levelMin_) levelMin_ = value;
  if (value > levelMax_) levelMax_ = value;
  if (t - levelStart_ > levelWindow_) {
    double const f = (setting_.edge == 1 || setting_.edge == 2) ? 0.1 : 0.2;
    // Extremes beyond half the double range overflow their sum or their span: halved and scaled first, they
    // give the same level and a finite band.
    double const span = levelMax_ - levelMin_;
    foundHysteresis_ = std::isfinite(span) ? span * f : levelMax_ * f - levelMin_ * f;
    foundLevel_ = setting_.is(TriggerType::trackingEdge) || setting_.is(TriggerType::trackingPulse)
                      ? 0.0
                      : levelMin_ * 0.5 + levelMax_ * 0.5;
    levelsFound_ = true;
  }
  ++levelSamples_;
}

void qxTrigger::illegalSource(char const* message) { BOOST_THROW_EXCEPTION(QXAPIException(message)); }

}  // namespace tolva
