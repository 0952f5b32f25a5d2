#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "modules/triggers/trigger_base.h"

namespace tolva::detail {

// How far one recorded stream has delivered, as the module saw it this buffer period.
struct StreamReach {
  // The newest sample's timestamp and the stream's sample spacing (ticks).
  std::uint64_t newest = 0;
  std::uint64_t spacing = 0;
  // Not a sample yet: the stream has been subscribed but has not delivered.
  bool started = true;
};

// A stream that holds no row back: a node without timestamps, or one that does not move the device time.
inline constexpr StreamReach kReachesEverything{~std::uint64_t{0}, 0, true};

// What the trigger handling may do this buffer period.
struct CutDecision {
  // The oldest triggers whose rows may be cut now.
  std::uint64_t ready = 0;
  // A due row waits for a stream: the recording ring keeps its oldest buffer this period.
  bool holdRing = false;
  // The rows cut include some that a stream which stopped delivering never reached.
  bool shortRows = false;
};

// The rows of one trigger in device ticks: where they start relative to the trigger and how long they are.
struct FrameShape {
  std::int64_t delay = 0;
  std::uint64_t length = 0;
  // Frames that start up to half of it past the oldest buffer's end are due with it.
  std::int64_t tolerance = 0;
};

// The frames a continuous schedule left out: how many, and the time of the frame queued after them.
struct ScheduleLoss {
  std::uint64_t frames = 0;
  std::uint64_t nextFrame = 0;
};

// When the data acquisition module cuts its rows: the continuous schedule of frames, and which of the pending
// triggers are ready given how far each recorded stream has delivered. A row is cut once every stream that
// delivers has delivered past its end; a due row that waits keeps the recording ring from letting go of its
// data. A stream that holds a due row back and delivers nothing for `idlePeriods` buffer periods in which
// others did, or one that lags the stream furthest ahead by more than the lag bound, no longer holds rows back
// (until it delivers again, or comes within the bound): those rows are cut short and said to be. With a lag
// bound, a stream that has not delivered yet lags from the start of the first due row it holds back: it holds
// rows back until the stream furthest ahead is the bound past that start (it may come late, not stopped);
// without one, it counts as stopped as an idle stream does. A wait of
// `mostHeldPeriods` periods (with a lag bound, of periods in which no stream delivered) ends so too. No clock is
// read here: the module calls once per buffer period.
class TriggerScheduler {
 public:
  static constexpr std::uint32_t idlePeriods = 5;
  static constexpr std::uint32_t mostHeldPeriods = 50;

  // ---- the continuous schedule (frames one step apart, the first a step after the anchor)
  void restartContinuous() { continuousValid_ = false; }
  bool continuousStarted() const { return continuousValid_; }
  void startContinuous(std::uint64_t anchor, std::uint64_t step);
  // Appends the frames due by `newest` (the newest sample time), keeping at most `limit` triggers queued:
  // frames older than the queue holds are skipped.
  ScheduleLoss scheduleContinuous(std::uint64_t newest, std::uint64_t limit, std::deque<TriggerTime>& triggers);
  std::uint64_t continuousStep() const { return continuousStep_; }
  std::uint64_t continuousNext() const { return continuousNext_; }

  // ---- readiness
  // Forgets what the streams delivered (a new acquisition).
  void resetStreams();
  // How far (ticks) a stream may lag the one furthest ahead and still hold rows back; 0 (the initial value):
  // without bound.
  void boundLag(std::uint64_t ticks) { lagBound_ = ticks; }
  // Whether stream i lagged past the bound at the last decide.
  bool pastLagBound(std::size_t i) const { return i < idle_.size() && idle_[i].pastBound; }
  // Which of the oldest `triggers` may be cut now. `streams` is the reach of every recorded stream that moves
  // the device time, in a fixed order from period to period (a new stream appended); `boundary` the end of
  // the oldest buffer, which the ring lets go of at the end of this period unless told to hold it (1: the ring
  // has not turned yet).
  CutDecision decide(std::deque<TriggerTime> const& triggers, FrameShape const& frame, std::uint64_t boundary,
                     std::span<StreamReach const> streams);
  // Whether stream i counts as stopped (the last decide).
  bool stopped(std::size_t i) const { return i < idle_.size() && idle_[i].idle >= idlePeriods; }
  // The sample spacing of stream i: the last it was given other than 0 (a ring's new buffer, which holds no
  // samples yet, has none); 0 while the stream has shown no spacing (a first sample only).
  std::uint64_t spacing(std::size_t i) const { return i < idle_.size() ? idle_[i].spacing : 0; }

 private:
  struct Idle {
    std::uint64_t newest = 0;
    std::uint32_t idle = 0;
    std::uint64_t spacing = 0;
    bool pastBound = false;
    // Not delivered yet: the start of the first due row it held back (-1: none yet), which it has not reached.
    __int128 heldFrom = -1;
  };
  bool continuousValid_ = false;
  std::uint64_t continuousNext_ = 0;
  std::uint64_t continuousStep_ = 0;
  std::vector<Idle> idle_;
  std::uint32_t heldPeriods_ = 0;
  std::uint64_t lagBound_ = 0;
};

}  // namespace tolva::detail
