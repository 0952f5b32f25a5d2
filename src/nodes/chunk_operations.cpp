#include "nodes/chunk_operations.h"

namespace tolva {

TickType StreamingTransition::timestampForDevice(std::string const& device) const {
  for (auto const& [name, timestamp] : deviceTimestamps) {
    if (name == device) {
      return timestamp;
    }
  }
  return deviceTimestamps.empty() ? 0 : deviceTimestamps.front().second;
}

}  // namespace tolva
