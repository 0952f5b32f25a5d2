#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <kj/async.h>
#include <kj/function.h>

#include "async/async_behavior.h"
#include "base/utils/clonable.h"
#include "async/hopefully.h"
#include "async/io_provider.h"

namespace tolva::kj_asio {

namespace detail {

class TypeErasedExecutor : public utils::Clonable<TypeErasedExecutor> {
 public:
  virtual void doExecute(kj::Function<void()> fn) = 0;
  virtual Hopefully<void> doExecuteAsync(kj::Function<void()> fn) = 0;
  virtual void doWait(kj::FunctionParam<kj::Promise<void>()> fn) = 0;
  virtual void doWaitInterruptibly(kj::FunctionParam<kj::Promise<void>()> fn) = 0;
  virtual void doRun(kj::FunctionParam<void()> fn) = 0;
  virtual IoProvider& doGetIoProvider() = 0;
  virtual AsyncBehavior doAsyncBehavior() const = 0;
};

template <class E>
class TypeErasedExecutorImpl final : public TypeErasedExecutor {
 public:
  explicit TypeErasedExecutorImpl(E executor) : executor_(std::move(executor)) {}

  std::unique_ptr<TypeErasedExecutor> doClone() const override {
    return std::make_unique<TypeErasedExecutorImpl>(executor_);
  }
  void doExecute(kj::Function<void()> fn) override { executor_.execute(kj::mv(fn)); }
  Hopefully<void> doExecuteAsync(kj::Function<void()> fn) override { return executor_.executeAsync(kj::mv(fn)); }
  // Executors that can run a borrowed function do so without a copy on the
  // heap; the others get an owning copy.
  void doWait(kj::FunctionParam<kj::Promise<void>()> fn) override {
    if constexpr (requires { executor_.wait(fn); }) {
      executor_.wait(fn);
    } else {
      executor_.execute(kj::Function<kj::Promise<void>()>([&fn] { return fn(); }));
    }
  }
  // Executors whose waits cannot be ended early wait as for doWait.
  void doWaitInterruptibly(kj::FunctionParam<kj::Promise<void>()> fn) override {
    if constexpr (requires { executor_.waitInterruptibly(fn); }) {
      executor_.waitInterruptibly(fn);
    } else {
      doWait(fn);
    }
  }
  void doRun(kj::FunctionParam<void()> fn) override {
    if constexpr (requires { executor_.run(fn); }) {
      executor_.run(fn);
    } else {
      executor_.execute(kj::Function<void()>([&fn] { fn(); }));
    }
  }
  IoProvider& doGetIoProvider() override { return executor_.ioProvider(); }
  AsyncBehavior doAsyncBehavior() const override { return executor_.asyncBehavior(); }

 private:
  mutable E executor_;
};

}  // namespace detail

// Where asynchronous work runs and how a caller waits for it, whichever
// executor is behind it. Copies clone the executor (sharing its thread).
class AnyExecutor {
 public:
  template <class E>
  static AnyExecutor of(E executor) {
    return AnyExecutor(std::make_unique<detail::TypeErasedExecutorImpl<E>>(std::move(executor)));
  }

  AnyExecutor(AnyExecutor const& other) : executor_(other.executor_->clone()) {}
  AnyExecutor(AnyExecutor&&) noexcept = default;
  AnyExecutor& operator=(AnyExecutor const& other) {
    executor_ = other.executor_->clone();
    return *this;
  }
  AnyExecutor& operator=(AnyExecutor&&) noexcept = default;

  // Runs the operation f starts on the executor's loop and blocks until its
  // record is there. A rejection of its promise is thrown.
  template <class F>
    requires detail::isHopefully<std::invoke_result_t<F&>>
  auto execute(F&& f) {
    using Record = typename std::invoke_result_t<F&>::Record;
    std::optional<Record> result;
    executor_->doWait([&f, &result]() -> kj::Promise<void> {
      return f().promise().then([&result](Record&& record) { result.emplace(std::move(record)); });
    });
    // A loop that drops the work without settling it leaves no record: that is
    // reported, never read from an empty slot.
    return std::move(result).value();
  }

  void execute(kj::Function<void()> fn) { executor_->doExecute(kj::mv(fn)); }
  Hopefully<void> executeAsync(kj::Function<void()> fn) { return executor_->doExecuteAsync(kj::mv(fn)); }
  // Runs fn on the executor's loop and blocks until its promise settled
  // there; fn is only borrowed, so a wait makes no heap copy of it.
  void wait(kj::FunctionParam<kj::Promise<void>()> fn) { executor_->doWait(fn); }
  // As wait, ended early where the executor can end it when the calling
  // thread's interruption check ends the call (base/threading/call_interruption.h);
  // fn's promise must be one that may be cancelled, as a time-out cancels it.
  void waitInterruptibly(kj::FunctionParam<kj::Promise<void>()> fn) { executor_->doWaitInterruptibly(fn); }
  // Runs fn on the executor's loop and blocks until it has returned; borrowed
  // as for wait.
  void run(kj::FunctionParam<void()> fn) { executor_->doRun(fn); }
  AsyncBehavior asyncBehavior() const { return executor_->doAsyncBehavior(); }

  friend IoProvider& getIoProviderOf(AnyExecutor const& executor) { return executor.executor_->doGetIoProvider(); }

 private:
  explicit AnyExecutor(std::unique_ptr<detail::TypeErasedExecutor> executor) : executor_(std::move(executor)) {}

  std::unique_ptr<detail::TypeErasedExecutor> executor_;
};

IoProvider& getIoProviderOf(AnyExecutor const& executor);

}  // namespace tolva::kj_asio
