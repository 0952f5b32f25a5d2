#include "async/loop_inbox.h"

#include <pthread.h>

#include <condition_variable>
#include <utility>
#include <vector>

#include <kj/debug.h>

#include "base/errors/assertion.h"
#include "base/utils/never_destroyed.h"

namespace tolva::kj_asio {

namespace {

kj::Exception loopEnded() { return KJ_EXCEPTION(DISCONNECTED, "The event loop ended before the call settled."); }
kj::Exception callEnded() { return KJ_EXCEPTION(FAILED, "The caller ended the call."); }

}  // namespace

// Where one caller thread waits for its calls, one at a time. The loop wakes
// it only after letting go of its lock: woken under the lock, the caller
// would at once block again on it, and the loop would have to wake it a second
// time. The calls and the wake-ups hold the waiter, so that a wake-up, which
// comes after the caller may have returned, still finds it (at worst it wakes
// the thread's next wait early, which then waits on).
struct LoopInbox::Waiter {
  std::mutex mutex;
  std::condition_variable woken;

  // The thread's waiter, kept for its calls. A call made once the thread's
  // thread-local objects have gone (the main thread's go before the statics,
  // whose destructors may still end a session through a loop) gets one of its
  // own: the kept one is no longer there to copy.
  static std::shared_ptr<Waiter> ofThisThread() {
    // Trivially destructible: there until the thread ends.
    thread_local bool gone = false;
    struct Kept {
      std::shared_ptr<Waiter> const waiter = std::make_shared<Waiter>();
      ~Kept() { gone = true; }
    };
    if (gone) return std::make_shared<Waiter>();
    TOLVA_PER_THREAD_BEGIN
    thread_local Kept const kept;
    TOLVA_PER_THREAD_END
    return kept.waiter;
  }
};

// Wakes callers on a thread of its own. Each wake-up is a system call that
// costs the loop more than most calls it serves; with tens of sessions
// polling, whose polls settle together when their streams' data comes, the
// loop would spend a fifth of its time waking them. The loop hands the
// wake-ups of a turn over at once, for one wake-up of this thread.
class LoopInbox::Waker {
 public:
  Waker() : thread_([this] { run(); }) {}
  Waker(Waker const&) = delete;
  Waker& operator=(Waker const&) = delete;
  // Wakes what was handed over, then joins the thread.
  ~Waker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void wake(std::vector<std::shared_ptr<Waiter>>& waiters) {
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      idle = pending_.empty();
      if (idle) {
        pending_.swap(waiters);
      } else {
        pending_.insert(pending_.end(), waiters.begin(), waiters.end());
        waiters.clear();
      }
    }
    // Busy with earlier ones, the thread looks again before it waits.
    if (idle) work_.notify_one();
  }

 private:
  void run() {
    // Told apart from the loop thread that started it.
    pthread_setname_np(pthread_self(), "loop_waker");
    std::vector<std::shared_ptr<Waiter>> waking;
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      waking.swap(pending_);
      lock.unlock();
      for (auto const& waiter : waking) waiter->woken.notify_one();
      waking.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  // Guarded by mutex_.
  std::vector<std::shared_ptr<Waiter>> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// One caller's call, on the caller's stack until it settled.
struct LoopInbox::Call {
  // Only a caller with an interruption check gets the means of ending its call.
  Call(kj::FunctionParam<kj::Promise<void>()>& fn, threading::WaitInterruption interruption)
      : fn(fn),
        waiter(Waiter::ofThisThread()),
        interruption(threading::interruptible() ? interruption : threading::WaitInterruption::refused) {}

  // On the loop thread: the outcome, for the caller to find once woken. The
  // caller may return as soon as the lock is let go, so nothing of the call is
  // touched after that; the waiter returned is to be woken.
  std::shared_ptr<Waiter> publish(kj::Maybe<kj::Exception> outcome) {
    std::shared_ptr<Waiter> keep = waiter;
    std::lock_guard lock(keep->mutex);
    failure = kj::mv(outcome);
    settled = true;
    return keep;
  }

  // Until the call settled. A call that may be interrupted asks the thread's
  // check between slices of the wait, without the lock (the check may wait for
  // a lock of its own); when the check ends the call, the loop is asked to
  // drop it, and the check's exception is thrown once the loop has let go of
  // the call.
  void await() {
    std::unique_lock lock(waiter->mutex);
    auto const isSettled = [this] { return settled; };
    if (interruption == threading::WaitInterruption::refused) {
      waiter->woken.wait(lock, isSettled);
      return;
    }
    while (!waiter->woken.wait_for(lock, threading::kInterruptionSlice, isSettled)) {
      lock.unlock();
      try {
        threading::interruptionPoint();
      } catch (...) {
        lock.lock();
        ended = true;
        auto end = kj::mv(this->end);
        this->end = nullptr;
        lock.unlock();
        KJ_IF_MAYBE (fulfiller, end) {
          (*fulfiller)->fulfill();
        }
        lock.lock();
        waiter->woken.wait(lock, isSettled);
        throw;
      }
      lock.lock();
    }
  }

  kj::FunctionParam<kj::Promise<void>()>& fn;
  std::shared_ptr<Waiter> const waiter;
  threading::WaitInterruption const interruption;
  // Guarded by the waiter's lock.
  bool settled = false;
  kj::Maybe<kj::Exception> failure;
  // Guarded by the waiter's lock as well: the caller has ended the call; the
  // loop's way of dropping the call's promise once it runs, for the caller.
  bool ended = false;
  kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> end;
};

// A call taken by the loop, until its promise settled: dropped before that
// (the loop ends), it fails the call rather than leave its caller waiting.
class LoopInbox::Running {
 public:
  Running(LoopInbox& inbox, Call& call) : inbox_(inbox), call_(&call) {}
  Running(Running const&) = delete;
  Running& operator=(Running const&) = delete;
  ~Running() {
    if (call_ != nullptr) inbox_.settle(*call_, loopEnded());
  }

  void settle(kj::Maybe<kj::Exception> outcome) { inbox_.settle(*std::exchange(call_, nullptr), kj::mv(outcome)); }

 private:
  LoopInbox& inbox_;
  Call* call_;
};

LoopInbox::LoopInbox() = default;

LoopInbox::~LoopInbox() {
  // Served inboxes are closed by their loop; one never served has no callers
  // (they would wait for a loop that is not there).
  TOLVA_ASSERT(queued_.empty(), "an inbox never served has no callers");
}

kj::Promise<void> LoopInbox::serve() {
  TOLVA_ASSERT(loopThread_.load() == std::thread::id{}, "one loop serves an inbox");
  loopThread_ = std::this_thread::get_id();
  running_.emplace();
  waker_ = std::make_unique<Waker>();
  return serveNext().attach(kj::defer([this] { close(); }));
}

kj::Promise<void> LoopInbox::serveNext() {
  std::deque<Call*> batch;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) {
      TOLVA_ASSERT(wake_ == nullptr, "one wait for calls at a time");
      auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
      wake_ = kj::mv(paf.fulfiller);
      return paf.promise.then([this] { return serveNext(); });
    }
    batch.swap(queued_);
  }
  for (Call* call : batch) start(*call);
  // The loop's other events (the I/O that settles the calls, timers) run
  // before the next batch is taken.
  return kj::evalLater([this] { return serveNext(); });
}

