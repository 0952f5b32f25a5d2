#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nodes/file_format_properties.h"
#include "nodes/tick_type.h"

namespace tolva {

// Bookkeeping of one grid chunk, owned by the caller (one per node path).
struct ChunkMetaData {
  std::vector<std::uint32_t> cellCounts;  // values written per cell (rows x columns)
  std::vector<std::uint64_t> rowValues;   // one entry per row
  std::uint32_t maxCount = 0;             // largest cell count since the chunk was started
};

// One moment at which the saving of a stream changed.
struct StreamingTransition {
  // The moment in the timestamp of each device.
  std::vector<std::pair<std::string, TickType>> deviceTimestamps;
  // Set: a segment of data starts here; clear: the current segment ends here.
  bool startsSegment = false;
  // Set on the last transition: nodes without timestamps contribute nothing.
  bool excludesUntimed = false;
  // The save settings from this moment on; carried, never read by the nodes.
  FileFormatProperties fileFormat;

  // The timestamp of the first pair naming `device` exactly; without one, the
  // first pair's; without pairs, 0.
  TickType timestampForDevice(std::string const& device) const;
};

using StreamingTransitions = std::vector<StreamingTransition>;

enum class GridMode : std::uint32_t { off = 0, nearest = 1, linear = 2, lanczos = 3, exact = 4 };
enum class GridOperation : std::uint32_t { replace = 0, average = 1, stdev = 2 };
enum class GridDirection : std::uint32_t { forward = 0, reverse = 1, bidirectional = 2 };

}  // namespace tolva
