#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tolva::testing {

// Little-endian bytes built field by field at given offsets.
struct Bytes {
  std::vector<std::uint8_t> data;
  explicit Bytes(std::size_t size) : data(size, 0) {}
  template <class T>
  Bytes& put(std::size_t offset, T value) {
    std::memcpy(data.data() + offset, &value, sizeof(T));
    return *this;
  }
  std::span<std::byte const> span() const { return std::as_bytes(std::span(data)); }
};

}  // namespace tolva::testing
