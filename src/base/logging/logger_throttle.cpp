/*
 * Suppresses repeats of a log text within a period. ThrottledLogRecord collects its text and, on
 * destruction, asks LoggerThrottle, which consults the one MessageTracker shared by the process.
 * As memory is shared and keyed by the text's hash alone, the same text from two places, or at two
 * severities, counts as one message.
 */
#include "base/logging/logger_throttle.h"

#include <functional>

#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva::logging::detail {

std::once_flag MessageTrackerSingleton::initialized_;
std::unique_ptr<MessageTracker>& MessageTrackerSingleton::messageTracker_ =
    neverDestroyed<std::unique_ptr<MessageTracker>>();

TrackedMessage::TrackedMessage(std::string const& text, std::chrono::seconds period)
    : hash(std::hash<std::string>{}(text)), period(period), time(std::chrono::steady_clock::now()) {}

bool MessageTracker::isFresh(std::string const& text, std::chrono::seconds period) {
  TrackedMessage const message(text, period);
  std::lock_guard lock(mutex_);
  return isFresh(message);
}

// Takes no lock itself; the text overload holds mutex_ across lookup and insertion, so two threads
// cannot both find a text fresh. With a 10 s period, a text written at 0 s is refused at 7 s and
// at exactly 10 s, and passes at 11 s: refusals do not extend the period.
bool MessageTracker::isFresh(TrackedMessage const& message) {
  auto const now = message.time;
  auto const found = messages_.find(message);
  bool const fresh = found == messages_.end() || message.period < now - found->time;
  // Must follow the decision, as it may erase the entry `found` points to, and precede the
  // insertion, as a set refuses an element equal to one it holds.
  removeStale(now);
  if (fresh) {
    messages_.insert(message);
  }
  return fresh;
}

void MessageTracker::removeStale(std::chrono::steady_clock::time_point now) {
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (it->period < now - it->time) {
      it = messages_.erase(it);
    } else {
      ++it;
    }
  }
}

void MessageTracker::cleanupStale(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  removeStale(now);
}

void MessageTracker::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void MessageTrackerSingleton::initialize() { messageTracker_ = std::make_unique<MessageTracker>(); }

MessageTracker* MessageTrackerSingleton::getInstance() {
  // If creating the tracker throws, the flag stays unset and the next call tries again.
  std::call_once(initialized_, &MessageTrackerSingleton::initialize);
  return messageTracker_.get();
}

bool LoggerThrottle::let(std::string const& text) const {
  return MessageTrackerSingleton::getInstance()->isFresh(text, period_);
}

void LoggerThrottle::clear() { MessageTrackerSingleton::getInstance()->clear(); }

ThrottledLogRecord::~ThrottledLogRecord() {
  try {
    auto const text = text_.str();
    if (throttle_.let(text)) {
      LogRecord(severity_) << text;
    }
  } catch (...) {
    // Never let a log line escape a destructor.
  }
}

}  // namespace tolva::logging::detail
