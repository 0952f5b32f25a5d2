#pragma once

#include <cstdint>
#include <string>

#include "tolva/qx_types.h"

namespace tolva {

// A caller's narrow text: its bytes up to the first NUL, no more than
// maxAsciizLength of them.
std::string narrowText(char const* text);

// A node path a caller names for a module's subscription, checked as a node
// path is: no more than QX_MAX_PATH_LENGTH bytes (else ApiLengthException)
// and only the characters node paths allow, which keeps out bytes that are
// not ASCII (else QXIllegalPathException). The text is returned as given.
std::string modulePath(char const* path);

// The element type a caller gives as a number: only the nine known codes may
// become the enumeration that the layers below switch on; any other throws
// QXTypeMismatchException "Unknown vector element type <n>".
QXVectorElementType_enum elementTypeOf(std::uint32_t code);

}  // namespace tolva
