#pragma once

#include <cstdint>

#include <capnp/blob.h>

#include "nodes/vector/vector_header.h"
#include "protocol/capnp_trait.h"
#include "tolva/qx_records.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"

namespace tolva {

// A one-frame vector record of these bytes: frame count 1, the element type,
// the byte count as total length, payload zero-padded to whole 32-bit words.
qxcom::VectorData createVectorData(std::uint8_t elementType, kj::ArrayPtr<kj::byte const> bytes);

// The header's part of a vector value: the value type given beside it, the
// element type (low 8 bits) and the extra-header word; the data is the caller's.
template <>
struct CapnpTrait<qxcom::VectorHeader, tolva_capnp::VectorData> {
  static void toCapnp(qxcom::VectorHeader const& header, QXValueType_enum valueType,
                      tolva_capnp::VectorData::Builder out);
};

template <>
struct CapnpTrait<qxcom::VectorData, tolva_capnp::VectorData> {
  // Value type 67, the header's element type and extra-header word, the whole payload.
  static void toCapnp(qxcom::VectorData const& vector, tolva_capnp::VectorData::Builder out);
  // Takes only the element type and the bytes.
  static void fromCapnp(tolva_capnp::VectorData::Reader const& in, qxcom::VectorData& out);
  static qxcom::VectorData fromCapnp(std::uint8_t elementType, capnp::Data::Reader const& data);
};

template <>
struct CapnpTrait<qxcom::VectorData, tolva_capnp::LargeVectorData> {
  // The segments in order form the vector. More than the 32-bit total length
  // can describe is refused with QXIOException.
  static void fromCapnp(tolva_capnp::LargeVectorData::Reader const& in, qxcom::VectorData& out);
};

}  // namespace tolva
