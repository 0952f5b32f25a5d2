#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/paths/node_path.h"
#include "nodes/tick_type.h"

namespace tolva {

// The newest device timestamp seen per device in a session's streamed data,
// devices in the order they were first seen. Values without timestamps of
// their own are stamped from it, so that they sort in with the streams.
class TimestampManager {
 public:
  using Entry = std::pair<std::string, TickType>;
  using Entries = std::vector<Entry>;

  // For the device of the path; paths naming no device are ignored. A smaller
  // value overwrites a larger one.
  void storeCurrentTimestamp(NodePath const& path, TickType timestamp) { storeCurrentTimestamp(path.string(), timestamp); }
  void storeCurrentTimestamp(std::string const& path, TickType timestamp);
  // The device's entry, created with timestamp 1. Throws QXInternalException
  // for an empty name: such a path has no entry.
  Entry& currentTimestampIterForDevice(std::string const& device);
  // Server paths ("/qx/...") get the fake server time, device paths their
  // device's timestamp (created with 1), any other path 1.
  TickType currentTimestampForPath(NodePath const& path) { return currentTimestampForPath(path.string()); }
  TickType currentTimestampForPath(std::string const& path);
  // 1 for an empty name, without an entry.
  TickType currentTimestampForDevice(std::string const& device);
  Entries const& currentTimestamps() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  Entries entries_;
};

// Microseconds since the first call in this process.
TickType fakeCurrentServerTimestamp();

// Whether the path lies below "/qx/", in any letter case.
bool isServerPath(std::string const& path);

}  // namespace tolva
