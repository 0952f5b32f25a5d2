#pragma once

// C++20 coroutines whose return type is Hopefully<T>. The kj release we build on
// has no coroutine support of its own, so the coroutine is driven directly by
// the event loop: the coroutine's promise object is a kj event that resumes the
// coroutine when the promise it awaits is ready, and the Hopefully handed to the
// caller is an adapted promise that owns the coroutine frame. Dropping that
// Hopefully destroys the frame and with it whatever the coroutine awaits, which
// cancels the work below it.

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include <kj/async.h>

#include "async/hopefully.h"

namespace tolva::kj_asio::detail {

// Resumes a suspended coroutine from the event loop.
class CoroutineEvent final : public kj::_::Event {
 public:
  void setHandle(std::coroutine_handle<> handle) noexcept { handle_ = handle; }

 protected:
  kj::Maybe<kj::Own<kj::_::Event>> fire() override {
    handle_.resume();
    return nullptr;
  }
  void traceEvent(kj::_::TraceBuilder&) override {}

 private:
  std::coroutine_handle<> handle_;
};

template <class T>
class CoroutineAdapter;

// Awaiting inside a Hopefully coroutine. The awaited promise becomes a record;
// its value is returned, a stored failure is rethrown as it is, and a rejection
// of the promise is thrown as the kj::Exception. Unless the body catches it, the
// exception then ends the coroutine as its failure.
template <class T, class U>
class HopefullyAwaiter {
 public:
  HopefullyAwaiter(Hopefully<U>&& awaited, CoroutineEvent& event)
      : node_(kj::_::PromiseNode::from(std::move(awaited).promise())), event_(event) {}

  HopefullyAwaiter(kj::Promise<U>&& awaited, CoroutineEvent& event)
      : node_(kj::_::PromiseNode::from(asRecord(std::move(awaited)))), event_(event) {}

  HopefullyAwaiter(HopefullyAwaiter const&) = delete;
  HopefullyAwaiter& operator=(HopefullyAwaiter const&) = delete;

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<>) noexcept {
    kj::Own<kj::_::PromiseNode>& node = *node_;
    node->setSelfPointer(&node);
    node->onReady(&event_);
  }

  U await_resume() {
    kj::_::ExceptionOr<utils::ts::ExceptionOr<U>> result;
    (*node_)->get(result);
    *node_ = nullptr;
    KJ_IF_MAYBE(rejection, result.exception) {
      throw kj::mv(*rejection);
    }
    KJ_IF_MAYBE(record, result.value) {
      if constexpr (std::is_void_v<U>) {
        record->unwrap();
      } else {
        return std::move(*record).unwrap();
      }
    }
    if constexpr (!std::is_void_v<U>) {
      KJ_UNREACHABLE;
    }
  }

 private:
  static kj::Promise<utils::ts::ExceptionOr<U>> asRecord(kj::Promise<U>&& promise) {
    if constexpr (std::is_void_v<U>) {
      return std::move(promise).then([]() { return utils::ts::ok(); });
    } else {
      return std::move(promise).then([](U&& value) { return utils::ts::ExceptionOr<U>(std::move(value)); });
    }
  }

  utils::DestructorCatcher<kj::Own<kj::_::PromiseNode>> node_;
  CoroutineEvent& event_;
};

// What the two promise types below share: the result record goes to the
// adapted promise's fulfiller, and escaping exceptions become that record.
template <class T>
class HopefullyCoroutineBase {
 public:
  using Record = utils::ts::ExceptionOr<T>;

  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }

  void unhandled_exception() { complete(Record(std::current_exception())); }

  template <class U>
  HopefullyAwaiter<T, U> await_transform(Hopefully<U>&& awaited) {
    return HopefullyAwaiter<T, U>(std::move(awaited), event_);
  }
  template <class U>
  HopefullyAwaiter<T, U> await_transform(kj::Promise<U>&& awaited) {
    return HopefullyAwaiter<T, U>(std::move(awaited), event_);
  }

 protected:
  Hopefully<T> start(std::coroutine_handle<> handle) {
    handle_ = handle;
    event_.setHandle(handle);
    return Hopefully<T>(kj::newAdaptedPromise<Record, CoroutineAdapter<T>>(*this));
  }

  void complete(Record&& record) {
    if (fulfiller_ != nullptr) {
      fulfiller_->fulfill(std::move(record));
      fulfiller_ = nullptr;
    }
  }

 private:
  friend class CoroutineAdapter<T>;

  std::coroutine_handle<> handle_;
  kj::PromiseFulfiller<Record>* fulfiller_ = nullptr;
  CoroutineEvent event_;
};

template <class T>
class HopefullyCoroutine : public HopefullyCoroutineBase<T> {
 public:
  Hopefully<T> get_return_object() {
    return this->start(std::coroutine_handle<HopefullyCoroutine>::from_promise(*this));
  }
  void return_value(utils::ts::ExceptionOr<T> record) { this->complete(std::move(record)); }
};

template <>
class HopefullyCoroutine<void> : public HopefullyCoroutineBase<void> {
 public:
  Hopefully<void> get_return_object() {
    return this->start(std::coroutine_handle<HopefullyCoroutine>::from_promise(*this));
  }
  void return_void() { this->complete(utils::ts::ok()); }
};

// Owned by the adapted promise node: destroying the Hopefully destroys the
// coroutine frame, suspended at an await (cancellation) or at its end.
template <class T>
class CoroutineAdapter {
 public:
  CoroutineAdapter(kj::PromiseFulfiller<utils::ts::ExceptionOr<T>>& fulfiller,
                   HopefullyCoroutineBase<T>& coroutine)
      : coroutine_(coroutine) {
    coroutine_.fulfiller_ = &fulfiller;
  }
  ~CoroutineAdapter() noexcept(false) {
    coroutine_.fulfiller_ = nullptr;
    coroutine_.handle_.destroy();
  }
  CoroutineAdapter(CoroutineAdapter const&) = delete;
  CoroutineAdapter& operator=(CoroutineAdapter const&) = delete;

 private:
  HopefullyCoroutineBase<T>& coroutine_;
};

}  // namespace tolva::kj_asio::detail
