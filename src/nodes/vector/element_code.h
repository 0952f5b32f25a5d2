#pragma once

#include <cstddef>

#include "nodes/vector/vector_element.h"
#include "tolva/qx_records.h"

namespace tolva {

// The element size for an element type code as it arrives from a peer or a
// file: a code beyond the enumeration is an unknown type (size 0), and is never
// made a value of the enumeration.
inline std::size_t elementSizeOfCode(unsigned code) noexcept {
  return code <= QXVET_COMPLEX_DOUBLE ? getElementSize(static_cast<QXVectorElementType_enum>(code)) : 0;
}

}  // namespace tolva
