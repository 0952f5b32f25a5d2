#pragma once

// Takes a fuzz input apart into the values a target needs: numbers from its
// front, texts of bounded length, the rest as it is. Running out of bytes
// gives zeros and empty texts, so every input is usable.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace tolva::fuzz {

class Input {
 public:
  Input(std::uint8_t const* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_ - position_; }
  bool empty() const { return remaining() == 0; }

  template <class T>
  T take() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    auto const n = std::min(sizeof(T), remaining());
    if (n != 0) std::memcpy(&value, data_ + position_, n);
    position_ += n;
    return value;
  }

  // A number in [0, bound), bound > 0.
  std::size_t below(std::size_t bound) { return take<std::uint32_t>() % bound; }

  bool flag() { return (take<std::uint8_t>() & 1) != 0; }

  std::vector<std::uint8_t> bytes(std::size_t count) {
    count = std::min(count, remaining());
    std::vector<std::uint8_t> out(data_ + position_, data_ + position_ + count);
    position_ += count;
    return out;
  }

  // A text whose length (below `maxLength`) comes from the input.
  std::string text(std::size_t maxLength) {
    auto const length = below(maxLength);
    auto const b = bytes(length);
    return {b.begin(), b.end()};
  }

  // A text up to the next byte `separator` (dropped) or the end.
  std::string upTo(char separator) {
    auto const* begin = data_ + position_;
    auto const* end = data_ + size_;
    auto const* found = std::find(begin, end, static_cast<std::uint8_t>(separator));
    std::string out(begin, found);
    position_ = static_cast<std::size_t>((found == end ? end : found + 1) - data_);
    return out;
  }

  std::string rest() {
    std::string out(data_ + position_, data_ + size_);
    position_ = size_;
    return out;
  }

 private:
  std::uint8_t const* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Stops the run as a finding: a promise of the decoder did not hold.
[[noreturn]] inline void broken(char const* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace tolva::fuzz
