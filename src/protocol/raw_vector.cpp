/*
 * Describes a caller's memory as a byte range and writes it into a Value as one blob or as a list
 * of segments. The constructor settles the byte length, including the cases that give none, and
 * toCapnp relies on that length alone to choose the form.
 */
#include "protocol/raw_vector.h"

#include <algorithm>
#include <cstring>

#include "base/errors/vector_element_type.h"
#include "base/logging/log_record.h"

namespace tolva {
namespace {
constexpr std::uint32_t largestElementType = QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
}

RawVectorDataView::RawVectorDataView(void const* data, QXVectorElementType_enum elementType, std::uint64_t count)
    : elementType(elementType), data(static_cast<unsigned char const*>(data)), byteLength(0) {
  // The unsigned cast turns a negative type into a large number, so one comparison rejects both
  // ends. byteLength stays 0.
  if (this->data == nullptr || static_cast<std::uint32_t>(elementType) > largestElementType) {
    return;
  }
  if (elementType == QX_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    auto const* end = static_cast<unsigned char const*>(std::memchr(this->data, 0, count));
    if (end != nullptr) {
      // The NUL itself is not counted: "ab", NUL, "c" with a count of 4 gives 2. Without a NUL the
      // full count stands.
      count = static_cast<std::uint64_t>(end - this->data);
    }
  }
  byteLength = count * vectorElementSizeInBytes(elementType);
}

void CapnpTrait<RawVectorDataView, tolva_capnp::Value>::toCapnp(RawVectorDataView const& vector,
                                                                tolva_capnp::Value::Builder value,
                                                                std::uint64_t blobBytes) {
  // The lower bound of 1 keeps the division below from dividing by zero.
  blobBytes = std::clamp<std::uint64_t>(blobBytes, 1, maxVectorBlobBytes);
  // Rounds up: with blobs of 4 bytes, 10 bytes give 13 / 4 = 3 chunks, 8 bytes give 2 and 0 bytes
  // give 0.
  auto const chunks = (vector.byteLength + blobBytes - 1) / blobBytes;
  auto const elementType = static_cast<std::uint8_t>(vector.elementType & 0xff);
  if (chunks <= 1) {
    auto out = value.initVectorData();
    out.setVectorElementType(elementType);
    // With no bytes the data field stays unset and reads as empty, while the element type is still
    // sent.
    if (chunks == 1) {
      out.setData(kj::arrayPtr(vector.data, vector.byteLength));
    }
    return;
  }
  TOLVA_LOG(info) << "Large vector (" << vector.byteLength << " B) upload requested. The vector data will be split into "
                  << chunks << " chunks.";
  auto out = value.initLargeVectorData();
  out.setVectorElementType(elementType);
  auto segments = out.initDataSegments(static_cast<unsigned>(chunks));
  for (std::uint64_t i = 0; i < chunks; ++i) {
    auto const offset = i * blobBytes;
    // The last segment is cut to what remains: 10 bytes in blobs of 4 give lengths 4, 4 and 2 at
    // offsets 0, 4 and 8.
    auto const length = std::min(blobBytes, vector.byteLength - offset);
    segments.set(static_cast<unsigned>(i), kj::arrayPtr(vector.data + offset, length));
  }
}

}  // namespace tolva
