#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/variant.hpp>

namespace tolva {

// The longest string a compilation builds. Strings name nodes, files and
// messages; a string joined to itself in an unrolled loop doubles on every
// pass, and a few dozen passes would ask for more memory than any machine has.
inline constexpr std::size_t maxStringLength = std::size_t{1} << 20;

// Failure of a Value conversion or comparison on a value without a type.
class ValueException : public std::exception {
 public:
  explicit ValueException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "Value Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// A constant known while compiling: an int, a bool, a double or a text, or
// nothing (the value of a result that lives in a register).
class Value {
 public:
  enum ValueType : std::int32_t { none = 0, integer = 1, boolean = 2, real = 3, string = 4 };

  Value() = default;
  Value(int v) : type(integer), value(v) {}
  Value(bool v) : type(boolean), value(v) {}
  Value(double v) : type(real), value(v) {}
  Value(std::string v) : type(string), value(std::move(v)) {}
  // Without this a string literal would pick the bool constructor.
  Value(char const* v) : Value(std::string(v)) {}

  ValueType getType() const { return type; }

  int toInt() const;
  double toDouble() const;
  bool toBool() const;
  std::string toString() const;

  // Values of different kinds are never equal; doubles are equal within 2^-52.
  bool operator==(Value const& other) const;

  ValueType type = none;
  boost::variant<int, bool, double, std::string> value{0};
};

}  // namespace tolva
