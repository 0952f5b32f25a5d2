#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <ostream>
#include <utility>

namespace tolva::utils {

// A value of representation T that the empty type Tag makes a type of its own,
// so that arguments of one representation but different meaning cannot be
// swapped or mixed. Copies, compares and hashes like the held value.
template <class T, class Tag>
class TypedValue {
 public:
  using ValueType = T;
  using TagType = Tag;

  TypedValue() = default;
  explicit TypedValue(T value) : value_(std::move(value)) {}

  T const& get() const& noexcept { return value_; }
  T& get() & noexcept { return value_; }
  T&& get() && noexcept { return std::move(value_); }

  T const& operator*() const noexcept { return value_; }
  T const* operator->() const noexcept { return &value_; }

  friend bool operator==(TypedValue const& a, TypedValue const& b) { return a.value_ == b.value_; }
  friend auto operator<=>(TypedValue const& a, TypedValue const& b) {
    if constexpr (std::three_way_comparable<T>) {
      return a.value_ <=> b.value_;
    } else {
      // Representations that only offer operator< (such as Boost's UUID).
      if (a.value_ < b.value_) return std::weak_ordering::less;
      if (b.value_ < a.value_) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
  }

  friend std::ostream& operator<<(std::ostream& out, TypedValue const& v) { return out << v.value_; }

 private:
  T value_{};
};

}  // namespace tolva::utils

template <class T, class Tag>
struct std::hash<tolva::utils::TypedValue<T, Tag>> {
  std::size_t operator()(tolva::utils::TypedValue<T, Tag> const& v) const noexcept(noexcept(std::hash<T>{}(v.get()))) {
    return std::hash<T>{}(v.get());
  }
};
