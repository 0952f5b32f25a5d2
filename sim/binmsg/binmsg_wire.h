#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The server's side of the binary message framing: every block is a 12-byte
// header (type, 0, length including the header, reference, 0; little-endian)
// and a body. The server reads request bodies field by field and writes its
// replies and stream messages into one growing byte buffer.
namespace tolva::sim::binmsg {

constexpr std::size_t headerSize = 12;

// Message numbers of the protocol as the server uses them.
enum Message : std::uint16_t {
  helloMsg = 1,
  listNodesMsg = 2,
  nodeListMsg = 3,
  getMsg = 4,
  getAsPollMsg = 5,
  getStatusMsg = 6,
  setIntegerMsg = 7,
  setDoubleMsg = 8,
  setBytesMsg = 9,
  setStatusMsg = 10,
  subscribeMsg = 11,
  subscribedMsg = 12,
  unsubscribeMsg = 13,
  unsubscribedMsg = 14,
  valueMsg = 15,
  errorMsg = 16,
  updateDevicesMsg = 17,
  devicesUpdatedMsg = 18,
  syncSetIntegerMsg = 19,
  syncSetDoubleMsg = 20,
  syncSetBytesMsg = 21,
  connectDeviceMsg = 22,
  deviceConnectedMsg = 23,
  disconnectDeviceMsg = 24,
  deviceDisconnectedMsg = 25,
  syncMsg = 26,
  syncedMsg = 27,
  asyncSubscribeMsg = 28,
  asyncUnsubscribeMsg = 29,
  asyncGetAsPollMsg = 30,
  vectorBlockMsg = 31,
  vectorAckMsg = 32,
  listNodesJsonMsg = 35,
  nodesJsonMsg = 36,
  getNodesMsg = 37,
  nodeCountMsg = 38,
  nodesEndMsg = 39,
  cancelMsg = 40,
  setComplexMsg = 48,
  syncSetComplexMsg = 49,
  transactionMsg = 50,
  transactionDoneMsg = 51,
  beginTransactionTimeoutMsg = 52,
  endTransactionTimeoutMsg = 53,
};

// A request body that ends before its fields do, or a count that does not
// fit what arrived. The session closes the connection on it.
class MalformedRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a request body field by field; every read is checked against the
// body's end.
class BodyReader {
 public:
  explicit BodyReader(std::span<std::uint8_t const> body) : pos_(body.data()), end_(body.data() + body.size()) {}

  template <class T>
  T read() {
    need(sizeof(T), "number");
    T value;
    std::memcpy(&value, pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  // A 16-bit length and that many bytes.
  std::string readString() { return std::string(readStringView()); }
  // The same, as a view into the body.
  std::string_view readStringView() {
    auto const length = read<std::uint16_t>();
    need(length, "string");
    std::string_view text(reinterpret_cast<char const*>(pos_), length);
    pos_ += length;
    return text;
  }
  std::span<std::uint8_t const> readBytes(std::uint64_t count) {
    need(count, "byte run");
    std::span<std::uint8_t const> bytes(pos_, static_cast<std::size_t>(count));
    pos_ += count;
    return bytes;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

 private:
  void need(std::uint64_t bytes, char const* what) const {
    if (bytes > remaining()) {
      throw MalformedRequest(std::string("request body ends inside a ") + what + " (" + std::to_string(bytes) +
                             " bytes wanted, " + std::to_string(remaining()) + " left)");
    }
  }

  std::uint8_t const* pos_;
  std::uint8_t const* end_;
};

// Blocks written back to back into one buffer, each header patched with its
// length when the block ends.
class BlockWriter {
 public:
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }

  void begin(std::uint16_t type, std::uint16_t reference) {
    start_ = bytes_.size();
    put(type);
    put(std::uint16_t{0});
    put(std::uint32_t{0});
    put(reference);
    put(std::uint16_t{0});
  }
  // Patches the length; a block longer than 32 bits can hold is a fault of
  // the server itself.
  void end() {
    auto const length = bytes_.size() - start_;
    if (length > UINT32_MAX) throw std::length_error("qxsim: block longer than its length field");
    auto const value = static_cast<std::uint32_t>(length);
    std::memcpy(bytes_.data() + start_ + 4, &value, sizeof value);
  }
  // A block without body.
  void headerOnly(std::uint16_t type, std::uint16_t reference) {
    begin(type, reference);
    end();
  }

  template <class T>
  void put(T value) {
    putBytes(&value, sizeof(T));
  }
  // Appended in one copy: the buffer is not cleared first.
  void putBytes(void const* data, std::size_t size) {
    if (size == 0) return;
    auto const* first = static_cast<std::uint8_t const*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
  }
  // Room for `size` more bytes, so that a large block is not moved as it grows.
  void reserve(std::size_t size) { bytes_.reserve(bytes_.size() + size); }
  // A 16-bit length and the text; longer texts are cut at 65535 bytes.
  void putString(std::string_view text) {
    auto const length = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), UINT16_MAX));
    put(length);
    putBytes(text.data(), length);
  }
  std::size_t size() const { return bytes_.size(); }
  // Overwrites a 32-bit field written earlier at `offset`.
  void patch(std::size_t offset, std::uint32_t value) { std::memcpy(bytes_.data() + offset, &value, sizeof value); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
};

// An error reply: the code, then the text with a 32-bit length.
inline void putError(BlockWriter& out, std::uint16_t reference, std::uint16_t code, std::string_view text) {
  out.begin(errorMsg, reference);
  out.put(code);
  out.put(static_cast<std::uint32_t>(text.size()));
  out.putBytes(text.data(), text.size());
  out.end();
}

}  // namespace tolva::sim::binmsg
