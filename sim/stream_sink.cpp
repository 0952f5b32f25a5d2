#include "sim/stream_sink.h"

#include <algorithm>
#include <cstdio>

namespace tolva::sim {

SubscriberId SubscriberId::forSession(std::uint64_t sessionNumber) {
  // Session numbers take the last eight bytes and a marker byte that no
  // random version-4 client id carries in its version nibble.
  SubscriberId id;
  id.bytes[6] = 0xF0;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(sessionNumber >> (8 * i));
  return id;
}

SubscriberId SubscriberId::fromClientId(std::span<std::uint8_t const> uuid) {
  SubscriberId id;
  std::copy_n(uuid.begin(), std::min<std::size_t>(uuid.size(), 16), id.bytes.begin());
  return id;
}

std::string SubscriberId::toString() const {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

}  // namespace tolva::sim
