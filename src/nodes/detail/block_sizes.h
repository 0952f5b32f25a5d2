#pragma once

#include <bit>
#include <cstddef>

namespace tolva::detail {

// The capacity a recycled block for `bytes` is made with: four sizes to each
// doubling (at most a quarter more than asked). A poll's blocks then serve the
// requests of the next, which are about as large but rarely as large to the
// byte: a block kept at its exact size would turn away every slightly larger
// request, and that request would take fresh memory. `bytes` itself where
// rounding up would overflow.
constexpr std::size_t blockSizeClass(std::size_t bytes) noexcept {
  if (bytes < 8) return bytes;
  std::size_t const step = std::bit_floor(bytes) / 4;
  std::size_t const rounded = (bytes + step - 1) / step * step;
  return rounded < bytes ? bytes : rounded;
}

}  // namespace tolva::detail
