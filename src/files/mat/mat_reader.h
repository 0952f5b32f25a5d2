#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "files/mat/mat_elements.h"

namespace tolva {

// Inflated data larger than this is refused unless a caller asks for more.
inline constexpr std::size_t kMATInflateLimit = std::size_t{1} << 30;

// Reads one data element from the stream's current position (a numeric data
// element, an array with everything in it, or a compressed element holding
// one). Every count is checked against the bytes of the element that holds
// it and against what the stream delivers; malformed input throws an
// Exception and nothing beyond the element's own bytes is consumed.
// At the end of the stream an empty numeric element is returned; a small
// data element at element level gives an empty pointer.
MATBase::Ptr_t deserializeElement(std::istream& in, std::size_t inflateLimit = kMATInflateLimit);

// The empty numeric data element for a tag's data type.
MATBase::Ptr_t createElement(MATTag const& tag);
// The element shell for the array class of `flags`; logical arrays come back
// as uint8 arrays.
MATBase::Ptr_t createElement(MATFlags const& flags);

// Inflates the zlib stream `in` and appends the result to `out`; refuses to
// produce more than `limit` bytes.
void decompressVector(std::vector<char> const& in, std::vector<char>& out, std::size_t limit = kMATInflateLimit);

std::ostream& operator<<(std::ostream& out, MATType_enum type);
std::ostream& operator<<(std::ostream& out, MATArrayType_enum arrayClass);

}  // namespace tolva
