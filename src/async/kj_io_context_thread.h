#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <kj/async-io.h>
#include <kj/async.h>

#include "async/any_movable.h"
#include "async/cross_thread_value.h"
#include "async/destructor_catcher.h"
#include "async/io_provider.h"
#include "async/loop_inbox.h"
#include "async/runnable_owner.h"
#include "async/std_promise.h"
#include "async/thread_local_execution_context.h"
#include "base/threading/exception_handler.h"
#include "base/threading/runnable.h"

namespace tolva::kj_asio {

// A worker thread that owns one kj I/O context and turns its event loop until
// it is told to stop. Other threads hand it work through the kj executor it
// publishes once the loop runs (see DedicatedThreadExecutor).
class KjIoContextThread : public threading::Runnable, public IoProvider {
 public:
  // What the loop publishes to other threads. The executor reference stays
  // valid after the loop has ended (calls then fail inside kj); ioProvider only
  // while the loop runs.
  struct ContextInterface {
    ContextInterface(kj::Own<kj::Executor const> executor, IoProvider* ioProvider, std::shared_ptr<LoopInbox> inbox);
    ContextInterface(ContextInterface const& other);
    ContextInterface(ContextInterface&&) noexcept = default;
    ContextInterface& operator=(ContextInterface const&) = delete;
    ContextInterface& operator=(ContextInterface&&) = delete;

    utils::DestructorCatcher<kj::Own<kj::Executor const>> executor;
    IoProvider* ioProvider;
    // Where other threads' blocking calls go (DedicatedThreadExecutor).
    std::shared_ptr<LoopInbox> inbox;
  };

  // The loop thread's side: its thread context and the loop's main promise.
  class ExecutionContext : public IoProvider {
   public:
    ExecutionContext();
    ~ExecutionContext() override;

    kj::Network& network() override;
    kj::Timer& timer() override;
    kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

    void setMainPromise(kj::Promise<void>&& promise);
    // Turns the loop until the main promise settles; a rejection is returned.
    // Whatever an event throws out of the loop itself leaves by exception.
    std::optional<kj::Exception> runOnce();

   private:
    utils::DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> context_;
    utils::DestructorCatcher<kj::Promise<void>> mainPromise_;
  };

  static constexpr std::chrono::milliseconds joinTimeout{10000};

  KjIoContextThread(std::string name, threading::ExceptionHandler& handler, bool propagateLaunchFailure);
  ~KjIoContextThread() override;

  // Blocks until the loop has published its context; throws the launch failure.
  ContextInterface& waitStartup();
  // On the calling thread's loop: resolves once the context is published.
  kj::Promise<void> onStartup();

  // Sends f to the loop thread once it is up; the result settles on the
  // calling thread's loop.
  template <class F>
  auto executeAsync(F&& f) {
    return published_.get().then([f = std::forward<F>(f)](ContextInterface&& context) mutable {
      auto& executor = **context.executor;
      return executor.executeAsync(std::move(f)).attach(std::move(context));
    });
  }

  kj::Network& network() override;
  kj::Timer& timer() override;
  kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

  void requestStop() override;
  void stop() override;

  std::optional<kj::Exception> runOnce();

 protected:
  void run() override;
  // Starts the thread's own I/O work; the default has none.
  virtual kj::Promise<AnyMovable> doLaunchIo(IoProvider& provider);

  kj::Promise<AnyMovable> launchIo(IoProvider& provider, std::shared_ptr<LoopInbox> const& inbox);
  std::unique_ptr<ExecutionContext> makeExecutionContext();

 private:
  bool const propagateLaunchFailure_;
  CrossThreadValue<ContextInterface> published_;
  utils::PromiseAndFulfiller<ContextInterface> startup_;
  CrossThreadSignal stopSignal_;
};

// Rethrows what escaped the event-loop thread, logs it as fatal and ends the
// process: nothing can run the connections once their loop is gone.
class KjTerminatingExceptionHandler : public threading::ExceptionHandler {
 public:
  static KjTerminatingExceptionHandler& instance();

 private:
  void doHandleException(std::exception_ptr const& exception) override;
};

// Starts an event-loop thread and returns once its context is published. A
// launch failure is thrown after the thread has been stopped.
threading::SharedRunnable<KjIoContextThread> spawnKjThread(std::string const& name,
                                                           threading::ExceptionHandler& handler);

}  // namespace tolva::kj_asio
