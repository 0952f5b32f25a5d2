#pragma once

#include <cstdint>
#include <string>

namespace tolva {

// Names the entries of a module's result history: a running count of three
// digits (000 to 999, then 000 again) and the local time with four fractional
// digits, "007 14:03:59.1234". A new name is made whenever the key (a
// timestamp of the entry) differs from the last one; the same key gives the
// same name. Used from one thread at a time.
class ChunkNameGenerator {
 public:
  std::string get(std::uint64_t key);

 private:
  int count_ = 0;
  std::uint64_t lastKey_ = 0;
  std::string name_;
};

}  // namespace tolva
