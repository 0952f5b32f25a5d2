#pragma once

#include <bit>
#include <cstdint>

#include "tolva/qx_records.h"

namespace tolva::sim {

// When a scope segment's samples were taken: every 2^rate ticks, the last at
// the header's timestamp. The instruments stamp a segment with its last
// sample and its trigger one span (length · 2^rate ticks) before, so the span
// tells the rate.
struct ScopeShotTiming {
  std::uint32_t rate = 0;
  std::uint64_t firstTimestamp = 0;
};

inline ScopeShotTiming scopeShotTiming(QXScopeWave const& shot) {
  std::uint64_t const length = shot.totalsamples;
  std::uint64_t const span = shot.timestamp - shot.triggertimestamp;
  ScopeShotTiming timing;
  timing.rate = length > 0 && span >= length ? static_cast<std::uint32_t>(std::bit_width(span / length) - 1) : 0;
  timing.firstTimestamp = length > 0 ? shot.timestamp - ((length - 1) << timing.rate) : shot.timestamp;
  return timing;
}

}  // namespace tolva::sim
