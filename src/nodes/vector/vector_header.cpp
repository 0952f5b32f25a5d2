#include "nodes/vector/vector_header.h"

#include "nodes/vector/vector_element.h"

namespace tolva::qxcom {

std::uint16_t getExtraHeaderLength(VectorHeader const& header) noexcept {
  return tolva::getExtraHeaderLength(header.extraHeaderInfo);
}

std::uint32_t getExtraHeaderByteSize(VectorHeader const& header) noexcept {
  return tolva::getExtraHeaderByteSize(header.extraHeaderInfo);
}

SemVer getExtraHeaderVersion(VectorHeader const& header) { return tolva::getExtraHeaderVersion(header.extraHeaderInfo); }

std::uint32_t getPayloadOffset(VectorHeader const& header) noexcept {
  return header.index == 0 ? 32u + 4u * getExtraHeaderLength(header) : 32u;
}

bool isLastFrame(VectorHeader const& header) noexcept {
  return header.frameCount == 0 || header.index == header.frameCount - 1;
}

std::uint8_t getExtraInfoType(VectorHeader const& header) noexcept {
  return static_cast<std::uint8_t>(header.extraInfo >> 24);
}

std::uint32_t getExtraInfoData(VectorHeader const& header) noexcept { return header.extraInfo & 0xFFFFFFu; }

}  // namespace tolva::qxcom
