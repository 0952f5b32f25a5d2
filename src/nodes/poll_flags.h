#pragma once

#include <cstdint>

namespace tolva {

// Options of a poll, kept on each node that the poll fills.
enum PollFlags : std::uint32_t {
  DEFAULT = 0x0000,
  // Insert placeholder samples where samples of an equisampled node are missing.
  FILL = 0x0001,
  // Align data that carries timestamps; used by modules, ignored by nodes.
  ALIGN = 0x0002,
  // Throw when sample loss is detected (only together with DETECT).
  THROW = 0x0004,
  // Detect holes in the timestamps of an equisampled node.
  DETECT = 0x0008,
};

}  // namespace tolva
