#pragma once

#include <kj/async-io.h>
#include <kj/refcount.h>

#include "async/destructor_catcher.h"
#include "async/io_provider.h"

namespace tolva::kj_asio {

// The one kj I/O context (event loop, wait scope, network, timer) of a thread,
// created on first use and shared by everything on that thread that needs a
// loop. References are taken, used and released only on the owning thread.
class ThreadLocalExecutionContext : public kj::Refcounted, public IoProvider {
 public:
  // The calling thread's context; creates it when the thread has none.
  static kj::Own<ThreadLocalExecutionContext> getThreadLocal();

  ThreadLocalExecutionContext();
  ~ThreadLocalExecutionContext() noexcept override;

  kj::Own<ThreadLocalExecutionContext> addRef();
  kj::WaitScope& waitScope();

  kj::Network& network() override;
  kj::Timer& timer() override;
  kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

 private:
  utils::DestructorCatcher<kj::AsyncIoContext> io_;
};

}  // namespace tolva::kj_asio
