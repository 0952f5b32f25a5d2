/*
 * Loads a hexadecimal memory image into a caller's buffer with a state machine fed one character
 * at a time. The file is read in blocks, but all parsing state lives in the reader, so a token or
 * comment may span two blocks. Digits are collected until a separator or the end of the file
 * completes the token, which then either moves the write position or stores bytes there. The first
 * error ends the load.
 */
#include "base/utils/mem_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "tolva/qx_types.h"

namespace tolva {

namespace {

// The longest accepted token has 4095 digits; the bound also limits how much memory a file without
// separators can take.
constexpr std::size_t maxTokenDigits = 4096;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that isHex accepts. Setting bit 0x20 folds upper case to lower, so 'F'
// (0x46) becomes 'f' (0x66) and gives 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/'; }

class MemImageReader {
 public:
  // A null buffer counts as size 0, so comments and addresses still parse but the first data byte
  // gives QX_ERROR_LENGTH.
  MemImageReader(char* buffer, unsigned int size, int* bytesUsed)
      : buffer_(buffer), size_(buffer ? size : 0), bytesUsed_(bytesUsed) {}

  int step(char c) {
    int result = QX_SUCCESS;
    switch (state_) {
      case State::idle:
        result = idle(c);
        break;
      case State::slash:
        if (c == '/') {
          state_ = State::lineComment;
        } else if (c == '*') {
          state_ = State::blockComment;
        } else {
          result = QX_ERROR_COMMAND;
        }
        break;
      case State::lineComment:
        if (c == '\n') state_ = State::idle;
        break;
      case State::blockComment:
        if (c == '/' && previous_ == '*') state_ = State::idle;
        break;
      case State::address:
      case State::data:
        if (isHex(c)) {
          if (token_.size() >= maxTokenDigits) return QX_ERROR_LENGTH;
          token_ += c;
        } else if (isSeparator(c)) {
          result = finishToken();
          // A slash ends the token and also begins a comment, so it is handled a second time from
          // the idle state: "12//x" stores 0x12 and skips the rest of the line.
          if (result == QX_SUCCESS && c == '/') result = idle(c);
        } else {
          result = QX_ERROR_COMMAND;
        }
        break;
    }
    // Updated after the switch, so that a block comment sees the character before the current one
    // when it looks for its end.
    previous_ = c;
    return result;
  }

  // A token still open when the file ends counts like one ended by a separator.
  int finish() { return state_ == State::address || state_ == State::data ? finishToken() : QX_SUCCESS; }

 private:
  enum class State { idle, slash, lineComment, blockComment, address, data };

  int idle(char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return QX_SUCCESS;
    if (c == '/') {
      state_ = State::slash;
    } else if (c == '@') {
      token_.clear();
      state_ = State::address;
    } else if (isHex(c)) {
      // The character that opens a data token is already its first digit, unlike the '@' of an
      // address.
      token_.assign(1, c);
      state_ = State::data;
    } else {
      return QX_ERROR_COMMAND;
    }
    return QX_SUCCESS;
  }

  int finishToken() {
    // Saved because the state returns to idle before the token is interpreted.
    auto const kind = state_;
    state_ = State::idle;
    if (token_.size() >= maxTokenDigits) return QX_ERROR_LENGTH;
    if (kind == State::address) {
      std::uint32_t value = 0;  // keeps the low 32 bits
      for (char d : token_) value = (value << 4) | static_cast<std::uint32_t>(hexValue(d));
      position_ = value;
      return QX_SUCCESS;
    }
    std::size_t i = 0;
    // An odd digit count makes the first digit a byte of its own, as if a zero stood before it:
    // "ABC" stores 0x0A, then 0xBC.
    if (token_.size() % 2 == 1) {
      if (!writeBuffer(static_cast<unsigned char>(hexValue(token_[0])))) return QX_ERROR_LENGTH;
      i = 1;
    }
    for (; i < token_.size(); i += 2) {
      if (!writeBuffer(static_cast<unsigned char>(hexValue(token_[i]) * 16 + hexValue(token_[i + 1])))) {
        return QX_ERROR_LENGTH;
      }
    }
    return QX_SUCCESS;
  }

  bool writeBuffer(unsigned char byte) {
    // An address beyond the buffer is no error until a byte is written there. The position has 64
    // bits, so advancing past 0xFFFFFFFF does not wrap to the start.
    if (position_ >= size_) return false;
    buffer_[position_++] = static_cast<char>(byte);
    // Keeps the highest end reached, as addresses may go backwards: "@10 AA @0 BB" leaves 17. This
    // relies on the count having been zeroed before reading.
    if (bytesUsed_ && static_cast<std::uint64_t>(*bytesUsed_) < position_) {
      *bytesUsed_ = static_cast<int>(position_);
    }
    return true;
  }

  char* buffer_;
  std::uint64_t size_;
  int* bytesUsed_;
  State state_ = State::idle;
  std::string token_;
  std::uint64_t position_ = 0;
  char previous_ = '\0';
};

}  // namespace

int readMEMFile(char const* fileName, char* buffer, unsigned int bufferSize, int* bytesUsed) {
  if (bytesUsed) *bytesUsed = 0;
  if (buffer) std::memset(buffer, 0, bufferSize);
  if (!fileName) return QX_ERROR_FILE;
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) return QX_ERROR_FILE;
  MemImageReader reader(buffer, bufferSize, bytesUsed);
  std::array<char, 4096> block{};
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and fails the stream, yet its characters still have to
    // be parsed.
    auto const count = in.gcount();
    for (std::streamsize i = 0; i < count; ++i) {
      if (auto const result = reader.step(block[static_cast<std::size_t>(i)]); result != QX_SUCCESS) return result;
    }
  }
  if (in.bad()) return QX_ERROR_FILE;
  return reader.finish();
}

}  // namespace tolva
