#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include <kj/async.h>
#include <kj/function.h>
#include <kj/timer.h>

#include "async/destructor_catcher.h"
#include "base/errors/exception.h"
#include "base/utils/exception_or.h"

namespace tolva::kj_asio {

template <class T>
class Hopefully;

namespace detail {
template <class T>
class HopefullyCoroutine;

template <class T>
struct HopefullyTraits : std::false_type {};
template <class T>
struct HopefullyTraits<Hopefully<T>> : std::true_type {
  using Value = T;
};
template <class T>
inline constexpr bool isHopefully = HopefullyTraits<std::remove_cvref_t<T>>::value;

template <class T>
struct ExceptionOrTraits : std::false_type {};
template <class T>
struct ExceptionOrTraits<utils::ts::ExceptionOr<T>> : std::true_type {
  using Value = T;
};
template <class T>
inline constexpr bool isExceptionOr = ExceptionOrTraits<std::remove_cvref_t<T>>::value;

// The record of type R that carries the failure held by `failure`; the
// exception object itself is shared, never copied.
template <class R>
struct IfOkInvoke {
  static utils::ts::ExceptionOr<R> ifException(utils::ts::ExceptionOr<void>&& failure) {
    if (!failure.hasException()) {
      throw std::bad_variant_access();
    }
    return utils::ts::ExceptionOr<R>(failure.exception());
  }
};

template <class R>
struct IfOkInvoke<utils::ts::ExceptionOr<R>> : IfOkInvoke<R> {};

template <class U>
utils::ts::ExceptionOr<void> failureOf(utils::ts::ExceptionOr<U> const& record) {
  return utils::ts::ExceptionOr<void>(record.exception());
}

// Calls f with the value of a successful record (nothing for void).
template <class F, class U>
decltype(auto) invokeWithValue(F& f, utils::ts::ExceptionOr<U>& record) {
  if constexpr (std::is_void_v<U>) {
    return f();
  } else {
    return f(std::move(record).unwrap());
  }
}

template <class F, class U>
struct ContinuationResult {
  using Type = decltype(invokeWithValue(std::declval<F&>(), std::declval<utils::ts::ExceptionOr<U>&>()));
};

// What a continuation's return type turns into: plain values and void become
// records, records stay as they are, Hopefully stays a promise.
template <class R>
struct RecordOf {
  using Type = utils::ts::ExceptionOr<R>;
};
template <class R>
struct RecordOf<utils::ts::ExceptionOr<R>> {
  using Type = utils::ts::ExceptionOr<R>;
};
template <class R>
struct RecordOf<Hopefully<R>> {
  using Type = Hopefully<R>;
};

}  // namespace detail

// A continuation for the event loop's then(): it calls `f` with the value of a
// successful record and passes a failure on without calling it. Whatever `f`
// throws becomes the failure of the result; nothing escapes into the loop.
template <class F>
auto ifOk(F&& f) {
  return [f = std::forward<F>(f)]<class U>(utils::ts::ExceptionOr<U>&& record) mutable {
    using Returned = std::remove_cvref_t<typename detail::ContinuationResult<F, U>::Type>;
    using Result = typename detail::RecordOf<Returned>::Type;
    if (record.hasException()) {
      if constexpr (detail::isHopefully<Result>) {
        return Result(detail::failureOf(record));
      } else {
        return detail::IfOkInvoke<Returned>::ifException(detail::failureOf(record));
      }
    }
    try {
      if constexpr (std::is_void_v<Returned>) {
        detail::invokeWithValue(f, record);
        return utils::ts::ok();
      } else {
        return Result(detail::invokeWithValue(f, record));
      }
    } catch (...) {
      if constexpr (detail::isHopefully<Result>) {
        return Result(utils::ts::wrapCurrentException());
      } else {
        return detail::IfOkInvoke<Returned>::ifException(utils::ts::wrapCurrentException());
      }
    }
  };
}

// The result of an asynchronous operation: a kj promise of a value-or-exception
// record. The operation's own failures travel inside the record; a rejection of
// the promise means cancellation or a failure of the event loop itself.
//
// Destroying a pending Hopefully cancels the work below it; a failure during
// that destruction is logged, never thrown.
template <class T>
class Hopefully {
 public:
  using Value = T;
  using Record = utils::ts::ExceptionOr<T>;
  using Promise = kj::Promise<Record>;
  using promise_type = detail::HopefullyCoroutine<T>;

  Hopefully(Promise&& promise) : promise_(std::move(promise)) {}  // NOLINT: implicit on purpose

