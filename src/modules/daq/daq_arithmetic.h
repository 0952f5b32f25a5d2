#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/logging/log_record.h"

namespace tolva::detail {

// A recording buffer's period in whole microseconds, as the buffer periods are planned; a duration out of
// range is clamped into 0 ... 1e15 µs.
inline std::chrono::nanoseconds bufferPeriod(double seconds) {
  auto const micros = std::clamp(seconds * 1e6, 0.0, 1e15);
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

// a · b, saturated at the top of the range.
inline std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A tick count moved by a signed offset, kept within 0 ... 2^64 - 1.
inline std::uint64_t addSignedTicks(std::uint64_t base, std::int64_t offset) {
  if (offset >= 0) {
    auto const sum = base + static_cast<std::uint64_t>(offset);
    return sum < base ? std::numeric_limits<std::uint64_t>::max() : sum;
  }
  auto const magnitude = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return base > magnitude ? base - magnitude : 0;
}

// Where `index` stands among a path's signal indices; 0, logged, when absent.
inline std::uint64_t signalPosition(std::vector<unsigned long> const& indices, std::uint64_t index) {
  auto const found = std::find(indices.begin(), indices.end(), index);
  if (found == indices.end()) {
    TOLVA_LOG(error) << "Unknown signal index, using first registered signal.";
    return 0;
  }
  return static_cast<std::uint64_t>(found - indices.begin());
}

}  // namespace tolva::detail
