#include "base/errors/client_exceptions.h"
#include "base/threading/call_interruption.h"
#include "binmsg/api_deserializer.h"
#include "binmsg/binmsg_connection.h"
#include "connection/blocking_execution_flow.h"
#include "protocol/capnp_event_assembler.h"

namespace tolva {

namespace {
constexpr std::uint16_t valueMessage = 15;
constexpr std::uint16_t scopeFrames = QXVT_SCOPE_WAVE;
}  // namespace

void BinmsgConnection::poll(QXEvent& event, std::chrono::milliseconds timeout) {
  BlockingExecutionFlow const flow;
  pollWithYield(event, timeout, flow);
}

bool BinmsgConnection::pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) {
  UseGuard guard(*this);
  checkConnected();
  event.valueType = 0;
  event.count = 0;
  std::optional<IntervalTimer> timer;
  TimeTracker::TimePoint deadline{};
  while (true) {
    timeTracker_->updateTime();
    pollWatchdog_.restart();
    if (populateFromSequences(event)) {
      return true;
    }
    pollSocket();
    // What this pass decoded goes out at once, not after the next wait.
    if (populateFromSequences(event)) {
      return true;
    }
    for (auto& [path, tracker] : scopeTrackers_) {
      if (tracker->hasTimeoutExpired(event)) {
        return true;
      }
    }
    // A wake ends the poll once it has taken what had arrived.
    if (pollWakeRequested_.exchange(false, std::memory_order_acq_rel)) {
      return false;
    }
    // So may the caller, leaving what arrived for the next poll.
    threading::interruptionPoint();
    if (!timer) {
      // The first pass reads what has arrived without waiting: a time-out of
      // 0 ends after it.
      timer = timeTracker_->startIntervalTimer(timeout, 0);
      deadline = timeTracker_->lastUpdateTime() + timeout;
    } else if (timer->expired()) {
      return false;
    } else if (flow.mayBlockThread()) {
      // Wakes as soon as bytes arrive, not on a fixed pace.
      waitOnSocket(deadline - timeTracker_->updateTime());
    } else {
      flow.suspendFor(std::chrono::milliseconds(1));
    }
  }
}

bool BinmsgConnection::populateFromSequences(QXEvent& event) {
  pollIndex_.adjust(messages_);
  while (pollIndex_ < messages_.size()) {
    auto& message = messages_[pollIndex_()];
    ++pollIndex_;
    if (!isReadyForUse(message)) {
      continue;
    }
    if (toNumber(message.type()) != valueMessage || message.reference() != 0) {
      message.markReleased();
      continue;
    }
    Cursor cursor = message.start();
    Cursor const end = message.end();
    std::uint16_t valueType = 0;
    std::uint32_t count = 0;
    std::string_view path;
    try {
      valueType = getValueType(cursor, end);
      count = getCount(cursor, end);
      path = getPathView(cursor, end);
    } catch (...) {
      // Reported once: the broken message does not block the queue.
      message.markReleased();
      throw;
    }
    if (valueType == scopeFrames) {
      if (path.size() >= sizeof(event.path)) {
        // No event can name this path; the frames cannot be delivered.
        message.markReleased();
        detail::checkEventPathLength(path);
      }
      auto found = scopeTrackers_.find(path);
      if (found == scopeTrackers_.end()) {
        found = scopeTrackers_.emplace(std::string(path), nullptr).first;
      }
      auto& tracker = found->second;
      if (!tracker) {
        tracker = std::make_unique<ScopeFramesTracker>(messages_, timeTracker_, std::string(path), apiLevel_);
      }
      if (tracker->process(event, pollIndex_)) {
        return true;
      }
      continue;
    }
    message.markReleased();
    event.valueType = valueType;
    event.count = count;
    detail::checkEventPathLength(path);
    detail::setEventPath(path, event);
    setEventData(cursor, end, event);
    return true;
  }
  return false;
}

}  // namespace tolva
