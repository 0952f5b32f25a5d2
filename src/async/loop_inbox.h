#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <kj/async.h>
#include <kj/function.h>

#include "async/task_sets.h"
#include "base/threading/call_interruption.h"

namespace tolva::kj_asio {

// Calls that other threads hand to one event loop, each caller blocked until
// its own call settled. The loop takes the calls in the order they came, a
// batch at a time between its other events, and a call that waits for
// something (a poll until data comes) waits on the loop without holding it: a
// call never waits behind the calls of other threads that are still waiting.
//
// kj's synchronous execute does the same, but each call it settles hands the
// executor's lock over to the thread that waits for that call, and the loop can
// neither take nor settle another call until that thread has woken up and let
// go of it: with tens of threads polling through one loop, the loop spends its
// time waiting for their wake-ups, and a call waits seconds for its turn. Here
// each caller thread waits on a lock of its own, which the loop only takes to
// settle that caller's call, and wakes it once it let go of the lock. Callers
// whose calls settle in one go (the polls that a burst of stream data ends)
// are woken by a thread of the inbox, for the price of one wake-up on the loop.
//
// serve runs on the loop thread; call on any other thread, also concurrently.
class LoopInbox {
 public:
  LoopInbox();
  LoopInbox(LoopInbox const&) = delete;
  LoopInbox& operator=(LoopInbox const&) = delete;
  ~LoopInbox();

  // On the loop thread, once: takes the calls until the promise is dropped.
  // Then the calls still queued or running fail, and later ones fail at once,
  // with "The event loop ended before the call settled.".
  kj::Promise<void> serve();
  // On any thread but the loop's: runs fn on the loop and blocks until the
  // promise it returned settled there. fn is borrowed for the call. What fn
  // throws, or its promise's rejection, is thrown as a kj::Exception.
  //
  // With `interruption` allowed the wait asks the calling thread's
  // interruption check (base/threading/call_interruption.h) as it goes. When
  // the check ends the call, the loop is told to drop fn's promise (or not to
  // run fn when it has not yet), and once it has, the check's CallInterrupted
  // is thrown: fn's promise must be one that may be cancelled, as a time-out
  // cancels it.
  void call(kj::FunctionParam<kj::Promise<void>()> fn,
            threading::WaitInterruption interruption = threading::WaitInterruption::refused);
  // Whether the calling thread is the loop thread that serves the inbox.
  bool onLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

 private:
  struct Waiter;
  class Waker;
  struct Call;
  class Running;

  kj::Promise<void> serveNext();
  void start(Call& call);
  // On the loop thread: settles the call, its caller woken after the events
  // ready now (or at once while the inbox closes).
  void settle(Call& call, kj::Maybe<kj::Exception> outcome);
  void wakeSettled();
  // On the loop thread, when serving ends.
  void close();

  std::atomic<std::thread::id> loopThread_{};
  std::mutex mutex_;
  // Guarded by mutex_: the calls not yet taken, borrowed from their callers'
  // stacks; the loop's wake-up while it waits for calls; whether it ended.
  std::deque<Call*> queued_;
  kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> wake_;
  bool closed_ = false;
  // The loop thread's: the calls taken whose promises have not settled, the
  // callers of settled ones yet to wake, and who wakes them.
  std::optional<ThrowingTaskSet> running_;
  std::vector<std::shared_ptr<Waiter>> toWake_;
  std::unique_ptr<Waker> waker_;
  bool closing_ = false;
};

}  // namespace tolva::kj_asio
