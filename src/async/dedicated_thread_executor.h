#pragma once

#include <kj/async.h>
#include <kj/function.h>

#include "async/async_behavior.h"
#include "async/hopefully.h"
#include "async/io_provider.h"
#include "async/kj_io_context_thread.h"
#include "async/runnable_owner.h"
#include "base/threading/call_interruption.h"

namespace tolva::kj_asio {

// Hands work to a separate event-loop thread; any thread may use it, also
// concurrently. Copies share the thread, which stops with the last handle.
class DedicatedThreadExecutor {
 public:
  explicit DedicatedThreadExecutor(threading::SharedRunnable<KjIoContextThread> thread);

  // Both block until fn has run on the loop thread (for the promise form: until
  // its promise settled there). A failure arrives as a kj::Exception. The
  // calls of all threads reach the loop through its inbox, in the order they
  // came: a call never waits behind another thread's call that waits.
  void execute(kj::Function<void()> fn);
  void execute(kj::Function<kj::Promise<void>()> fn);
  // As execute, with fn borrowed for the call: nothing is allocated on the
  // calling thread.
  void wait(kj::FunctionParam<kj::Promise<void>()> fn);
  // As wait, ended early when the calling thread's interruption check ends it
  // (LoopInbox::call): fn's promise must be one that may be cancelled.
  void waitInterruptibly(kj::FunctionParam<kj::Promise<void>()> fn);
  void run(kj::FunctionParam<void()> fn);

  // The result settles on the calling thread's loop, which must exist.
  Hopefully<void> executeAsync(kj::Function<void()> fn);

  IoProvider& ioProvider() { return *thread_; }
  AsyncBehavior asyncBehavior() const { return AsyncBehavior::Deferred; }

 private:
  void waitOnLoop(kj::FunctionParam<kj::Promise<void>()>& fn, threading::WaitInterruption interruption);

  threading::SharedRunnable<KjIoContextThread> thread_;
};

}  // namespace tolva::kj_asio