void LoopInbox::start(Call& call) {
  kj::Maybe<kj::Promise<void>> ending;
  if (call.interruption == threading::WaitInterruption::allowed) {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    bool endedAlready = false;
    {
      std::lock_guard lock(call.waiter->mutex);
      endedAlready = call.ended;
      if (!endedAlready) call.end = kj::mv(paf.fulfiller);
    }
    if (endedAlready) {
      settle(call, callEnded());
      return;
    }
    ending = kj::mv(paf.promise);
  }
  kj::Promise<void> promise = nullptr;
  KJ_IF_MAYBE (failure, kj::runCatchingExceptions([&] { promise = call.fn(); })) {
    settle(call, kj::mv(*failure));
    return;
  }
  KJ_IF_MAYBE (end, ending) {
    // The caller's end drops the call's promise, as a time-out does.
    promise = promise.exclusiveJoin(end->then([]() { kj::throwFatalException(callEnded()); }));
  }
  auto running = kj::heap<Running>(*this, call);
  auto& settle = *running;
  running_->add(promise
                    .then([&settle] { settle.settle(nullptr); },
                          [&settle](kj::Exception&& failure) { settle.settle(kj::mv(failure)); })
                    .attach(kj::mv(running)));
}

void LoopInbox::settle(Call& call, kj::Maybe<kj::Exception> outcome) {
  auto waiter = call.publish(kj::mv(outcome));
  if (closing_) {
    waiter->woken.notify_one();
    return;
  }
  toWake_.push_back(kj::mv(waiter));
  if (toWake_.size() > 1) return;  // the hand-over is due already
  // After the events ready now, whose calls may settle as well.
  running_->add(kj::evalLater([this] { wakeSettled(); }));
}

void LoopInbox::wakeSettled() {
  // A single wake-up costs the same here as handing it over.
  if (toWake_.size() == 1) {
    toWake_.front()->woken.notify_one();
    toWake_.clear();
    return;
  }
  waker_->wake(toWake_);
}

void LoopInbox::close() {
  std::deque<Call*> left;
  kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(queued_);
    wake = kj::mv(wake_);
    wake_ = nullptr;
  }
  // From here calls settle with their wake-up at once: the hand-over due goes
  // with the tasks.
  closing_ = true;
  for (auto const& waiter : toWake_) waiter->woken.notify_one();
  toWake_.clear();
  // Fails the calls still running, on this thread while the loop is there.
  running_.reset();
  for (Call* call : left) settle(*call, loopEnded());
  waker_.reset();
}

void LoopInbox::call(kj::FunctionParam<kj::Promise<void>()> fn, threading::WaitInterruption interruption) {
  TOLVA_ASSERT(!onLoopThread(), "the loop thread does not call into its own inbox");
  Call call(fn, interruption);
  kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) kj::throwFatalException(loopEnded());
    queued_.push_back(&call);
    wake = kj::mv(wake_);
    wake_ = nullptr;
  }
  KJ_IF_MAYBE (loop, wake) {
    (*loop)->fulfill();
  }
  call.await();
  KJ_IF_MAYBE (failure, call.failure) {
    kj::throwFatalException(kj::mv(*failure));
  }
}

}  // namespace tolva::kj_asio
