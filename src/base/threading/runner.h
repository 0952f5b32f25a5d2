#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolva::threading {

class ExceptionHandler;
class Runnable;

namespace detail {

// Owns the thread of one runnable. Made on the runnable's first start and reused
// by later starts; ancestors know it weakly so that they can join it on stop.
class Runner {
 public:
  Runner(std::weak_ptr<Runnable> owner, std::string name, std::chrono::milliseconds joinTimeout,
         ExceptionHandler& handler);
  ~Runner();

  Runner(Runner const&) = delete;
  Runner& operator=(Runner const&) = delete;

  // Starts a new thread unless the previous loop is still running.
  void start();
  // Asks the loop to end and joins the thread (JoinTimeoutException on time-out).
  void stop();
  void requestStop();
  // Waits for the loop to return, at most the join time-out, and joins the
  // thread. Does nothing on the runner's own thread.
  void joinThread();
  // Joins a thread whose loop has already returned; never waits for a loop.
  void joinThreadAfterLoopReturn();
  // Waits until the loop has returned or `deadline` has passed, and tells
  // which; joins nothing. True at once on the runner's own thread.
  bool awaitLoopReturn(std::chrono::steady_clock::time_point deadline) const;

  bool isRunning() const;
  bool isStopRequested() const { return stopRequested_.load(); }
  bool hasThrown() const { return hasThrown_.load(); }
  bool isThisThreadRunnersThread() const;

 private:
  void loop();
  void waitLoopReturn(std::shared_future<void> loopReturned) const;
  // Joins the thread of the given start if no later start replaced it.
  void joinStarted(std::uint64_t start);

  std::weak_ptr<Runnable> owner_;
  std::string name_;
  std::chrono::milliseconds joinTimeout_;
  ExceptionHandler& handler_;
  // Guards the thread object, the loop's future and the start count. Held
  // only for short steps: never while waiting for a loop, so a join never
  // blocks a status query, and a restart never overlaps a join of the thread
  // it replaces.
  mutable std::mutex mutex_;
  std::thread thread_;
  std::shared_future<void> loopReturned_;
  std::uint64_t starts_ = 0;
  std::atomic<std::thread::native_handle_type> threadId_{0};
  std::atomic<bool> hasThrown_{false};
  std::atomic<bool> stopRequested_{false};
};

}  // namespace detail
}  // namespace tolva::threading
