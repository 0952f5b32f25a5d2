#include "protocol/vector_data_conversions.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/errors/exception.h"

namespace tolva {
namespace {

constexpr std::uint16_t vectorDataValueType = 67;

std::size_t paddedToWords(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 3) / 4 * 4); }

qxcom::VectorData emptyRecord(std::uint8_t elementType, std::uint64_t byteLength) {
  qxcom::VectorData vector(static_cast<QXVectorElementType_enum>(elementType));
  vector.header.frameCount = 1;
  vector.header.index = 0;
  vector.header.totalByteLength = static_cast<std::uint32_t>(byteLength);
  vector.bytes.assign(paddedToWords(byteLength), 0);
  return vector;
}

}  // namespace

qxcom::VectorData createVectorData(std::uint8_t elementType, kj::ArrayPtr<kj::byte const> bytes) {
  auto vector = emptyRecord(elementType, bytes.size());
  std::copy(bytes.begin(), bytes.end(), vector.bytes.begin());
  return vector;
}

void CapnpTrait<qxcom::VectorHeader, tolva_capnp::VectorData>::toCapnp(qxcom::VectorHeader const& header,
                                                                        QXValueType_enum valueType,
                                                                        tolva_capnp::VectorData::Builder out) {
  out.setValueType(static_cast<std::uint16_t>(valueType));
  out.setVectorElementType(static_cast<std::uint8_t>(header.type & 0xff));
  out.setExtraHeaderInfo(header.extraHeaderInfo);
}

void CapnpTrait<qxcom::VectorData, tolva_capnp::VectorData>::toCapnp(qxcom::VectorData const& vector,
                                                                      tolva_capnp::VectorData::Builder out) {
  CapnpTrait<qxcom::VectorHeader, tolva_capnp::VectorData>::toCapnp(
      vector.header, static_cast<QXValueType_enum>(vectorDataValueType), out);
  out.setData(kj::arrayPtr(vector.bytes.data(), vector.bytes.size()));
}

void CapnpTrait<qxcom::VectorData, tolva_capnp::VectorData>::fromCapnp(tolva_capnp::VectorData::Reader const& in,
                                                                        qxcom::VectorData& out) {
  out = fromCapnp(in.getVectorElementType(), in.getData());
}

qxcom::VectorData CapnpTrait<qxcom::VectorData, tolva_capnp::VectorData>::fromCapnp(std::uint8_t elementType,
                                                                                     capnp::Data::Reader const& data) {
  return createVectorData(elementType, data);
}

void CapnpTrait<qxcom::VectorData, tolva_capnp::LargeVectorData>::fromCapnp(
    tolva_capnp::LargeVectorData::Reader const& in, qxcom::VectorData& out) {
  std::uint64_t total = 0;
  for (auto segment : in.getDataSegments()) {
    total += segment.size();
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(QXIOException("Large vector of " + std::to_string(total) +
                                        " bytes exceeds the largest vector a record can describe."));
  }
  auto vector = emptyRecord(in.getVectorElementType(), total);
  auto position = vector.bytes.begin();
  for (auto segment : in.getDataSegments()) {
    position = std::copy(segment.begin(), segment.end(), position);
  }
  out = std::move(vector);
}

}  // namespace tolva
