#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "base/errors/try_and_catch.h"
#include "base/logging/severity.h"

namespace tolva::utils {

// Holds a T whose destructor may throw (pending kj promises, task sets, kj I/O
// contexts) and makes its destruction silent: a failure while tearing the T down
// goes to the debug log and never leaves our destructor, which keeps owners
// noexcept and stack unwinding safe.
template <class T>
class DestructorCatcher {
 public:
  template <class... Args>
    requires std::is_constructible_v<T, Args&&...> &&
             (sizeof...(Args) != 1 || !(std::is_same_v<std::remove_cvref_t<Args>, DestructorCatcher> || ...))
  DestructorCatcher(Args&&... args)  // NOLINT: converting on purpose, it stands in for T
      : value_(std::forward<Args>(args)...) {}

  DestructorCatcher(DestructorCatcher&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    requires std::is_move_constructible_v<T>
      : value_(std::move(other.value_)) {}
  DestructorCatcher(DestructorCatcher const& other)
    requires std::is_copy_constructible_v<T>
      : value_(other.value_) {}

  DestructorCatcher& operator=(DestructorCatcher&& other) noexcept(std::is_nothrow_move_assignable_v<T>)
    requires std::is_move_assignable_v<T>
  {
    value_ = std::move(other.value_);
    return *this;
  }
  DestructorCatcher& operator=(DestructorCatcher const& other)
    requires std::is_copy_assignable_v<T>
  {
    value_ = other.value_;
    return *this;
  }

  ~DestructorCatcher() noexcept {
    try {
      value_.~T();
    } catch (...) {
      logException(logging::Severity::debug, std::current_exception(), "DestructorCatcher dtor", true);
    }
  }

  T& get() noexcept { return value_; }
  T const& get() const noexcept { return value_; }
  T& operator*() noexcept { return value_; }
  T const& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  T const* operator->() const noexcept { return &value_; }
  operator T&() noexcept { return value_; }  // NOLINT: usable wherever the T is
  operator T const&() const noexcept { return value_; }

 private:
  // A union member is not destroyed implicitly, so the destructor above decides
  // how its destruction is guarded.
  union {
    T value_;
  };
};

}  // namespace tolva::utils
