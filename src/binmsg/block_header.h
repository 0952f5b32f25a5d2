#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace tolva {

// The message number in a block header.
enum class MessageType : std::uint16_t {};

constexpr MessageType messageType(std::uint16_t number) noexcept { return static_cast<MessageType>(number); }
constexpr std::uint16_t toNumber(MessageType type) noexcept { return static_cast<std::uint16_t>(type); }

// Written as "0x" and the number in hexadecimal; the stream is left decimal.
std::ostream& operator<<(std::ostream& out, MessageType type);

// Whether blocks of this message number carry a path part (a 16-bit length and
// the path text) in front of their data.
bool messageTypeHasPath(MessageType type) noexcept;

namespace session_protocol {

// The 12-byte header in front of every block, little-endian on the wire:
// type, a reserved word, the block length (header included), the reference
// that pairs a reply with its request, a reserved word.
class BlockHeader {
 public:
  struct Header {
    MessageType type{};
    std::uint16_t reserved0 = 0;
    std::uint32_t length = 0;
    std::uint16_t reference = 0;
    std::uint16_t reserved1 = 0;
  };
  static_assert(sizeof(Header) == 12);

  BlockHeader() = default;
  // The header of a block carrying `payload` (with its path part, if any).
  BlockHeader(MessageType type, std::uint16_t reference, std::vector<std::uint8_t> const& payload);
  // The 12 bytes as they arrived.
  explicit BlockHeader(void const* bytes);

  // Appends the 12 wire bytes.
  void serialize(std::vector<std::uint8_t>& out) const;

  MessageType type() const noexcept { return header_.type; }
  std::uint32_t length() const noexcept { return header_.length; }
  std::uint16_t reference() const noexcept { return header_.reference; }

  static constexpr std::size_t sizeBytes() noexcept { return sizeof(Header); }

 private:
  Header header_{};
};

}  // namespace session_protocol
}  // namespace tolva
