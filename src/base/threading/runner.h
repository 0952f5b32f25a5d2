#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

  bool isRunning() const;
  bool isStopRequested() const { return stopRequested_.load(); }
  bool hasThrown() const { return hasThrown_.load(); }
  bool isThisThreadRunnersThread() const;

 private:
  void loop();
  void waitLoopReturn(std::shared_future<void> loopReturned) const;

  std::weak_ptr<Runnable> owner_;
  std::string name_;
  std::chrono::milliseconds joinTimeout_;
  ExceptionHandler& handler_;
  std::thread thread_;
  std::mutex joinMutex_;
  std::atomic<std::thread::native_handle_type> threadId_{0};
  std::shared_future<void> loopReturned_;
  mutable std::shared_mutex startLock_;
  std::atomic<bool> hasThrown_{false};
  std::atomic<bool> stopRequested_{false};
};

}  // namespace detail
}  // namespace tolva::threading
