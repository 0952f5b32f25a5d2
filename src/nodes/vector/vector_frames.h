#pragma once

#include <cstddef>
#include <vector>

#include "tolva/qx_records.h"

namespace tolva {

// Where frame i + 1 of a vector event starts: behind frame i's fixed part and
// its payload, rounded up to 8 bytes so that every frame stays aligned. Frames
// without payload thus lie one fixed part apart.
std::size_t nextVectorFrameOffset(std::size_t offset, QXVectorData const& frame) noexcept;

// The `count` frames of a vector event, located before any of them is used.
// The count and the frames' element counts come from a peer: an event whose
// frames run past its data area, or whose payload cannot be sized (an unknown
// element type before the last frame), is refused with QXAPIException.
std::vector<QXVectorData const*> vectorFrames(QXEvent const& event);

}  // namespace tolva
