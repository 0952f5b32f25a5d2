#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <kj/async.h>
#include <kj/debug.h>

#include "base/errors/try_and_catch.h"

namespace tolva {
namespace utils {

// Waiters in arrival order; each receives its own copy of the outcome.
template <class T, template <class> class W>
class BasicFulfillerQueue {
 public:
  void push(W<T>&& waiter) { waiters_.push_back(std::move(waiter)); }

  W<T> pop() {
    W<T> front = std::move(waiters_.front());
    waiters_.pop_front();
    return front;
  }

  bool empty() const noexcept { return waiters_.empty(); }

  void fulfillAll(T const& value) {
    while (!waiters_.empty()) {
      T copy = value;
      pop().fulfill(std::move(copy));
    }
  }

  template <class E>
  void rejectAll(E&& exception) {
    while (!waiters_.empty()) {
      auto copy = exception;
      pop().reject(std::move(copy));
    }
  }

 private:
  std::deque<W<T>> waiters_;
};

}  // namespace utils

namespace kj_asio {
namespace detail {

template <class T>
class FulfillerWrapper {
 public:
  explicit FulfillerWrapper(kj::Own<kj::CrossThreadPromiseFulfiller<T>> fulfiller)
      : fulfiller_(kj::mv(fulfiller)) {}

  void fulfill(T&& value) { fulfiller_->fulfill(std::move(value)); }
  void reject(kj::Exception&& exception) { fulfiller_->reject(kj::mv(exception)); }

 private:
  kj::Own<kj::CrossThreadPromiseFulfiller<T>> fulfiller_;
};

template <class T>
class CrossThreadWaiterQueue {
 public:
  // A promise on the calling thread's loop, settled by fulfillAll or rejectAll.
  kj::Promise<T> wait() {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
    queue_.push(FulfillerWrapper<T>(kj::mv(paf.fulfiller)));
    return kj::mv(paf.promise);
  }

  void fulfillAll(T const& value) { queue_.fulfillAll(value); }
  void rejectAll(kj::Exception const& exception) { queue_.rejectAll(exception); }

 private:
  utils::BasicFulfillerQueue<T, FulfillerWrapper> queue_;
};

}  // namespace detail

// A value published by one thread and awaited as kj promises on the event loops
// of others. Once rejected it stays rejected; destroying it while threads still
// wait rejects them instead of leaving them hanging.
template <class T>
class CrossThreadValue {
 public:
  struct Nothing {};

  CrossThreadValue() = default;
  CrossThreadValue(CrossThreadValue const&) = delete;
  CrossThreadValue& operator=(CrossThreadValue const&) = delete;

  ~CrossThreadValue() {
    try {
      std::lock_guard lock(mutex_);
      waiters_.rejectAll(KJ_EXCEPTION(FAILED, "Awaited value will not be produced."));
    } catch (...) {
      logException(logging::Severity::debug, std::current_exception(), "CrossThreadValue dtor", true);
    }
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    if (state_.index() == 2) {
      return;
    }
    state_.template emplace<1>(std::move(value));
    waiters_.fulfillAll(std::get<1>(state_));
  }

  void reject(kj::Exception exception) {
    std::lock_guard lock(mutex_);
    state_.template emplace<2>(kj::mv(exception));
    waiters_.rejectAll(std::get<2>(state_));
  }

  // Needs a kj event loop on the calling thread.
  kj::Promise<T> get() {
    std::lock_guard lock(mutex_);
    switch (state_.index()) {
      case 1:
        return T(std::get<1>(state_));
      case 2:
        return kj::Exception(std::get<2>(state_));
      default:
        return waiters_.wait();
    }
  }

 private:
  std::variant<Nothing, T, kj::Exception> state_;
  detail::CrossThreadWaiterQueue<T> waiters_;
  std::mutex mutex_;
};

// A signal that, once fulfilled, stays fulfilled.
class CrossThreadSignal {
 public:
  void fulfill() { value_.set(std::monostate()); }
  kj::Promise<void> wait() {
    return value_.get().then([](std::monostate) {});
  }

 private:
  CrossThreadValue<std::monostate> value_;
};

}  // namespace kj_asio
}  // namespace tolva
