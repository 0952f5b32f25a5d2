#include "base/threading/runner.h"

#include <pthread.h>

#include <locale>
#include <sstream>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/logger.h"
#include "base/threading/exception_handler.h"
#include "base/threading/join_timeout_exception.h"
#include "base/threading/runnable.h"

namespace tolva::threading::detail {
namespace {

// The kernel keeps at most 15 bytes of a thread's name.
constexpr std::size_t maxOsThreadNameLength = 15;

std::string makeRunnerId(std::string const& name, std::thread::native_handle_type id) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  if (!name.empty()) {
    out << "runner " << name << " with ";
  }
  out << "thread id " << id;
  return out.str();
}

void tryDetach(std::thread& thread) noexcept {
  try {
    if (thread.joinable()) {
      thread.detach();
    }
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "Runner::tryDetach()");
  }
}

std::shared_future<void> readyFuture() {
  std::promise<void> promise;
  promise.set_value();
  return promise.get_future().share();
}

}  // namespace

Runner::Runner(std::weak_ptr<Runnable> owner, std::string name, std::chrono::milliseconds joinTimeout,
               ExceptionHandler& handler)
    : owner_(std::move(owner)),
      name_(std::move(name)),
      joinTimeout_(joinTimeout),
      handler_(handler),
      loopReturned_(readyFuture()) {}

Runner::~Runner() {
  stopRequested_.exchange(true);
  try {
    joinThread();
  } catch (...) {
    // The loop is stuck; the thread is let go rather than taking the process down.
  }
  // On the runner's own thread (its runnable was released by its loop) there is
  // nothing to wait for: the loop is returning.
  tryDetach(thread_);
}

void Runner::start() {
  std::lock_guard lock(mutex_);
  if (loopReturned_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  stopRequested_.exchange(false);
  // The previous loop has returned: its thread is ending or has ended.
  if (thread_.joinable()) {
    thread_.join();
  }
  std::packaged_task<void()> task([this] { loop(); });
  loopReturned_ = task.get_future().share();
  thread_ = std::thread(std::move(task));
  ++starts_;
  threadId_.exchange(thread_.native_handle());
}

void Runner::stop() {
  stopRequested_.exchange(true);
  joinThread();
}

void Runner::requestStop() { stopRequested_.exchange(true); }

void Runner::joinThread() {
  if (isThisThreadRunnersThread()) {
    return;
  }
  std::shared_future<void> loopReturned;
  std::uint64_t start = 0;
  {
    std::lock_guard lock(mutex_);
    loopReturned = loopReturned_;
    start = starts_;
  }
  waitLoopReturn(loopReturned);
  joinStarted(start);
}

void Runner::joinThreadAfterLoopReturn() {
  if (isThisThreadRunnersThread()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (loopReturned_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && thread_.joinable()) {
    thread_.join();
  }
}

bool Runner::awaitLoopReturn(std::chrono::steady_clock::time_point deadline) const {
  if (isThisThreadRunnersThread()) {
    return true;
  }
  std::shared_future<void> loopReturned;
  {
    std::lock_guard lock(mutex_);
    loopReturned = loopReturned_;
  }
  return loopReturned.wait_until(deadline) == std::future_status::ready;
}

void Runner::joinStarted(std::uint64_t start) {
  std::lock_guard lock(mutex_);
  // A later start has joined this thread already and runs a new one.
  if (start == starts_ && thread_.joinable()) {
    thread_.join();
  }
}

bool Runner::isRunning() const {
  std::lock_guard lock(mutex_);
  return loopReturned_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool Runner::isThisThreadRunnersThread() const { return threadId_.load() == pthread_self(); }

void Runner::waitLoopReturn(std::shared_future<void> loopReturned) const {
  if (loopReturned.wait_for(joinTimeout_) != std::future_status::ready) {
    BOOST_THROW_EXCEPTION(
        JoinTimeoutException("Joining loop thread timed out for " + makeRunnerId(name_, threadId_.load()) + "."));
  }
}

void Runner::loop() {
  try {
    logging::setThreadName(name_);
    pthread_setname_np(pthread_self(), name_.substr(0, maxOsThreadNameLength).c_str());
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "Runner::setThreadName()");
  }

  auto owner = owner_.lock();
  if (!owner) {
    return;
  }
  threadId_.exchange(pthread_self());

  try {
    try {
      owner->pre();
      while (!stopRequested_.load()) {
        owner->run();
        // Nobody else holds the runnable any more: finish instead of running for nobody.
        if (owner.use_count() == 1) {
          stopRequested_.exchange(true);
        }
      }
      owner->post();
    } catch (Exception const&) {
      owner->translateRethrow(std::current_exception());
    }
  } catch (...) {
    hasThrown_.exchange(true);
    try {
      owner->onThreadFailure(std::current_exception());
    } catch (...) {
      // Nothing may leave the thread; the handler still hears of the failure.
    }
    try {
      owner->requestStop();
      auto const reporting = owner->lockFailureReport();
      try {
        owner->recordFailure(std::current_exception());
      } catch (...) {
        // The handler still gets the exception.
      }
      handler_.handleException(std::current_exception());
    } catch (...) {
      // Nothing may leave the thread.
    }
  }
  // May destroy the runnable, and with it this runner, on this very thread:
  // nothing below may touch a member.
  owner.reset();
}

}  // namespace tolva::threading::detail
