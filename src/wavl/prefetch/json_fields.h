#pragma once

#include <cstdint>

#include <boost/json/value.hpp>

namespace tolva::detail {

// A JSON number that converts exactly to an unsigned integer (a non-negative
// integer, or a floating value with an integral value), cut to its low 32
// bits. Anything else throws the JSON library's conversion error.
inline std::uint32_t unsigned32(boost::json::value const& value) {
  return static_cast<std::uint32_t>(value.to_number<std::uint64_t>());
}

}  // namespace tolva::detail
