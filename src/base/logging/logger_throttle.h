#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "base/logging/severity.h"

namespace tolva::logging::detail {

// One remembered text, identified by its hash alone.
struct TrackedMessage {
  TrackedMessage(std::string const& text, std::chrono::seconds period);

  std::size_t hash;
  std::chrono::seconds period;
  std::chrono::steady_clock::time_point time;

  bool operator<(TrackedMessage const& other) const noexcept { return hash < other.hash; }
};

// Remembers which texts were logged recently, process-wide.
class MessageTracker {
 public:
  // True when the text may be logged now (it was not logged within the period);
  // a fresh text is recorded and starts a new period.
  bool isFresh(std::string const& text, std::chrono::seconds period);
  // The decision itself, for a message stamped by the caller: drops stale
  // entries and records the message when it is fresh.
  bool isFresh(TrackedMessage const& message);
  void cleanupStale(std::chrono::steady_clock::time_point now);
  void clear();

 private:
  void removeStale(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::set<TrackedMessage> messages_;
};

class MessageTrackerSingleton {
 public:
  static void initialize();
  static MessageTracker* getInstance();

 private:
  static std::once_flag initialized_;
  static std::unique_ptr<MessageTracker>& messageTracker_;
};

class LoggerThrottle {
 public:
  explicit LoggerThrottle(std::chrono::seconds period) : period_(period) {}
  bool let(std::string const& text) const;
  // Forgets the texts of every throttle in the process.
  static void clear();

 private:
  std::chrono::seconds period_;
};

// A record whose text is written only if the same text was not written within
// the period. The text is collected even while logging is disabled, so a
// throttled text opens its period either way.
class ThrottledLogRecord {
 public:
  ThrottledLogRecord(Severity severity, std::chrono::seconds period) : severity_(severity), throttle_(period) {}
  ~ThrottledLogRecord();

  ThrottledLogRecord(ThrottledLogRecord const&) = delete;
  ThrottledLogRecord& operator=(ThrottledLogRecord const&) = delete;

  template <class T>
  ThrottledLogRecord& operator<<(T const& value) {
    text_ << value;
    return *this;
  }

 private:
  Severity severity_;
  std::ostringstream text_;
  LoggerThrottle throttle_;
};

}  // namespace tolva::logging::detail
