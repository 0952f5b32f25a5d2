#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nodes/event/event_access.h"
#include "tolva/qx_records.h"

namespace tolva::testing {

// A zero-filled poll event on the heap, its value pointer on its data area.
inline std::unique_ptr<QXEvent> makeEvent(std::string const& path, std::uint32_t valueType) {
  auto event = std::make_unique<QXEvent>();
  std::memset(event.get(), 0, offsetof(QXEvent, data));
  std::strncpy(event->path, path.c_str(), sizeof(event->path) - 1);
  event->valueType = valueType;
  event->value.untyped = event->data;
  return event;
}

// An event carrying `records` back to back.
template <class Record>
std::unique_ptr<QXEvent> makeEvent(std::string const& path, std::uint32_t valueType,
                                   std::vector<Record> const& records) {
  auto event = makeEvent(path, valueType);
  // An empty vector may hold no buffer at all, and memcpy takes no null source even for no bytes.
  if (!records.empty()) std::memcpy(event->data, records.data(), records.size() * sizeof(Record));
  event->count = static_cast<std::uint32_t>(records.size());
  return event;
}

inline std::vector<QXDoubleDataTS> doubles(std::vector<std::uint64_t> const& timestamps, double value = 1.0) {
  std::vector<QXDoubleDataTS> records;
  for (auto ts : timestamps) records.push_back({ts, value + static_cast<double>(ts)});
  return records;
}

}  // namespace tolva::testing
