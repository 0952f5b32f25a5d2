#include "nodes/vector/vector_frames.h"

#include <fmt/format.h>

#include "base/errors/exception.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/element_code.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace {

constexpr std::size_t kFixedPart = offsetof(QXVectorData, data);

std::uint64_t payloadBytes(QXVectorData const& frame) noexcept {
  return static_cast<std::uint64_t>(frame.blockElements) *
         elementSizeOfCode(frame.elementType);
}

[[noreturn]] void refuse(QXEvent const& event, std::string const& what) {
  BOOST_THROW_EXCEPTION(QXAPIException(fmt::format("Vector event for '{}': {}", getPath(event), what),
                                       QX_ERROR_LENGTH));
}

}  // namespace

std::size_t nextVectorFrameOffset(std::size_t offset, QXVectorData const& frame) noexcept {
  std::uint64_t const end = offset + kFixedPart + payloadBytes(frame);
  return static_cast<std::size_t>((end + 7) & ~std::uint64_t{7});
}

std::vector<QXVectorData const*> vectorFrames(QXEvent const& event) {
  std::vector<QXVectorData const*> frames;
  auto const* area = static_cast<unsigned char const*>(event.value.untyped);
  std::size_t offset = 0;
  for (std::uint32_t i = 0; i < event.count; ++i) {
    if (offset + kFixedPart > QX_EVENT_DATA_SIZE) {
      refuse(event, fmt::format("frame {} of {} lies past the data area", i, event.count));
    }
    auto const* frame = reinterpret_cast<QXVectorData const*>(area + offset);
    bool const sized = elementSizeOfCode(frame->elementType) != 0;
    if (!sized && frame->blockElements != 0 && i + 1 < event.count) {
      refuse(event, fmt::format("frame {} has the unknown element type {}, so the frames behind it cannot be found",
                                i, static_cast<unsigned>(frame->elementType)));
    }
    if (offset + kFixedPart + payloadBytes(*frame) > QX_EVENT_DATA_SIZE) {
      refuse(event, fmt::format("frame {} claims {} elements, more than the data area holds", i,
                                frame->blockElements));
    }
    frames.push_back(frame);
    offset = nextVectorFrameOffset(offset, *frame);
  }
  return frames;
}

}  // namespace tolva
