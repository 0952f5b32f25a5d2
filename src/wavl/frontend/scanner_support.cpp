#include "wavl/frontend/scanner_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/throw_exception.hpp>

namespace tolva::detail {

void wavlScannerFatalError(char const* message) { BOOST_THROW_EXCEPTION(WavlScannerFatalError(message)); }

double scanHexConstant(char const* text) {
  // strtoull saturates beyond 64 bits; the literal is then cut to a 32-bit word.
  auto const wide = std::strtoull(text, nullptr, 16);
  return static_cast<double>(static_cast<std::uint32_t>(wide));
}

double scanBinaryConstant(char const* digits) { return static_cast<double>(std::stoull(digits, nullptr, 2)); }

double scanDecimalConstant(char const* text) {
  auto const wide = std::strtoll(text, nullptr, 10);
  return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(wide)));
}

double scanRealConstant(char const* text) { return std::strtod(text, nullptr); }

}  // namespace tolva::detail
