#pragma once

#include <cstddef>
#include <string>

#include "tolva/qx_types.h"

namespace tolva {

// The longest text asciizLenSafe() measures, and so the longest narrow text
// the C functions read from a caller.
inline constexpr std::size_t maxAsciizLength = 65536;

// strncpy/wcsncpy: copies up to the first terminator of `source`, at most
// `count` characters, and pads the rest of the `count` with zeros.
template <class Char>
void stringNCopy(Char* destination, Char const* source, std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i < count && source[i] != Char{}; ++i) destination[i] = source[i];
  for (; i < count; ++i) destination[i] = Char{};
}

// The bytes before the first NUL, looking at no more than maxAsciizLength of
// them (which is the result when none of those is a NUL). A null pointer is 0.
std::size_t asciizLenSafe(char const* text) noexcept;

// Hands a text to a caller buffer of `size` bytes without reporting a length.
// A non-zero `code` is returned as it is and nothing is written; a null
// buffer gives QX_ERROR_INVALID_ARGUMENT; a text of `size` bytes or more
// QX_ERROR_LENGTH with nothing written. Otherwise the whole buffer is
// written: the text, then zeros.
QXResult_enum copyIfSpace(QXResult_enum code, std::string const& text, char* buffer, unsigned int size) noexcept;

// Hands a text with its terminator to a caller buffer of `size` characters
// and reports the characters needed in `length` (the text's plus one). A
// non-zero `code` is returned as it is and nothing is written; a null buffer
// gives QX_ERROR_INVALID_ARGUMENT; a buffer smaller than `length` gives
// QX_ERROR_LENGTH with `length` set and the buffer untouched. Exactly
// `length` characters are written, never more.
template <class Char>
QXResult_enum copyIfSpace(QXResult_enum code, std::basic_string<Char> const& text, Char* buffer, unsigned int size,
                          unsigned int& length) noexcept {
  if (code != QX_SUCCESS) return code;
  if (buffer == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  // A text too long for the length to count is too long for any buffer.
  if (text.size() >= static_cast<std::size_t>(~0u)) {
    length = ~0u;
    return QX_ERROR_LENGTH;
  }
  length = static_cast<unsigned int>(text.size() + 1);
  if (length > size) return QX_ERROR_LENGTH;
  stringNCopy(buffer, text.c_str(), length);
  return QX_SUCCESS;
}

}  // namespace tolva