  // The outer promise completes with the record of the inner one.
  Hopefully(kj::Promise<Hopefully<T>>&& promise)  // NOLINT: implicit on purpose
      : promise_(std::move(promise).then([](Hopefully<T>&& inner) { return std::move(inner).promise(); })) {}

  // Ready: Hopefully<void> from any record, any other Hopefully from a failure.
  // A success without a value cannot stand for a T and is refused.
  Hopefully(utils::ts::ExceptionOr<void> record)  // NOLINT: implicit on purpose
      : promise_(readyFrom(std::move(record))) {}

  Hopefully(Hopefully&&) noexcept = default;
  Hopefully& operator=(Hopefully&&) noexcept = default;
  Hopefully(Hopefully const&) = delete;
  Hopefully& operator=(Hopefully const&) = delete;

  // Runs f on the value once it is there; a failure skips f (see ifOk).
  template <class F>
  auto then(F&& f) && {
    using Next = decltype(ifOk(std::forward<F>(f))(std::declval<Record&&>()));
    using NextValue = typename std::conditional_t<detail::isHopefully<Next>, detail::HopefullyTraits<Next>,
                                         detail::ExceptionOrTraits<Next>>::Value;
    return Hopefully<NextValue>(std::move(*promise_).then(ifOk(std::forward<F>(f))));
  }

  // Success without the value, or the same failure.
  Hopefully<void> ignoreResult() && {
    return std::move(*this).then([](auto const&...) {});
  }

  // Completes after success, or after `handler` has seen the failure as a
  // tolva::Exception (other exception types are wrapped with a fixed text).
  template <class H>
    requires std::is_void_v<T>
  kj::Promise<void> catch_(H&& handler) &&;

  // The underlying kj promise, for the event loop's own facilities.
  Promise promise() && { return std::move(*promise_); }
  operator Promise() && { return std::move(*promise_); }  // NOLINT: usable as the kj promise

  Record wait(kj::WaitScope& waitScope) && { return std::move(*promise_).wait(waitScope); }
  bool poll(kj::WaitScope& waitScope) { return promise_->poll(waitScope); }

  template <class... Attachments>
  Hopefully attach(Attachments&&... attachments) && {
    return Hopefully(std::move(*promise_).attach(std::forward<Attachments>(attachments)...));
  }
  Hopefully exclusiveJoin(Hopefully&& other) && {
    return Hopefully(std::move(*promise_).exclusiveJoin(std::move(other).promise()));
  }
  Hopefully eagerlyEvaluate(decltype(nullptr)) && { return Hopefully(std::move(*promise_).eagerlyEvaluate(nullptr)); }
  template <class ErrorFunc>
  Hopefully eagerlyEvaluate(ErrorFunc&& errorHandler) && {
    return Hopefully(std::move(*promise_).eagerlyEvaluate(std::forward<ErrorFunc>(errorHandler)));
  }

 private:
  static Promise readyFrom(utils::ts::ExceptionOr<void>&& record) {
    if constexpr (std::is_void_v<T>) {
      return Promise(std::move(record));
    } else {
      return Promise(detail::IfOkInvoke<T>::ifException(std::move(record)));
    }
  }

  utils::DestructorCatcher<Promise> promise_;
};

namespace detail {
// Hands a failed record's exception to `handler` as a tolva::Exception.
void dispatchFailure(std::exception_ptr const& failure, kj::FunctionParam<void(Exception const&)> handler);
}  // namespace detail

template <class T>
template <class H>
  requires std::is_void_v<T>
kj::Promise<void> Hopefully<T>::catch_(H&& handler) && {
  return std::move(*promise_).then(
      [handler = std::forward<H>(handler)](utils::ts::ExceptionOr<void>&& record) mutable {
        if (record.hasException()) {
          detail::dispatchFailure(record.exception(), handler);
        }
      });
}

// Chained after a void step: success yields `value`, a failure drops it.
template <class V>
auto doReturn(V value) {
  return ifOk([value = std::move(value)]() mutable { return std::move(value); });
}

// A Hopefully<void> that never completes, for waits that something else ends.
Hopefully<void> neverDone();

}  // namespace tolva::kj_asio

// The timer's promise for now + delay, "now" read from the precise monotonic
// clock rather than the loop's cached time of its last turn.
kj::Promise<void> preciseAfterDelay(kj::Timer& timer, std::chrono::milliseconds delay);

#include "async/hopefully_coroutine.h"
