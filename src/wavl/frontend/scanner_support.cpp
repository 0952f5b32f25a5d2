#include "wavl/frontend/scanner_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/throw_exception.hpp>

namespace tolva::detail {

void wavlScannerFatalError(char const* message) { BOOST_THROW_EXCEPTION(WavlScannerFatalError(message)); }

double scanHexConstant(char const* text) {
  // Digit by digit, so that no width limits the value: exact up to 2^53,
  // rounded beyond like any other real.
  double value = 0.0;
  for (char const* digit = text + 2; *digit != '\0'; ++digit) {
    char const c = *digit;
    int const d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
    value = value * 16.0 + d;
  }
  return value;
}

double scanBinaryConstant(char const* digits) { return static_cast<double>(std::stoull(digits, nullptr, 2)); }

// Decimal digits are a real number like any other: strtod reads them
// correctly rounded, whatever their count.
double scanDecimalConstant(char const* text) { return std::strtod(text, nullptr); }

double scanRealConstant(char const* text) { return std::strtod(text, nullptr); }

}  // namespace tolva::detail
