#include "capi/string_out.h"

#include <cstring>

namespace tolva {

std::size_t asciizLenSafe(char const* text) noexcept {
  return text == nullptr ? 0 : ::strnlen(text, maxAsciizLength);
}

QXResult_enum copyIfSpace(QXResult_enum code, std::string const& text, char* buffer, unsigned int size) noexcept {
  if (code != QX_SUCCESS) return code;
  if (buffer == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  if (text.size() >= size) return QX_ERROR_LENGTH;
  stringNCopy(buffer, text.c_str(), size - 1);
  buffer[size - 1] = '\0';
  return QX_SUCCESS;
}

}  // namespace tolva
