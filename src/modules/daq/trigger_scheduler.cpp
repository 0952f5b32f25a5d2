#include "modules/daq/trigger_scheduler.h"

#include <algorithm>
#include <limits>

namespace tolva::detail {

void TriggerScheduler::startContinuous(std::uint64_t anchor, std::uint64_t step) {
  continuousNext_ = anchor;
  continuousStep_ = step;
  continuousValid_ = true;
}

ScheduleLoss TriggerScheduler::scheduleContinuous(std::uint64_t newest, std::uint64_t limit,
                                                  std::deque<TriggerTime>& triggers) {
  ScheduleLoss loss;
  if (!continuousValid_ || continuousStep_ == 0) return loss;
  bool skipped = false;
  if (continuousNext_ < newest) {
    // Frames older than the queue can hold would be dropped at once: the schedule skips them.
    auto const due = (newest - continuousNext_ - 1) / continuousStep_;
    if (due > limit) {
      continuousNext_ += (due - limit) * continuousStep_;
      loss.frames += due - limit;
      skipped = true;
    }
  }
  bool dropped = false;
  while (continuousNext_ < newest && newest - continuousNext_ > continuousStep_) {
    while (triggers.size() > limit) {
      triggers.pop_front();
      ++loss.frames;
      dropped = true;
    }
    continuousNext_ += continuousStep_;
    triggers.push_back(TriggerTime{continuousNext_, 0});
    // The first frame after those skipped follows the gap, unless frames dropped later lie after it.
    if (std::exchange(skipped, false)) loss.nextFrame = continuousNext_;
  }
  if (dropped && !triggers.empty()) loss.nextFrame = triggers.front().timestamp;
  return loss;
}

void TriggerScheduler::resetStreams() {
  idle_.clear();
  heldPeriods_ = 0;
}

CutDecision TriggerScheduler::decide(std::deque<TriggerTime> const& triggers, FrameShape const& frame,
                                     std::uint64_t boundary, std::span<StreamReach const> streams) {
  constexpr auto kEndless = std::numeric_limits<__int128>::max();
  auto const frameStartOf = [&](TriggerTime const& trigger) {
    return static_cast<__int128>(trigger.timestamp) + frame.delay;
  };
  auto const frameEndOf = [&](TriggerTime const& trigger) {
    return frameStartOf(trigger) + static_cast<__int128>(frame.length);
  };
  // A frame is due once it starts in the oldest buffer, which the ring's turn at the end of this period lets
  // go of. A boundary of 1 is the ring's initial value: no buffer period that old has recorded anything yet,
  // and a frame that would start before tick 0 (a device clock just started) waits for a recorded boundary
  // like any other.
  auto const due = [&](TriggerTime const& trigger) {
    return boundary > 1 &&
           std::max<__int128>(frameStartOf(trigger) - frame.tolerance / 2, 0) <= static_cast<__int128>(boundary);
  };
  bool const oldestDue = !triggers.empty() && due(triggers.front());
  __int128 const oldestEnd = oldestDue ? frameEndOf(triggers.front()) : -1;
  if (idle_.size() < streams.size()) idle_.resize(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].spacing != 0) idle_[i].spacing = streams[i].spacing;
  }
  // How far each stream has come: up to its newest sample and, as its next one is not due before, a sample
  // spacing beyond; nothing before its first sample. A stream whose spacing is not known yet (it has shown
  // one sample) has come to that sample: its next may be due at any time after it.
  auto const reachOf = [&](std::size_t i) {
    if (!streams[i].started) return __int128{0};
    return static_cast<__int128>(streams[i].newest) + spacing(i);
  };
  // A stream that holds the oldest due row back and delivered nothing in a period in which another one did is
  // idle for that period; a period in which none delivered (the module or the server held up) tells nothing.
  // Its next sample ends the count. With a lag bound, one that has not delivered yet is not idle: it lags from
  // the first due row it holds back.
  auto const moved = [&](std::size_t i) { return streams[i].started && streams[i].newest != idle_[i].newest; };
  bool anyMoved = false;
  for (std::size_t i = 0; i < streams.size(); ++i) anyMoved = anyMoved || moved(i);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    bool const waitsToStart = !streams[i].started && lagBound_ != 0;
    if (streams[i].started) {
      idle_[i].heldFrom = -1;
    } else if (waitsToStart && oldestDue && idle_[i].heldFrom < 0) {
      idle_[i].heldFrom = frameStartOf(triggers.front());
    }
    if (moved(i)) {
      idle_[i].newest = streams[i].newest;
      idle_[i].idle = 0;
    } else if (anyMoved && !waitsToStart && reachOf(i) < oldestEnd && idle_[i].idle < idlePeriods) {
      ++idle_[i].idle;
    }
  }
  // How far each stream that delivers lags the one furthest ahead (one that reaches everything lags none).
  auto const timed = [&](std::size_t i) {
    return streams[i].started && streams[i].newest != kReachesEverything.newest;
  };
  __int128 lead = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (timed(i)) lead = std::max(lead, reachOf(i));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    __int128 behind = 0;
    if (timed(i)) {
      behind = lead - reachOf(i);
    } else if (!streams[i].started && idle_[i].heldFrom >= 0) {
      behind = lead - idle_[i].heldFrom;
    }
    idle_[i].pastBound = lagBound_ != 0 && behind > static_cast<__int128>(lagBound_);
  }
  // How far the streams that still deliver within the bound have come, and how far every stream that delivered
  // at all has.
  __int128 reach = kEndless;
  __int128 reachOfAll = kEndless;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!stopped(i) && !idle_[i].pastBound) reach = std::min(reach, reachOf(i));
    if (streams[i].started) reachOfAll = std::min(reachOfAll, reachOf(i));
  }

  CutDecision decision;
  for (auto const& trigger : triggers) {
    if (!due(trigger)) break;
    auto const frameEnd = frameEndOf(trigger);
    if (frameEnd > reach) {
      if (heldPeriods_ < mostHeldPeriods) {
        decision.holdRing = true;
        break;
      }
      decision.shortRows = true;
    } else if (frameEnd > reachOfAll) {
      decision.shortRows = true;
    }
    ++decision.ready;
  }
  // With a lag bound, that bounds the wait while streams deliver; a wait in which none delivers (the server held
  // up), and every wait without a bound, is bounded by its periods.
  bool const counted = !anyMoved || lagBound_ == 0;
  heldPeriods_ = decision.holdRing ? heldPeriods_ + (counted ? 1 : 0) : 0;
  return decision;
}

}  // namespace tolva::detail
