/*
 * Checks and converts plain C values from a caller before the layers below use them, throwing for
 * a path or type code that is not acceptable.
 */
#include "capi/caller_values.h"

#include <cstring>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/paths/node_path.h"
#include "capi/string_out.h"
#include "tolva/qx_records.h"

namespace tolva {

std::string narrowText(char const* text) { return std::string(text, asciizLenSafe(text)); }

std::string modulePath(char const* path) {
  // Looks at most one byte past the limit, which is enough to tell a path of exactly
  // QX_MAX_PATH_LENGTH bytes, which passes, from a longer one.
  std::size_t const length = ::strnlen(path, QX_MAX_PATH_LENGTH + 1);
  if (length > QX_MAX_PATH_LENGTH) {
    BOOST_THROW_EXCEPTION(ApiLengthException("The node path '" + std::string(path, 50) +
                                             "...' is too long (more than " + std::to_string(QX_MAX_PATH_LENGTH) +
                                             " bytes)"));
  }
  std::string text(path, length);
  NodePath const checked(text);  // throws for a character a node path refuses
  return text;
}

QXVectorElementType_enum elementTypeOf(std::uint32_t code) {
  // The code is unsigned, so this upper bound suffices as long as COMPLEX_DOUBLE stays the highest
  // element type.
  if (code > QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    BOOST_THROW_EXCEPTION(QXTypeMismatchException("Unknown vector element type " + std::to_string(code)));
  }
  return static_cast<QXVectorElementType_enum>(code);
}

}  // namespace tolva
