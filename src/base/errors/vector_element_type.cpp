/*
 * Gives the storage size of one vector element and rejects unknown types by throwing.
 */
#include "base/errors/vector_element_type.h"

#include <string>

#include "base/errors/exception.h"

namespace tolva {

std::uint64_t vectorElementSizeInBytes(QXVectorElementType_enum type) {
  // Without a default label, a value outside the listed ones leaves the switch and reaches the
  // throw.
  switch (type) {
    case QX_VECTOR_ELEMENT_TYPE_UINT8: return 1;
    case QX_VECTOR_ELEMENT_TYPE_UINT16: return 2;
    case QX_VECTOR_ELEMENT_TYPE_UINT32: return 4;
    case QX_VECTOR_ELEMENT_TYPE_UINT64: return 8;
    case QX_VECTOR_ELEMENT_TYPE_FLOAT: return 4;
    case QX_VECTOR_ELEMENT_TYPE_DOUBLE: return 8;
    case QX_VECTOR_ELEMENT_TYPE_ASCIIZ: return 1;
    // A complex element holds two parts: 2 * 4 bytes here, 2 * 8 below.
    case QX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: return 8;
    case QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: return 16;
  }
  BOOST_THROW_EXCEPTION(QXTypeMismatchException(
      "Unknown vector element type " + std::to_string(static_cast<std::uint32_t>(type))));
}

}  // namespace tolva
