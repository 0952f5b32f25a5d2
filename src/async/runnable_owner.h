#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "base/errors/try_and_catch.h"
#include "base/logging/severity.h"

namespace tolva::threading {

// Owns a started runnable and stops it when the owner goes; a failure to stop
// is logged, never thrown.
template <class T>
class RunnableOwner {
 public:
  explicit RunnableOwner(std::shared_ptr<T> runnable) : runnable_(std::move(runnable)) {}
  RunnableOwner(RunnableOwner const&) = delete;
  RunnableOwner& operator=(RunnableOwner const&) = delete;

  ~RunnableOwner() {
    if (!runnable_) {
      return;
    }
    try {
      runnable_->stop();
    } catch (...) {
      logException(logging::Severity::debug, std::current_exception(), "RunnableOwner dtor", true);
    }
    runnable_.reset();
  }

  T& operator*() const noexcept { return *runnable_; }
  T* operator->() const noexcept { return runnable_.get(); }
  T* get() const noexcept { return runnable_.get(); }

 private:
  std::shared_ptr<T> runnable_;
};

// Shared ownership of a runnable's owner: the last copy to go stops the runnable.
template <class T>
class SharedRunnable {
 public:
  SharedRunnable() = default;
  explicit SharedRunnable(std::shared_ptr<T> runnable)
      : owner_(std::make_shared<RunnableOwner<T>>(std::move(runnable))) {}

  T& operator*() const noexcept { return **owner_; }
  T* operator->() const noexcept { return owner_->get(); }
  T* get() const noexcept { return owner_ ? owner_->get() : nullptr; }
  explicit operator bool() const noexcept { return owner_ && owner_->get() != nullptr; }
  void reset() noexcept { owner_.reset(); }

 private:
  std::shared_ptr<RunnableOwner<T>> owner_;
};

}  // namespace tolva::threading
