#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "nodes/continuous_time.h"
#include "nodes/event/event_access.h"
#include "nodes/qx_data.h"
#include "nodes/vector/rhv_vector_data.h"
#include "nodes/vector/vector_frames.h"

namespace tolva {

// Appends the vector frames of a polled event to a vector node. The frames go
// to the assembler inside the node's last value, so a transfer may span
// several events; each finished transfer is moved into the last chunk (one is
// added when the node has none) and the last value starts afresh.
//
// A transfer the device reports as failed is stored too, flagged and without
// data. An extra header the record refuses throws at once: the record is not
// stored, later frames of the event are not read, and the next transfer starts
// with its first block.
template <class T>
void appendVectorData(QxData<T>& node, QXEvent const& event) {
  std::string const path = getPath(event);
  node.checkAppendOrigin(path);
  auto const frames = vectorFrames(event);
  node.setName(path);
  for (QXVectorData const* frame : frames) {
    T& last = node.last_;
    if (!last.updateFrom(*frame)) {
      continue;
    }
    if constexpr (std::is_same_v<T, RhvWaveformVectorData>) {
      if (last.receivedValidData()) {
        last.convertForApi();
      }
    }
    if (node.empty()) {
      node.growBy(1);
    }
    auto& chunk = node.getLastDataChunk();
    updateLastTimestamp(chunk.continuousTime, last.timestamp);
    chunk.data.push_back(std::move(last));
    last = T{};
  }
}

}  // namespace tolva
