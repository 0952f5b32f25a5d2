/*
 * Gives each thread one shared kj event loop. The first getThreadLocal on a thread builds the
 * context and records its address; later calls add a reference to that same object. Once the last
 * reference is dropped, the destructor clears the record, so a later call builds a fresh loop.
 */
#include "async/thread_local_execution_context.h"

#include "base/logging/log_record.h"

namespace tolva::kj_asio {
namespace {
// Non-owning: only the references handed out keep the context alive.
thread_local ThreadLocalExecutionContext* threadContext = nullptr;
}

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::getThreadLocal() {
  if (threadContext != nullptr) {
    TOLVA_LOG(trace) << "This thread already has a KJ context. Returning.";
    return threadContext->addRef();
  }
  TOLVA_LOG(trace) << "No KJ context in this thread. One will be created";
  auto context = kj::refcounted<ThreadLocalExecutionContext>();
  // Recorded only after construction succeeds; if setupAsyncIo throws, the pointer stays null and
  // the next call tries again.
  threadContext = context.get();
  return context;
}

ThreadLocalExecutionContext::ThreadLocalExecutionContext() : io_(kj::setupAsyncIo()) {}

ThreadLocalExecutionContext::~ThreadLocalExecutionContext() noexcept {
  // Detached promises still refer to the loop that is about to go.
  try {
    io_->waitScope.cancelAllDetached();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ThreadLocalExecutionContext dtor", true);
  }
  // The constructor is public, so an unrecorded instance can exist; its end must not erase the
  // recorded one.
  if (threadContext == this) {
    threadContext = nullptr;
  }
}

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::addRef() { return kj::addRef(*this); }

kj::WaitScope& ThreadLocalExecutionContext::waitScope() { return io_->waitScope; }

kj::Network& ThreadLocalExecutionContext::network() { return io_->provider->getNetwork(); }

kj::Timer& ThreadLocalExecutionContext::timer() { return io_->provider->getTimer(); }

kj::Own<kj::AsyncIoStream> ThreadLocalExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  return io_->lowLevelProvider->wrapSocketFd(kj::mv(fd), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
}

}  // namespace tolva::kj_asio
