#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "nodes/mattree.h"

namespace tolva {

// Splits a node path into path-tree keys. The path is split at "/", empty
// parts skipped. With `numbersAreIndices`, a part made only of the digits 0-9
// is no key of its own but the index of the next named part (a later number
// replaces a pending one; a number beyond 64 bits throws std::out_of_range);
// an index left at the end of the path becomes the key ("value", index). Every
// other part is a key with the pending index, 0 when none is pending; with
// `dotsToUnderscores` each "." in it becomes "_".
//
// /dev1/demods/3/sample gives (dev1, 0), (demods, 0), (sample, 3), and
// /dev1/sigouts/0/amplitudes/3 ends in (amplitudes, 0), (value, 3).
template <class T>
std::deque<typename mattree<T>::keyindex> pathToBranch(std::string const& path, bool numbersAreIndices,
                                                        bool dotsToUnderscores) {
  std::deque<typename mattree<T>::keyindex> keys;
  std::uint64_t index = 0;
  bool pending = false;
  std::size_t position = 0;
  while (position <= path.size()) {
    std::size_t end = path.find('/', position);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(position, end - position);
    position = end + 1;
    if (part.empty()) continue;
    bool const number = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numbersAreIndices && number) {
      // stoull accepts every digit run and reports the ones beyond 64 bits.
      index = std::stoull(part);
      pending = true;
      continue;
    }
    if (dotsToUnderscores) std::replace(part.begin(), part.end(), '.', '_');
    keys.push_back({std::move(part), pending ? index : 0});
    pending = false;
    index = 0;
  }
  if (pending) keys.push_back({"value", index});
  return keys;
}

}  // namespace tolva
