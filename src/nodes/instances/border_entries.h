#pragma once

// The check for never-set samples at chunk borders, shared by the containers
// that implement hasNans(); included only by the files of this folder.

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "base/logging/log_record.h"

namespace tolva::detail {

// Looks at the first and last sample of the chunk before the last one (when
// there are two chunks or more) and of the last chunk; an entry is invalid when
// `isUnset` says so. Logs one line per invalid entry and reports whether any
// was found.
template <class Node, class Predicate>
bool checkBorderEntries(Node const& node, Predicate isUnset) {
  if (node.size() == 0) {
    return false;
  }
  using Sample = typename std::decay_t<decltype(node.getLast())>;
  std::vector<Sample const*> entries;
  auto addBorders = [&](auto const& chunk) {
    if (!chunk.data.empty()) {
      entries.push_back(&chunk.data.front());
      entries.push_back(&chunk.data.back());
    }
  };
  if (node.size() >= 2) {
    addBorders(node.getPreviousDataChunk());
  }
  addBorders(node.getLastDataChunk());
  bool found = false;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!isUnset(*entries[k])) {
      continue;
    }
    found = true;
    char const* position = k == 0                       ? "front"
                           : k + 1 == entries.size()    ? "back"
                           : k == 2                     ? "front of second chunk"
                                                        : "back of first chunk";
    TOLVA_LOG(status) << "Found invalid entry in data at " << position << ".";
  }
  return found;
}

}  // namespace tolva::detail
