#pragma once

#include <kj/async.h>
#include <kj/function.h>

#include "async/async_behavior.h"
#include "async/destructor_catcher.h"
#include "async/hopefully.h"
#include "async/thread_local_execution_context.h"
#include "async/wrap_work.h"

namespace tolva::kj_asio {

// Runs work on the event loop of the thread that created it; bound to that
// thread. Copies share the thread's context.
template <AsyncBehavior B>
class ThreadLocalExecutor {
 public:
  ThreadLocalExecutor() : context_(ThreadLocalExecutionContext::getThreadLocal()) {}
  ThreadLocalExecutor(ThreadLocalExecutor const& other) : context_((*other.context_)->addRef()) {}
  ThreadLocalExecutor(ThreadLocalExecutor&&) noexcept = default;
  ThreadLocalExecutor& operator=(ThreadLocalExecutor const&) = delete;
  ThreadLocalExecutor& operator=(ThreadLocalExecutor&&) = delete;

  // Runs fn now; its exception leaves unchanged.
  void execute(kj::Function<void()> fn) { fn(); }

  // Runs fn, then turns this thread's loop until its promise settles; a
  // rejection is thrown.
  void execute(kj::Function<kj::Promise<void>()> fn) { fn().wait(waitScope()); }
  void wait(kj::FunctionParam<kj::Promise<void>()> fn) { fn().wait(waitScope()); }
  void run(kj::FunctionParam<void()> fn) { fn(); }

  Hopefully<void> executeAsync(kj::Function<void()> fn) {
    if constexpr (B == AsyncBehavior::Immediate) {
      return Hopefully<void>(kj::evalNow(detail::catchingWork(kj::mv(fn))));
    } else {
      return Hopefully<void>(kj::evalLater(detail::catchingWork(kj::mv(fn))));
    }
  }

  kj::WaitScope& waitScope() { return (*context_)->waitScope(); }
  IoProvider& ioProvider() { return **context_; }
  AsyncBehavior asyncBehavior() const { return B; }

 private:
  // Copying adds a reference, which counts as a change of the shared context.
  mutable utils::DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> context_;
};

}  // namespace tolva::kj_asio
