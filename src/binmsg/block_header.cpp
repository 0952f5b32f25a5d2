#include "binmsg/block_header.h"

#include <array>
#include <cstring>
#include <ios>

namespace tolva {

std::ostream& operator<<(std::ostream& out, MessageType type) {
  return out << "0x" << std::hex << toNumber(type) << std::dec;
}

bool messageTypeHasPath(MessageType type) noexcept {
  static constexpr auto pathless = [] {
    std::array<bool, 54> table{};
    for (int n : {1, 3, 6, 10, 12, 14, 15, 16, 22, 23, 24, 25, 32, 36, 38, 50, 51, 52, 53}) {
      table[n] = true;
    }
    return table;
  }();
  auto const number = toNumber(type);
  return number >= pathless.size() || !pathless[number];
}

namespace session_protocol {

namespace {
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get16(std::uint8_t const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(std::uint8_t const* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace

BlockHeader::BlockHeader(MessageType type, std::uint16_t reference, std::vector<std::uint8_t> const& payload) {
  header_.type = type;
  header_.length = static_cast<std::uint32_t>(payload.size() + sizeBytes());
  header_.reference = reference;
}

BlockHeader::BlockHeader(void const* bytes) {
  auto const* p = static_cast<std::uint8_t const*>(bytes);
  header_.type = messageType(get16(p));
  header_.reserved0 = get16(p + 2);
  header_.length = get32(p + 4);
  header_.reference = get16(p + 8);
  header_.reserved1 = get16(p + 10);
}

void BlockHeader::serialize(std::vector<std::uint8_t>& out) const {
  put16(out, toNumber(header_.type));
  put16(out, 0);
  put32(out, header_.length);
  put16(out, header_.reference);
  put16(out, 0);
}

}  // namespace session_protocol
}  // namespace tolva
