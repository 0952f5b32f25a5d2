#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tolva {

// Declared type of a name and of an evaluated value. The language keywords
// void, var, string, const, wave and cvar map onto 1 to 6.
enum class VarType : std::int32_t { notype = 0, void_ = 1, var = 2, string = 3, const_ = 4, wave = 5, cvar = 6 };

enum class VarSubType : std::int32_t { none = 0, bool_ = 1, arg = 2, vect = 3 };

class VarTypeException : public std::exception {
 public:
  explicit VarTypeException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "VarType Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// "notype", "void", ...; out-of-range values print as "notype".
std::string str(VarType type);
// "none", "bool", "arg", "vect"; out-of-range values print as "none".
std::string str(VarSubType type);

// Type of the result when a value of type `first` meets one of type `second`.
// The table is not symmetric. Throws VarTypeException for a type outside 0..6.
VarType combine(VarType first, VarType second);
VarSubType combine(VarSubType first, VarSubType second);

}  // namespace tolva
