#pragma once

#include <cstdint>

#include "tolva/qx_types.h"

namespace tolva {

// Size in bytes of one element of a vector value; throws QXTypeMismatchException
// "Unknown vector element type <n>" for a value above 8.
std::uint64_t vectorElementSizeInBytes(QXVectorElementType_enum type);

}  // namespace tolva
