/*
 * Turns finished transfers, typed vectors or other records into the current value of a vector
 * node. Frames go to the assembler until it reports an end; the payload and raw extra header are
 * then swapped out of it and the header is decoded through the virtual readExtraHeader(). Copies
 * share their buffers, so code here replaces a shared buffer and writes only into one it owns
 * alone.
 */
#include "nodes/vector/core_vector_data.h"

#include <cstring>
#include <utility>

#include "nodes/vector/vector_buffers.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace {
// Left undefined on purpose of the type check: an element type without a specialization below
// cannot be used.
template <class T>
constexpr QXVectorElementType_enum codeOf();
template <> constexpr QXVectorElementType_enum codeOf<std::uint8_t>() { return QXVET_UINT8; }
template <> constexpr QXVectorElementType_enum codeOf<std::uint16_t>() { return QXVET_UINT16; }
template <> constexpr QXVectorElementType_enum codeOf<std::uint32_t>() { return QXVET_UINT32; }
template <> constexpr QXVectorElementType_enum codeOf<std::uint64_t>() { return QXVET_UINT64; }
template <> constexpr QXVectorElementType_enum codeOf<float>() { return QXVET_FLOAT; }
template <> constexpr QXVectorElementType_enum codeOf<double>() { return QXVET_DOUBLE; }
template <> constexpr QXVectorElementType_enum codeOf<std::complex<float>>() { return QXVET_COMPLEX_FLOAT; }
template <> constexpr QXVectorElementType_enum codeOf<std::complex<double>>() { return QXVET_COMPLEX_DOUBLE; }
}  // namespace

// Fills a new buffer instead of the old one, which copies of this record may share. The timestamp,
// flags and extra header stay as they were.
template <class T>
void CoreVectorData::setVectorData(std::vector<T> const& values) {
  elementType = codeOf<T>();
  auto bytes = std::make_shared<Bytes>(values.size() * sizeof(T));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!values.empty()) {
    std::memcpy(bytes->data(), values.data(), bytes->size());
  }
  vectorData_ = std::move(bytes);
}

// The template body is visible only here, so each element type the header's constructors use needs
// its instantiation.
template void CoreVectorData::setVectorData(std::vector<std::uint8_t> const&);
template void CoreVectorData::setVectorData(std::vector<std::uint16_t> const&);
template void CoreVectorData::setVectorData(std::vector<std::uint32_t> const&);
template void CoreVectorData::setVectorData(std::vector<std::uint64_t> const&);
template void CoreVectorData::setVectorData(std::vector<float> const&);
template void CoreVectorData::setVectorData(std::vector<double> const&);
template void CoreVectorData::setVectorData(std::vector<std::complex<float>> const&);
template void CoreVectorData::setVectorData(std::vector<std::complex<double>> const&);

void CoreVectorData::setVectorBytes(QXVectorElementType_enum type, Bytes bytes) {
  elementType = type;
  vectorData_ = shareVectorBuffer(std::move(bytes));
}

// Unlike the copy constructor, assignment leaves this record's assembler alone, so a transfer in
// progress here goes on.
CoreVectorData& CoreVectorData::operator=(CoreVectorData const& other) {
  if (this != &other) {
    updateFrom(other);
  }
  return *this;
}

bool CoreVectorData::updateFrom(QXVectorData const& frame) {
  assembler_.update(frame);
  if (!assembler_.isReady()) {
    return false;
  }
  if (assembler_.isValid()) {
    extraHeaderFlags_ = assembler_.extraHeaderFlags();
    extraHeaderVersion_ = assembler_.extraHeaderVersion();
    // The buffers may be shared with a stored record this one was assigned
    // from; the finished transfer must not change that record. A payload
    // buffer held here alone goes to the assembler for the next transfer.
    Bytes payload;
    // A moved-from record holds a null pointer with a count of 0, so this test also guards the
    // dereference.
    if (vectorData_.use_count() == 1) {
      payload.swap(*vectorData_);
    }
    // Differs from 1 when the buffer is shared and when it is null after a move; both need a new
    // buffer before the swap writes into it.
    if (rawExtraHeader_.use_count() != 1) {
      rawExtraHeader_ = std::make_shared<Bytes>();
    }
    assembler_.swapVectorDataTo(payload, *rawExtraHeader_);
    vectorData_ = shareVectorBuffer(std::move(payload));
    flags = 0;
  } else {
    flags = QX_VECTOR_TRANSFER_FAILED;
    assembler_.clearFlags();
  }
  timestamp = assembler_.timestamp();
  elementType = assembler_.elementType();
  // Decoding comes after the other members are set, so an override sees the values of this
  // transfer. A failed transfer has no new header to decode.
  if (flags == 0) {
    readExtraHeader();
  }
  return true;
}

bool CoreVectorData::updateFrom(CoreVectorData const& other) {
  timestamp = other.timestamp;
  flags = other.flags;
  elementType = other.elementType;
  extraHeaderFlags_ = other.extraHeaderFlags_;
  extraHeaderVersion_ = other.extraHeaderVersion_;
  vectorData_ = other.vectorData_;
  rawExtraHeader_ = other.rawExtraHeader_;
  // Rebuilds a derived record's decoded fields, which this function does not copy, from the shared
  // raw bytes.
  if (rawExtraHeader_ && !rawExtraHeader_->empty()) {
    readExtraHeader();
  }
  return true;
}

// Exchanges the transfer in progress and the scalar fields; both records keep their own payload
// and raw header buffers.
void CoreVectorData::swapPartialData(CoreVectorData& other) {
  std::swap(timestamp, other.timestamp);
  std::swap(flags, other.flags);
  std::swap(elementType, other.elementType);
  std::swap(extraHeaderFlags_, other.extraHeaderFlags_);
  std::swap(extraHeaderVersion_, other.extraHeaderVersion_);
  std::swap(assembler_, other.assembler_);
}

// Whole elements only: 10 bytes of a 4-byte type count as 2. A moved-from record, whose buffer is
// null, counts 0.
std::uint64_t CoreVectorData::getSize() const {
  if (!vectorData_) {
    return 0;
  }
  return vectorData_->size() / vectorElementSizeInBytes(elementType);
}

}  // namespace tolva
