#include "capi/caller_values.h"

#include "base/errors/exception.h"
#include "capi/string_out.h"

namespace tolva {

std::string narrowText(char const* text) { return std::string(text, asciizLenSafe(text)); }

QXVectorElementType_enum elementTypeOf(std::uint32_t code) {
  if (code > QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    BOOST_THROW_EXCEPTION(QXTypeMismatchException("Unknown vector element type " + std::to_string(code)));
  }
  return static_cast<QXVectorElementType_enum>(code);
}

}  // namespace tolva
