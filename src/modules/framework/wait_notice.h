#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolva::detail {

// Tells what a module thread waits for without end, once per wait, as a warning in the log, and keeps the
// text until the wait ends. A module that has nothing to measure says so at once; one whose source sends
// nothing says so once the wait has lasted the time-out. Either goes on waiting: the user may still enable
// the source or subscribe. The module thread alone calls the changing operations; `text` may be read from
// any thread.
class WaitNotice {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit WaitNotice(std::string moduleName);

  // This pass has nothing to measure: `reason` (a whole sentence) is said at once, and again only after the
  // wait ended or the reason changed.
  void nothingToMeasure(std::string const& reason);
  // This pass waits for data of `source` (for example "its trigger source /dev1234/demods/1/sample.x"). Said
  // once the same wait has lasted the time-out.
  void waitingFor(std::string const& source);
  // What was waited for came, or the module stopped waiting.
  void clear();

  // The notice of the present wait, empty when none was given.
  std::string text() const;

  // How long a source may send nothing before the wait is told; 5 s. Set, like the clock, before the module
  // thread uses the notice.
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The clock of the waits (the steady clock by default).
  void setClock(Clock clock) { now_ = std::move(clock); }

 private:
  void say(std::string const& text);

  std::string moduleName_;
  std::chrono::milliseconds timeout_{5000};
  Clock now_;
  // What the present wait is for, and since when; the module thread's alone.
  std::string waitedFor_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  bool said_ = false;
  mutable std::mutex mutex_;
  std::string text_;
};

// "its subscribed signal P" or, for more than one, "its subscribed signals P, Q": the source a notice names.
std::string subscribedSignals(std::vector<std::string> const& paths);

// Tells the subscribed signals of a measurement that sent nothing while its other subscribed signals sent:
// what the module records then holds none of them. Told once the time-out has passed since the measurement
// started or its subscriptions changed, or at once when the measurement completed without them; the text is
// kept until each of them has sent (or the next start). A measurement that received nothing at all is the
// wait notice's to tell while it runs. The module thread alone calls the changing operations; `text` may be read from
// any thread.
class SilentSignals {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SilentSignals(std::string moduleName);

  // The measurement starts, or its subscriptions changed: every subscribed signal is waited for from `now`.
  void restart(TimePoint now);
  // Data of `path` (lower case) came.
  void heard(std::string const& path) {
    if (!allHeard_) heard_.insert(path);
  }
  // Whether every signal subscribed at the last check had sent: nothing is left to tell until a restart.
  bool allHeard() const { return allHeard_; }
  // Tells the signals of `subscribed` (lower-case paths, sorted) that have not sent, as described above.
  void check(std::vector<std::string> const& subscribed, bool completed, TimePoint now,
             std::chrono::milliseconds timeout);
  void clear() { notice_.clear(); }

  std::string text() const { return notice_.text(); }

 private:
  std::string moduleName_;
  WaitNotice notice_;
  std::set<std::string> heard_;
  bool allHeard_ = false;
  TimePoint since_{};
};

}  // namespace tolva::detail
