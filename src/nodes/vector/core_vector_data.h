#pragma once

#include <complex>
#include <cstring>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/version/sem_ver.h"
#include "nodes/vector/vector_assembler.h"
#include "nodes/vector/vector_element.h"
#include "tolva/qx_records.h"

namespace tolva {

// One complete vector value of a vector node: its payload and raw extra header
// (shared buffers, so copies never copy bytes), and the assembler that collects
// the frames of the next vector.
struct CoreVectorData {
  using Bytes = std::vector<std::uint8_t>;

  std::uint64_t timestamp = 0;
  std::uint8_t flags = 0;
  QXVectorElementType_enum elementType = QXVET_UINT8;

  CoreVectorData() = default;
  explicit CoreVectorData(std::vector<std::uint8_t> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<std::uint16_t> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<std::uint32_t> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<std::uint64_t> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<float> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<double> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<std::complex<float>> const& values) { setVectorData(values); }
  explicit CoreVectorData(std::vector<std::complex<double>> const& values) { setVectorData(values); }
  CoreVectorData(CoreVectorData const& other) = default;
  CoreVectorData(CoreVectorData&& other) noexcept = default;
  CoreVectorData& operator=(CoreVectorData const& other);
  CoreVectorData& operator=(CoreVectorData&& other) noexcept = default;
  virtual ~CoreVectorData() = default;

  // Decodes the raw extra header into the fields of a derived record.
  virtual void readExtraHeader() {}

  // The payload as a vector of T, element by element; empty for an empty
  // payload, for complex payloads and for unknown element types.
  template <class T>
  struct GetVectorDataDispatcher;

  template <class T>
  void setVectorData(std::vector<T> const& values);
  // Takes `bytes` as the payload, elements of `type`, without copying them.
  void setVectorBytes(QXVectorElementType_enum type, Bytes bytes);

  // Offers one frame; true when a transfer ended with it (completed or failed).
  bool updateFrom(QXVectorData const& frame);
  // Takes the value of `other`, sharing its buffers; keeps its own assembler.
  bool updateFrom(CoreVectorData const& other);
  void swapPartialData(CoreVectorData& other);

  // Number of payload elements; throws for an unknown element type.
  std::uint64_t getSize() const;
  std::shared_ptr<Bytes> const& vectorData() const { return vectorData_; }
  std::shared_ptr<Bytes> const& rawExtraHeader() const { return rawExtraHeader_; }
  std::uint8_t extraHeaderFlags() const { return extraHeaderFlags_; }
  SemVer const& extraHeaderVersion() const { return extraHeaderVersion_; }
  VectorAssembler const& assembler() const { return assembler_; }
  bool hasTransferError() const { return (flags & QX_VECTOR_TRANSFER_FAILED) != 0; }
  bool hasReadNackError() const { return timestamp == 0; }
  bool receivedValidData() const { return timestamp != 0 && !hasTransferError(); }

 private:
  std::shared_ptr<Bytes> vectorData_ = std::make_shared<Bytes>();
  std::shared_ptr<Bytes> rawExtraHeader_ = std::make_shared<Bytes>();
  std::uint8_t extraHeaderFlags_ = 0;
  SemVer extraHeaderVersion_;
  VectorAssembler assembler_;
};

// An assembled vector together with the node path it belongs to.
struct CoreVectorDataExtended : CoreVectorData {
  std::string path;

  CoreVectorDataExtended() = default;
  CoreVectorDataExtended(CoreVectorData const& vector, std::string nodePath)
      : CoreVectorData(vector), path(std::move(nodePath)) {}
};

// The payload as unsigned 32-bit integers: integers widened or cut to their low
// 32 bits, floating values truncated, text bytes taken as signed.
template <>
struct CoreVectorData::GetVectorDataDispatcher<unsigned int> {
  using ReturnType = std::vector<unsigned int>;
  CoreVectorData const& record;

  ReturnType invalid(QXVectorElementType_enum) const { return {}; }

  template <class E>
  ReturnType apply(VectorTypeTag<E>) const {
    ReturnType result;
    auto const& bytes = record.vectorData();
    if constexpr (!std::is_same_v<E, std::complex<float>> && !std::is_same_v<E, std::complex<double>>) {
      if (bytes) {
        std::size_t const n = bytes->size() / sizeof(E);
        result.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          E value;
          std::memcpy(&value, bytes->data() + i * sizeof(E), sizeof(E));
          if constexpr (std::is_same_v<E, char>) {
            result.push_back(static_cast<unsigned int>(static_cast<signed char>(value)));
          } else if constexpr (std::is_floating_point_v<E>) {
            // Truncated toward zero; values no 64-bit integer holds (NaN, huge)
            // give 0 instead of undefined behaviour.
            bool const representable = value > -9.2e18 && value < 9.2e18;
            result.push_back(representable ? static_cast<unsigned int>(static_cast<std::int64_t>(value)) : 0u);
          } else {
            result.push_back(static_cast<unsigned int>(value));
          }
        }
      }
    }
    return result;
  }
};

}  // namespace tolva
