#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/exception_handler.h"
#include "base/threading/join_timeout_exception.h"

namespace tolva::threading {

namespace detail {
class Runner;
}

// Base of every long-lived worker thread. A subclass overrides pre(), run() and
// post(); the base runs pre() once, run() over and over until a stop is asked
// for, then post(). Exceptions never leave the thread: they go to the handler
// given at construction, which must outlive the runnable. Children start and
// stop with their parent. A runnable must be owned by a std::shared_ptr before
// it is started or given children.
class Runnable : public std::enable_shared_from_this<Runnable> {
 public:
  enum class Priority : std::int32_t {
    low = 0,
    normal = 1,
    realTime = 2,
  };

  using ChildMap = std::map<Runnable const*, std::shared_ptr<Runnable>>;

  Runnable(std::string name, ExceptionHandler& handler, std::chrono::milliseconds joinTimeout);
  virtual ~Runnable();

  Runnable(Runnable const&) = delete;
  Runnable& operator=(Runnable const&) = delete;

  // Starts the thread (and the children). Does nothing while a stop is pending
  // or under way, or while the previous loop has not returned.
  virtual void start();
  // Asks the loop and the children to end without waiting for them; forgets
  // the children. Never blocks.
  virtual void requestStop();
  // Ends the loop and the children and joins their threads. Gathers the texts of
  // every join that timed out into one JoinTimeoutException, after doing all of
  // its steps. A stop called while another is under way waits for that one's
  // end and reports its outcome; called from the runnable's own thread then, it
  // returns at once (the other stop is waiting for that thread).
  virtual void stop();
  // Ends this runnable's loop after the current hook; children go on.
  void requestLoopStop();
  // Waits until `deadline` at most for the loops of this runnable and of the
  // descendants it has started to return; true when they all have, after which
  // a stop waits for none of them. Joins nothing: for an owner that gives up
  // a thread that does not end in time rather than wait for its join time-out.
  bool awaitLoopsReturn(std::chrono::steady_clock::time_point deadline) const;

  // A child offered while a stop is requested or under way is not added.
  void addStartChild(std::shared_ptr<Runnable> child);
  void addChild(std::shared_ptr<Runnable> const& child);
  void removeChild(Runnable& child);
  void setParent(std::weak_ptr<Runnable>&& parent);
  void setThisAsParentOf(Runnable& child);
  ChildMap children() const;
  std::size_t numChildren() const;

  virtual bool hasThrown() const;
  virtual bool isStopRequested() const;
  virtual bool isRunning() const;

  std::string const& name() const { return name_; }
  Runnable const* id() const { return this; }
  static Runnable& dereference(ChildMap::value_type const& entry) { return *entry.second; }

  void print(std::ostream& out) const;
  void printChildren(std::ostream& out) const;

  // Changes the scheduling of the runnable's own thread; call it from a hook.
  // Failures are logged.
  void setPriority(Priority priority);
  // Changes the scheduling of the calling thread; throws tolva::Exception with
  // the system's text on failure. Values above 2 change nothing.
  static void setPriorityOfCurrentThread(Priority priority);

 protected:
  virtual void pre() {}
  virtual void run() {}
  virtual void post() {}
  // Called on the thread with a tolva::Exception that escaped a hook. The base
  // rethrows it, an I/O failure as a device failure. Returning normally ends the
  // loop quietly.
  virtual void translateRethrow(std::exception_ptr const& exception);
  // Called on the thread with whatever ended the loop on an exception, before
  // the runnable asks for its stop and hands the exception to the handler.
  // Anything it throws is dropped.
  virtual void onThreadFailure(std::exception_ptr const& exception) {}
  // The failure is reported in two steps: recordFailure() for its effects on
  // what callers read, then the hand-over of the exception to the handler, both
  // while the lock returned here is held. A runnable whose readers take the same
  // lock has them see both steps or neither: the effects never without the
  // exception to be found, nor the exception without its effects. The default
  // locks nothing.
  virtual std::unique_lock<std::mutex> lockFailureReport() { return {}; }
  // Called on the thread, after the stop was asked for and just before the
  // handler gets the exception. Anything it throws is dropped.
  virtual void recordFailure(std::exception_ptr const& exception) {}
  virtual void doPrint(std::ostream& out) const;

 private:
  friend class detail::Runner;

  // Where the runnable stands between its starts and stops. Starts and new
  // children are accepted only while open. A requested stop blocks them until a
  // stop has completed; while a stop runs, further stops wait for its end and
  // share its outcome.
  enum class Phase { open, stopRequested, stopping };

  void addChildImpl(std::shared_ptr<Runnable> const& child, bool startIt);
  void trackRunner(std::weak_ptr<detail::Runner> runner);
  // The work of one stop; returns the texts of the joins that timed out.
  std::string stopOnce(std::shared_ptr<detail::Runner> const& runner, ChildMap const& children);
  void stopChildren(ChildMap const& children);
  void affirmStops();
  void removeStopped();
  // Ends one start or one child addition: a stop waits for all of them.
  void leaveBusy();
  std::shared_ptr<Runnable> lockParent() const;
  std::shared_ptr<detail::Runner> currentRunner() const;
  std::string const& displayName() const;

  std::string const name_;
  ExceptionHandler& handler_;
  std::chrono::milliseconds const joinTimeout_;
  // One lock over all of the state below. It is held for short steps only and
  // never while another runnable is called or a thread is waited for, so the
  // locks of a parent and its children are never nested and never taken in
  // opposite orders.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::open;
  // Starts and child additions under way. A stop lets them finish before it
  // looks at the children, so that none is started behind its back.
  int busy_ = 0;
  // Completed stops, and the outcome of the last one, for stops that waited.
  std::uint64_t stopsDone_ = 0;
  std::string lastStopErrors_;
  std::exception_ptr lastStopFailure_;
  bool lastStopOnOwnThread_ = false;
  std::shared_ptr<detail::Runner> runner_;
  ChildMap children_;
  std::weak_ptr<Runnable> parent_;
  std::vector<std::weak_ptr<detail::Runner>> trackedRunners_;
};

}  // namespace tolva::threading
