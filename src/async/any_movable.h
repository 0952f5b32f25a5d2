#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tolva::kj_asio {

// Keeps one movable object of any type alive, shared; empty by default. The
// event-loop thread holds what its launch hook returned this way until it stops.
class AnyMovable {
 public:
  AnyMovable() = default;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, AnyMovable>)
  explicit AnyMovable(T&& value) : held_(std::make_shared<std::decay_t<T>>(std::forward<T>(value))) {}

  bool empty() const noexcept { return held_ == nullptr; }

  template <class T>
  T* get() const noexcept {
    return static_cast<T*>(held_.get());
  }

 private:
  std::shared_ptr<void> held_;
};

}  // namespace tolva::kj_asio
