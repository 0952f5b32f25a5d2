#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_fixture.h"
#include "nodes/vector/vector_element.h"
#include "nodes/vector/vector_frames.h"

namespace tolva::testing {

// One frame of a vector transfer as a device sends it; `data` is the block's
// share of extra header and payload.
struct FrameSpec {
  std::uint64_t timestamp = 1000;
  std::uint32_t block = 0;
  std::uint64_t total = 0;  // elements of the whole transfer, extra header included
  std::uint64_t offset = 0;
  std::uint8_t flags = 0;
  QXVectorElementType_enum type = QXVET_UINT32;
  SemVer version{0, 0, 0};
  std::uint32_t headerBytes = 0;
  std::vector<std::uint8_t> data;
};

template <class T>
std::vector<std::uint8_t> bytesOf(std::vector<T> const& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The frame of a whole transfer in one block: extra header, then payload.
inline FrameSpec wholeTransfer(std::uint64_t timestamp, std::vector<std::uint8_t> header,
                               std::vector<std::uint8_t> const& payload, SemVer version = {0, 0, 0},
                               QXVectorElementType_enum type = QXVET_UINT32) {
  FrameSpec frame;
  frame.timestamp = timestamp;
  frame.type = type;
  frame.version = version;
  frame.headerBytes = static_cast<std::uint32_t>(header.size());
  frame.data = std::move(header);
  frame.data.insert(frame.data.end(), payload.begin(), payload.end());
  frame.total = frame.data.size() / getElementSize(type);
  return frame;
}

// An event carrying the frames at the places the vector nodes read them.
inline std::unique_ptr<QXEvent> vectorEvent(std::string const& path, std::uint32_t valueType,
                                            std::vector<FrameSpec> const& frames) {
  auto event = makeEvent(path, valueType);
  std::size_t offset = 0;
  for (auto const& spec : frames) {
    auto* frame = reinterpret_cast<QXVectorData*>(event->data + offset);
    std::memset(frame, 0, offsetof(QXVectorData, data));
    frame->timestamp = spec.timestamp;
    frame->blockNumber = spec.block;
    frame->totalElements = spec.total;
    frame->blockOffset = spec.offset;
    frame->blockElements = static_cast<std::uint32_t>(spec.data.size() / getElementSize(spec.type));
    frame->flags = spec.flags;
    frame->elementType = static_cast<std::uint8_t>(spec.type);
    frame->extraHeaderInfo = (encodeExtraHeaderVersion(spec.version) << 16) | (spec.headerBytes / 4);
    if (!spec.data.empty()) std::memcpy(frame->data, spec.data.data(), spec.data.size());
    offset = nextVectorFrameOffset(offset, *frame);
    ++event->count;
  }
  return event;
}

}  // namespace tolva::testing
