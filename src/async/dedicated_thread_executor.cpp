#include "async/dedicated_thread_executor.h"

#include "async/wrap_work.h"

namespace tolva::kj_asio {

DedicatedThreadExecutor::DedicatedThreadExecutor(threading::SharedRunnable<KjIoContextThread> thread)
    : thread_(std::move(thread)) {}

void DedicatedThreadExecutor::execute(kj::Function<void()> fn) {
  (*thread_->waitStartup().executor)->executeSync(kj::mv(fn));
}

void DedicatedThreadExecutor::execute(kj::Function<kj::Promise<void>()> fn) {
  (*thread_->waitStartup().executor)->executeSync(kj::mv(fn));
}

void DedicatedThreadExecutor::wait(kj::FunctionParam<kj::Promise<void>()> fn) {
  // The event lives on this thread's stack until the loop has settled it.
  (*thread_->waitStartup().executor)->executeSync([&fn] { return fn(); });
}

void DedicatedThreadExecutor::run(kj::FunctionParam<void()> fn) {
  (*thread_->waitStartup().executor)->executeSync([&fn] { fn(); });
}

Hopefully<void> DedicatedThreadExecutor::executeAsync(kj::Function<void()> fn) {
  return Hopefully<void>(thread_->executeAsync(detail::catchingWork(kj::mv(fn))));
}

}  // namespace tolva::kj_asio
