#pragma once

#include <cstdint>

#include "protocol/capnp_trait.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/qx_types.h"

namespace tolva {

// A caller's raw vector, not owned: element type, first byte, byte length.
struct RawVectorDataView {
  // A null pointer gives no bytes; a text vector (type 6) ends at its first
  // NUL within `count`; an unknown element type gives no bytes.
  RawVectorDataView(void const* data, QXVectorElementType_enum elementType, std::uint64_t count);

  QXVectorElementType_enum elementType;
  unsigned char const* data;
  std::uint64_t byteLength;
};

// The largest blob a Cap'n Proto message holds; longer vectors travel in segments.
inline constexpr std::uint64_t maxVectorBlobBytes = 0x1fffffff;

template <>
struct CapnpTrait<RawVectorDataView, tolva_capnp::Value> {
  // vectorData when the bytes fit one blob, else largeVectorData in segments of
  // maxVectorBlobBytes (the last holds the rest). The bytes are copied once.
  static void toCapnp(RawVectorDataView const& vector, tolva_capnp::Value::Builder value) {
    toCapnp(vector, value, maxVectorBlobBytes);
  }
  // As above with segments of at most `blobBytes` (at least 1, at most maxVectorBlobBytes).
  static void toCapnp(RawVectorDataView const& vector, tolva_capnp::Value::Builder value, std::uint64_t blobBytes);
};

}  // namespace tolva
