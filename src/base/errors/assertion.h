#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace tolva::detail {

// Throws QXInternalException "Internal error: <text> (<condition>)" with the place of the assertion as its
// throw location, so that Exception::info() names the file and line. When the condition was one comparison,
// `operands` holds both sides as they were, "<left> <op> <right>", and the message ends
// "(<condition> [<operands>])".
[[noreturn]] void assertionFailed(std::string_view condition, std::string_view text, char const* file, int line,
                                  char const* function, std::string_view operands = {});

// An operand that can be kept by value and shown: numbers, enumerators (as their number), pointers (as an
// address). Other operands are compared as written and left out of the message.
template <class T>
concept ShownOperand =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> || std::is_null_pointer_v<T>;

struct UnshownOperand {};

template <class T>
using KeptOperand = std::conditional_t<ShownOperand<std::remove_cvref_t<T>>, std::remove_cvref_t<T>, UnshownOperand>;

std::string showOperand(bool value);
std::string showOperand(char value);
std::string showOperand(signed char value);
std::string showOperand(unsigned char value);
std::string showOperand(long long value);
std::string showOperand(unsigned long long value);
std::string showOperand(float value);
std::string showOperand(double value);
std::string showOperand(long double value);
std::string showOperand(void const* value);
std::string showOperand(std::nullptr_t);
std::string showOperand(UnshownOperand);

template <class T>
std::string showKept(T const& value) {
  if constexpr (std::is_same_v<T, UnshownOperand> || std::is_same_v<T, bool> || std::is_same_v<T, char> ||
                std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> || std::is_floating_point_v<T> ||
                std::is_null_pointer_v<T>) {
    return showOperand(value);
  } else if constexpr (std::is_enum_v<T>) {
    return showKept(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_pointer_v<T>) {
    return showOperand(static_cast<void const*>(value));
  } else if constexpr (std::is_signed_v<T>) {
    return showOperand(static_cast<long long>(value));
  } else {
    return showOperand(static_cast<unsigned long long>(value));
  }
}

template <class T>
KeptOperand<T> keepOperand(T const& value) {
  if constexpr (std::is_same_v<KeptOperand<T>, UnshownOperand>) {
    return {};
  } else {
    return value;
  }
}

// What an assertion found: whether it held and, for one comparison, both sides.
template <class L, class R>
struct AssertionComparison {
  bool holds;
  std::string_view op;
  L left;
  R right;

  explicit operator bool() const { return holds; }
  std::string operands() const {
    if constexpr (std::is_same_v<L, UnshownOperand> && std::is_same_v<R, UnshownOperand>) {
      return {};
    } else {
      return showKept(left) + " " + std::string(op) + " " + showKept(right);
    }
  }
};

struct AssertionResult {
  bool holds;

  explicit operator bool() const { return holds; }
  static std::string operands() { return {}; }
};

// The left side of the condition, captured by `AssertionStart{} <= condition`: `<=` binds looser than
// arithmetic and shifts, tighter than `==` and `!=`, and as the leftmost relational operator it goes first, so
// `a + 1 == b` arrives as `(start <= a + 1) == b` and `a < b` as `(start <= a) < b`.
// A condition joined by `&&` or `||` is evaluated as written (short-circuit kept) and shows no operands.
template <class T>
struct AssertionOperand {
  T const& value;

  explicit operator bool() const { return static_cast<bool>(value); }

  template <class R>
  auto compare(bool holds, std::string_view op, R const& right) const {
    return AssertionComparison<KeptOperand<T>, KeptOperand<R>>{holds, op, keepOperand(value), keepOperand(right)};
  }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
  // The comparisons are the ones the condition names, with the operand types it gives them. A literal such as
  // the 2 of `size == 2` arrives here as an int: the built-in comparison is the same, the warning is not meant.
  template <class R>
  auto operator==(R const& right) const {
    return compare(value == right, "==", right);
  }
  template <class R>
  auto operator!=(R const& right) const {
    return compare(value != right, "!=", right);
  }
  template <class R>
  auto operator<(R const& right) const {
    return compare(value < right, "<", right);
  }
  template <class R>
  auto operator<=(R const& right) const {
    return compare(value <= right, "<=", right);
  }
  template <class R>
  auto operator>(R const& right) const {
    return compare(value > right, ">", right);
  }
  template <class R>
  auto operator>=(R const& right) const {
    return compare(value >= right, ">=", right);
  }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

  // Bitwise operators bind looser than `<=`: their result becomes the value the condition goes on with.
  template <class R>
  auto operator&(R const& right) const {
    return AssertionValue<decltype(value & right)>{value & right};
  }
  template <class R>
  auto operator|(R const& right) const {
    return AssertionValue<decltype(value | right)>{value | right};
  }
  template <class R>
  auto operator^(R const& right) const {
    return AssertionValue<decltype(value ^ right)>{value ^ right};
  }

 private:
  template <class V>
  struct AssertionValue {
    V value;
    explicit operator bool() const { return static_cast<bool>(value); }
  };
};

struct AssertionStart {
  template <class T>
  AssertionOperand<T> operator<=(T const& value) const {
    return {value};
  }
};

// Settles what the condition gave into a value that outlives the condition's temporaries.
inline AssertionResult settleAssertion(bool holds) { return {holds}; }
template <class L, class R>
AssertionComparison<L, R> settleAssertion(AssertionComparison<L, R> const& comparison) {
  return comparison;
}
template <class T>
AssertionResult settleAssertion(T const& operand)
  requires requires { static_cast<bool>(operand); }
{
  return {static_cast<bool>(operand)};
}

}  // namespace tolva::detail

// `start <= a == b` reads to the compiler like a comparison chain; it is the capture above, on purpose.
#if defined(__GNUC__)
#define TOLVA_ASSERT_START_SUPPRESS _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wparentheses\"")
#define TOLVA_ASSERT_END_SUPPRESS _Pragma("GCC diagnostic pop")
#else
#define TOLVA_ASSERT_START_SUPPRESS
#define TOLVA_ASSERT_END_SUPPRESS
#endif

// States an invariant that only a bug of ours can break. It is checked in every build (never compiled out) and,
// when broken, throws the internal error instead of aborting, so that a module thread hands it to its exception
// carrier and the caller sees where the code went wrong. A condition that is one comparison (`a == b`,
// `size + n <= capacity`) names both sides' values in the message; the condition is evaluated once.
#define TOLVA_ASSERT(condition, text)                                                                                 \
  do {                                                                                                                \
    TOLVA_ASSERT_START_SUPPRESS                                                                                       \
    if (auto const tolvaAssertion = ::tolva::detail::settleAssertion(::tolva::detail::AssertionStart{} <= condition); \
        !tolvaAssertion) [[unlikely]] {                                                                               \
      ::tolva::detail::assertionFailed(#condition, (text), __FILE__, __LINE__, __func__, tolvaAssertion.operands());  \
    }                                                                                                                 \
    TOLVA_ASSERT_END_SUPPRESS                                                                                         \
  } while (false)

// Marks a place that only a bug of ours can reach, such as the end of a function whose switch over one of our
// enums returns in every case: the switch names each enumerator, so `-Wswitch` flags a new one, and a value
// without an enumerator (a bad cast) throws the internal error with this place instead of running on.
#define TOLVA_UNREACHABLE(text) ::tolva::detail::assertionFailed("unreachable", (text), __FILE__, __LINE__, __func__)
