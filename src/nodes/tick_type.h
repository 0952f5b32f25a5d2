#pragma once

#include <cstdint>

namespace tolva {

// A device timestamp: a count of device clock ticks. A node's time base turns it
// into seconds.
using TickType = std::uint64_t;

}  // namespace tolva
