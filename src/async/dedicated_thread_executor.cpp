/*
 * Blocks callers on work done by the loop thread: the blocking forms all end in waitOnLoop or run,
 * which first wait for the thread's startup and then choose between the loop's inbox and, on the
 * loop thread itself, a direct executeSync.
 */
#include "async/dedicated_thread_executor.h"

#include "async/wrap_work.h"

namespace tolva::kj_asio {

DedicatedThreadExecutor::DedicatedThreadExecutor(threading::SharedRunnable<KjIoContextThread> thread)
    : thread_(std::move(thread)) {}

void DedicatedThreadExecutor::execute(kj::Function<void()> fn) { run(fn); }

void DedicatedThreadExecutor::execute(kj::Function<kj::Promise<void>()> fn) { wait(fn); }

void DedicatedThreadExecutor::wait(kj::FunctionParam<kj::Promise<void>()> fn) {
  waitOnLoop(fn, threading::WaitInterruption::refused);
}

void DedicatedThreadExecutor::waitInterruptibly(kj::FunctionParam<kj::Promise<void>()> fn) {
  waitOnLoop(fn, threading::WaitInterruption::allowed);
}

void DedicatedThreadExecutor::waitOnLoop(kj::FunctionParam<kj::Promise<void>()>& fn,
                                         threading::WaitInterruption interruption) {
  auto& context = thread_->waitStartup();
  // Queued from the loop thread, the call would block the very thread that has to serve the inbox.
  if (!context.inbox->onLoopThread()) {
    context.inbox->call(fn, interruption);
    return;
  }
  // On the loop thread itself kj runs the work at once (it refuses a promise
  // it would have to wait for).
  (*context.executor)->executeSync([&fn] { return fn(); });
}

void DedicatedThreadExecutor::run(kj::FunctionParam<void()> fn) {
  auto& context = thread_->waitStartup();
  if (!context.inbox->onLoopThread()) {
    // The inbox takes work that returns a promise, so fn is wrapped to yield a ready one once it
    // has returned; capturing it by reference holds because call blocks.
    context.inbox->call([&fn]() -> kj::Promise<void> {
      fn();
      return kj::READY_NOW;
    });
    return;
  }
  (*context.executor)->executeSync([&fn] { fn(); });
}

Hopefully<void> DedicatedThreadExecutor::executeAsync(kj::Function<void()> fn) {
  return Hopefully<void>(thread_->executeAsync(detail::catchingWork(kj::mv(fn))));
}

}  // namespace tolva::kj_asio
