#pragma once

#include <memory>
#include <vector>

#include "nodes/node_traits.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva::testing {

// A timestamped double node with one chunk per entry of `chunks`, each holding
// samples at the given timestamps with value = timestamp.
inline std::shared_ptr<QxData<CoreDouble>> doubleNode(std::vector<std::vector<std::uint64_t>> const& chunks) {
  auto node = std::make_shared<QxData<CoreDouble>>(true);
  for (auto const& timestamps : chunks) {
    node->growBy(1);
    for (auto t : timestamps) node->pushBackChunk(CoreDouble(t, static_cast<double>(t)));
    if (!timestamps.empty()) node->setNodeLastTimeStamp(timestamps.back());
  }
  return node;
}

// A timestamped node of T with one chunk holding `records`; the chunk's last
// timestamp is the last record's.
template <class T>
std::shared_ptr<QxData<T>> recordNode(std::vector<T> const& records) {
  auto node = std::make_shared<QxData<T>>(true);
  node->growBy(1);
  for (auto const& r : records) node->pushBackChunk(r);
  if (!records.empty()) node->setNodeLastTimeStamp(detail::timestampOf(records.back()));
  return node;
}

inline std::vector<std::uint64_t> timestamps(QxDataChunk<CoreDouble> const& chunk) {
  std::vector<std::uint64_t> result;
  for (auto const& s : chunk.data) result.push_back(s.timestamp);
  return result;
}

}  // namespace tolva::testing
