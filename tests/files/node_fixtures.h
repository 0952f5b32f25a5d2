#pragma once

#include <memory>
#include <vector>

#include "nodes/qx_data.h"

namespace tolva::testing {

// A node of T with one chunk per entry of `chunks`.
template <class T>
std::shared_ptr<QxData<T>> chunkedNode(std::vector<std::vector<T>> const& chunks, bool chunked = true,
                                       bool timestamped = true) {
  auto node = std::make_shared<QxData<T>>(timestamped);
  node->setChunked(chunked);
  for (auto const& values : chunks) {
    QxDataChunk<T> chunk;
    chunk.data = values;
    node->pushBackChunk(chunk);
  }
  return node;
}

}  // namespace tolva::testing
