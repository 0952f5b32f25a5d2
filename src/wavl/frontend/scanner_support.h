#pragma once

#include <stdexcept>

namespace tolva::detail {

// A fault inside the scanner itself (exhausted memory, a broken buffer). It is
// thrown out of the scanner instead of ending the process.
class WavlScannerFatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void wavlScannerFatalError(char const* message);

// Numeric literals of the language. Every literal keeps its value, however
// wide: the compiler decides what does not fit where it is used (an
// immediate beyond 32 bits warns and saturates). A leading zero does not make
// a decimal literal octal.
double scanHexConstant(char const* text);
// Digits after the prefix; more than 64 bits throws std::out_of_range.
double scanBinaryConstant(char const* digits);
double scanDecimalConstant(char const* text);
double scanRealConstant(char const* text);

}  // namespace tolva::detail
