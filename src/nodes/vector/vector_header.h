#pragma once

#include <cstdint>
#include <vector>

#include "base/utils/typed_value.h"
#include "base/utils/version/sem_ver.h"
#include "tolva/qx_types.h"

namespace tolva::qxcom {

struct FrameCountTag {};
struct IndexTag {};
struct TotalByteLengthTag {};
struct OffsetTag {};

// The eight little-endian words a device puts in front of every vector frame.
struct VectorHeader {
  using FrameCount = utils::TypedValue<std::uint32_t, FrameCountTag>;
  using Index = utils::TypedValue<std::uint32_t, IndexTag>;
  using TotalByteLength = utils::TypedValue<std::uint32_t, TotalByteLengthTag>;
  using Offset = utils::TypedValue<std::uint32_t, OffsetTag>;

  // The element type code of word 2.
  struct Type {
    std::uint32_t value = 0;
    explicit Type(std::uint32_t code) : value(code) {}
    explicit Type(QXVectorElementType_enum code) : value(static_cast<std::uint32_t>(code)) {}
  };

  std::uint32_t frameCount = 0;       // word 0
  std::uint32_t index = 0;            // word 1
  std::uint32_t type = 0;             // word 2
  std::uint32_t totalByteLength = 0;  // word 3
  std::uint32_t status = 0;           // word 4: 0 good, else the transfer failed
  std::uint32_t offset = 0;           // word 5, in 32-bit words
  std::uint32_t extraInfo = 0;        // word 6
  std::uint32_t extraHeaderInfo = 0;  // word 7

  explicit VectorHeader(Type elementType) : type(elementType.value) {}
  VectorHeader(FrameCount frames, Index frameIndex, Type elementType, TotalByteLength total, Offset dataOffset)
      : frameCount(frames.get()), index(frameIndex.get()), type(elementType.value), totalByteLength(total.get()),
        offset(dataOffset.get()) {}
};

static_assert(sizeof(VectorHeader) == 32);

std::uint16_t getExtraHeaderLength(VectorHeader const& header) noexcept;
std::uint32_t getExtraHeaderByteSize(VectorHeader const& header) noexcept;
SemVer getExtraHeaderVersion(VectorHeader const& header);
// Where the payload starts behind the header: after the extra header in the
// first frame.
std::uint32_t getPayloadOffset(VectorHeader const& header) noexcept;
bool isLastFrame(VectorHeader const& header) noexcept;
std::uint8_t getExtraInfoType(VectorHeader const& header) noexcept;
std::uint32_t getExtraInfoData(VectorHeader const& header) noexcept;

// A raw vector: its frame header and its bytes, extra header first.
struct VectorData {
  VectorHeader header;
  std::vector<std::uint8_t> bytes;

  explicit VectorData(QXVectorElementType_enum type) : header(VectorHeader::Type(type)) {}
  VectorData copy() const { return *this; }
};

}  // namespace tolva::qxcom
