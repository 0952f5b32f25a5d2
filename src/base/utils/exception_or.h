#pragma once

#include <exception>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/errors/exception.h"

namespace tolva::utils::ts {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Either the result of an operation or the exception it raised, so that results
// can be handed between threads and event loops and unwrapped by the receiver.
template <class T>
class ExceptionOr {
 public:
  ExceptionOr(T value) : content_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  ExceptionOr(std::exception_ptr exception) : content_(std::in_place_index<1>, std::move(exception)) {}

  bool hasValue() const noexcept { return content_.index() == 0; }
  bool hasException() const noexcept { return content_.index() == 1; }

  // The value, or the held exception rethrown as it is.
  T& unwrap() & {
    rethrowIfException();
    return std::get<0>(content_);
  }
  T const& unwrap() const& {
    rethrowIfException();
    return std::get<0>(content_);
  }
  T&& unwrap() && {
    rethrowIfException();
    return std::get<0>(std::move(content_));
  }

  std::exception_ptr exception() const noexcept {
    return hasException() ? std::get<1>(content_) : std::exception_ptr();
  }

  ExceptionOr<void> ignoreResult() const;

  template <class V>
  decltype(auto) visit(V&& visitor) const {
    return std::visit(std::forward<V>(visitor), content_);
  }

 private:
  void rethrowIfException() const {
    if (content_.index() == 1) {
      std::rethrow_exception(std::get<1>(content_));
    }
  }

  std::variant<T, std::exception_ptr> content_;
};

template <>
class ExceptionOr<void> {
 public:
  ExceptionOr() = default;
  ExceptionOr(std::exception_ptr&& exception) : content_(std::in_place_index<1>, std::move(exception)) {}
  ExceptionOr(std::exception_ptr const& exception) : content_(std::in_place_index<1>, exception) {}

  bool hasValue() const noexcept { return content_.index() == 0; }
  bool hasException() const noexcept { return content_.index() == 1; }

  void unwrap() const {
    if (content_.index() == 1) {
      std::rethrow_exception(std::get<1>(content_));
    }
    (void)std::get<0>(content_);  // a valueless variant throws bad_variant_access
  }

  std::exception_ptr exception() const noexcept {
    return hasException() ? std::get<1>(content_) : std::exception_ptr();
  }

  ExceptionOr<void> ignoreResult() const { return *this; }

 private:
  std::variant<std::monostate, std::exception_ptr> content_;
};

template <class T>
ExceptionOr<void> ExceptionOr<T>::ignoreResult() const {
  if (hasException()) {
    return ExceptionOr<void>(std::get<1>(content_));
  }
  if (content_.valueless_by_exception()) {
    throw std::bad_variant_access();
  }
  return {};
}

inline ExceptionOr<void> ok() { return {}; }

template <class E>
ExceptionOr<void> wrapException(E&& exception) {
  return ExceptionOr<void>(std::make_exception_ptr(std::forward<E>(exception)));
}

// The exception being handled; outside a handler, a tolva::Exception saying so.
inline ExceptionOr<void> wrapCurrentException() {
  if (auto current = std::current_exception()) {
    return ExceptionOr<void>(std::move(current));
  }
  return wrapException(Exception("Attempting to capture an exception, but no exception is active."));
}

template <class F, class R = std::invoke_result_t<F>>
ExceptionOr<R> runCatchingExceptions(F function) {
  try {
    if constexpr (std::is_void_v<R>) {
      function();
      return ExceptionOr<void>();
    } else {
      return ExceptionOr<R>(function());
    }
  } catch (...) {
    return ExceptionOr<R>(wrapCurrentException().exception());
  }
}

namespace detail {
void logMessage(std::string const& text);
std::string describeException(std::exception_ptr const& exception);
}  // namespace detail

// One result for a range of results: success when none failed, otherwise the
// first failure. When more than one failed, the dropped ones are logged.
template <class Range>
ExceptionOr<void> collapse(Range const& results) {
  auto const end = std::end(results);
  auto first = std::begin(results);
  while (first != end && !first->hasException()) {
    ++first;
  }
  if (first == end) {
    return ok();
  }
  std::size_t failures = 0;
  std::string dropped;
  for (auto it = first; it != end; ++it) {
    if (!it->hasException()) {
      continue;
    }
    if (failures++ > 0) {
      dropped += "\n";
      dropped += detail::describeException(it->exception());
    }
  }
  if (failures >= 2) {
    detail::logMessage("Collapsing " + std::to_string(failures) +
                       " ExceptionOr<void> objects into one. The dropped exceptions are:" + dropped);
  }
  return first->ignoreResult();
}

}  // namespace tolva::utils::ts
