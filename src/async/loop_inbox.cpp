#include "async/loop_inbox.h"

#include <cassert>
#include <condition_variable>
#include <utility>

#include <kj/debug.h>

namespace tolva::kj_asio {

namespace {

kj::Exception loopEnded() { return KJ_EXCEPTION(DISCONNECTED, "The event loop ended before the call settled."); }

}  // namespace

// Where one caller thread waits for its calls, one at a time. The loop wakes
// it only after letting go of its lock: woken under the lock, the caller
// would at once block again on it, and the loop would have to wake it a second
// time. The calls hold the waiter, so that the wake-up, which comes after the
// caller may have returned, still finds it (at worst it wakes the thread's next
// wait early, which then waits on).
struct LoopInbox::Waiter {
  std::mutex mutex;
  std::condition_variable woken;

  static std::shared_ptr<Waiter> const& ofThisThread() {
    thread_local std::shared_ptr<Waiter> const waiter = std::make_shared<Waiter>();
    return waiter;
  }
};

// One caller's call, on the caller's stack until it settled.
struct LoopInbox::Call {
  explicit Call(kj::FunctionParam<kj::Promise<void>()>& fn) : fn(fn), waiter(Waiter::ofThisThread()) {}

  // On the loop thread; the caller may return as soon as the lock is let go,
  // so nothing of the call is touched after that.
  void settle(kj::Maybe<kj::Exception> outcome) {
    std::shared_ptr<Waiter> const keep = waiter;
    {
      std::lock_guard lock(keep->mutex);
      failure = kj::mv(outcome);
      settled = true;
    }
    keep->woken.notify_one();
  }

  void await() {
    std::unique_lock lock(waiter->mutex);
    waiter->woken.wait(lock, [this] { return settled; });
  }

  kj::FunctionParam<kj::Promise<void>()>& fn;
  std::shared_ptr<Waiter> const waiter;
  // Guarded by the waiter's lock.
  bool settled = false;
  kj::Maybe<kj::Exception> failure;
};

// A call taken by the loop, until its promise settled: dropped before that
// (the loop ends), it fails the call rather than leave its caller waiting.
class LoopInbox::Running {
 public:
  explicit Running(Call& call) : call_(&call) {}
  Running(Running const&) = delete;
  Running& operator=(Running const&) = delete;
  ~Running() {
    if (call_ != nullptr) call_->settle(loopEnded());
  }

  void settle(kj::Maybe<kj::Exception> outcome) { std::exchange(call_, nullptr)->settle(kj::mv(outcome)); }

 private:
  Call* call_;
};

LoopInbox::~LoopInbox() {
  // Served inboxes are closed by their loop; one never served has no callers
  // (they would wait for a loop that is not there).
  assert(queued_.empty());
}

kj::Promise<void> LoopInbox::serve() {
  assert(loopThread_.load() == std::thread::id{});
  loopThread_ = std::this_thread::get_id();
  running_.emplace();
  return serveNext().attach(kj::defer([this] { close(); }));
}

kj::Promise<void> LoopInbox::serveNext() {
  std::deque<Call*> batch;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) {
      assert(wake_ == nullptr);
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
  kj::Promise<void> promise = nullptr;
  KJ_IF_MAYBE (failure, kj::runCatchingExceptions([&] { promise = call.fn(); })) {
    call.settle(kj::mv(*failure));
    return;
  }
  auto running = kj::heap<Running>(call);
  auto& settle = *running;
  running_->add(promise
                    .then([&settle] { settle.settle(nullptr); },
                          [&settle](kj::Exception&& failure) { settle.settle(kj::mv(failure)); })
                    .attach(kj::mv(running)));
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
  // Fails the calls still running, on this thread while the loop is there.
  running_.reset();
  for (Call* call : left) call->settle(loopEnded());
}

void LoopInbox::call(kj::FunctionParam<kj::Promise<void>()> fn) {
  assert(!onLoopThread());
  Call call(fn);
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
