#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <variant>

#include "base/utils/typed_value.h"
#include "base/utils/version/sem_ver.h"
#include "nodes/vector/vector_header.h"

namespace tolva {

// The extra header of RHV scope vectors (major version 0). A new header holds
// the defaults; the fields a version does not carry keep their value.
struct RhvScopeVectorExtraHeader {
  std::uint64_t sampleTimestamp = 0;
  std::uint32_t dt = 0;  // sample interval in device clock ticks
  std::uint32_t formatFlags = 0;  // bit 16: samples are interleaved (real, imaginary) pairs
  double scaling = 1.0;
  double centerFreq = 0.0;
  std::uint64_t triggerTimestamp = 0;
  std::uint32_t inputSelect = 0;
  std::uint32_t averageCount = 0;
  std::uint32_t segments = 1;
  std::uint32_t totalSegments = 1;
  std::uint32_t firstSegmentIndex = 0;
  std::uint32_t missedTriggers = 0;

  static constexpr std::uint32_t complexFlag = 1u << 16;
  bool isComplex() const { return (formatFlags & complexFlag) != 0; }
};

// Decodes `bytes` (little-endian) into `header` for `version`.
void readRhvScopeExtraHeader(std::span<std::byte const> bytes, SemVer const& version,
                             RhvScopeVectorExtraHeader& header);

namespace qxcom {

// The failure for extra header versions this library does not know.
[[noreturn]] void throwExtraHeaderVersionNotSupported(SemVer const& version);

namespace detail {

// Reads little-endian fields from the start of a byte string. A field that
// does not lie wholly inside the bytes is not read and keeps its value, so a
// header shorter than its version announces is never read past its end.
class FieldReader {
 public:
  explicit FieldReader(std::span<std::byte const> bytes) : bytes_(bytes) {}

  template <class T>
  void read(std::size_t offset, T& field) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset + sizeof(T) <= bytes_.size()) {
      std::memcpy(&field, bytes_.data() + offset, sizeof(T));
    }
  }

 private:
  std::span<std::byte const> bytes_;
};

// Writes each value's bytes in order at the start of `out` and moves its start
// past them; the total number of bytes written. The caller makes room.
template <class... Values>
std::size_t serialize(std::span<std::byte>& out, Values const&... values) {
  std::size_t total = 0;
  auto writeOne = [&](auto const& value) {
    static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<decltype(value)>>);
    std::memcpy(out.data(), &value, sizeof(value));
    out = out.subspan(sizeof(value));
    total += sizeof(value);
  };
  (writeOne(values), ...);
  return total;
}

}  // namespace detail

// The demodulator extra headers of RHV instruments: the two layouts a device
// sends, and the one form the client converts them to.
class RhvDemodData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    std::uint64_t dt = 0;  // sample interval in device clock ticks
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    double centerFreq = 0.0;
    bool rfPath = false;
    std::uint16_t oscillatorSource = 0;
    std::uint16_t harmonic = 0;
    std::uint8_t triggerSource = 0;
    std::uint16_t signalSource = 0;
    double oscillatorFreq = 0.0;
    double scaling = 0.0;

    bool operator==(Header const&) const = default;
  };

  struct DeviceExtraHeaderV0 {
    std::uint64_t timestamp = 0;
    std::uint32_t decimation = 0;  // in samples of the maximum demodulator rate
    bool flag = false;
    std::uint8_t triggerSource = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    double scaling = 0.0;
    double centerFreq = 0.0;
    std::uint16_t oscillatorSource = 0;
    std::uint16_t signalSource = 0;
  };

  struct DeviceExtraHeaderV1 {
    std::uint64_t timestamp = 0;
    std::uint32_t decimation = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    std::int16_t centerFreqSteps = 0;
    bool rfPath = false;
    std::uint16_t oscillatorSource = 0;  // 3 bits
    std::uint16_t harmonic = 0;          // 10 bits
    std::uint8_t triggerSource = 0;      // 6 bits
    std::uint16_t signalSource = 0;      // 6 bits
    std::int64_t oscillatorFreqRaw = 0;  // frequency times the instrument's frequency scaling
    float scaling = 0.0f;
  };

  struct DefaultExtraHeaderTag {};
  struct ReadyExtraHeaderTag {};
  using DefaultExtraHeader = utils::TypedValue<Header, DefaultExtraHeaderTag>;
  using ReadyExtraHeader = utils::TypedValue<Header, ReadyExtraHeaderTag>;
  using ExtraHeader = std::variant<DefaultExtraHeader, DeviceExtraHeaderV0, DeviceExtraHeaderV1, ReadyExtraHeader>;

  // The instrument properties the conversion needs. Providers live on the
  // caller's stack and are never deleted through this interface.
  class PropertiesProvider {
   public:
    virtual double getTimeBase() = 0;        // seconds per device clock tick
    virtual double getMaxDemodRate() = 0;    // samples per second
    virtual double getFreqScaling() = 0;     // divisor of oscillatorFreqRaw
    virtual double getCenterFreqStep() = 0;  // frequency of one centre-frequency step

   protected:
    ~PropertiesProvider() = default;
  };

  // A converted header and the samples behind the extra header.
  class View {
   public:
    View(Header const& header, std::span<std::byte const> samples) : header_(header), samples_(samples) {}
    Header const& header() const { return header_; }
    std::span<std::byte const> samples() const { return samples_; }

   private:
    Header header_;
    std::span<std::byte const> samples_;
  };

  static ExtraHeader readExtraHeader(SemVer const& version, std::span<std::byte const> bytes);
  static DeviceExtraHeaderV0 readExtraHeaderV0(SemVer const& version, std::span<std::byte const> bytes);
  static DeviceExtraHeaderV1 readExtraHeaderV1(std::span<std::byte const> bytes);
  static ExtraHeader doConvertExtraHeader(ExtraHeader const& header, PropertiesProvider& provider);
  static Header const& access(ExtraHeader const& header);
  static View view(VectorData const& vector, PropertiesProvider& provider);
  static View view(std::span<std::byte const> bytes, SemVer const& version, std::size_t headerBytes,
                   PropertiesProvider& provider);
};

// The extra header of RHV result-logger vectors.
class RhvResultLoggerData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    std::uint32_t jobId = 0;
    std::uint32_t repetitionId = 0;
    double scaling = 1.0;
    double centerFrequency = 0.0;
    std::uint32_t dataSource = 0;
    std::uint32_t numSamples = 0;
    std::uint32_t numSpectrSamples = 0;
    std::uint32_t numAverages = 0;
    std::uint32_t numAcquired = 0;
    std::uint16_t holdoffErrorsReslog = 0;
    std::uint16_t holdoffErrorsReadout = 0;
    std::uint16_t holdoffErrorsSpectr = 0;
    std::uint64_t firstSampleTimestamp = 0;

    bool operator==(Header const&) const = default;
  };

  class View {
   public:
    View(Header const& header, std::span<std::byte const> payload, bool complex)
        : header_(header), payload_(payload), complex_(complex) {}
    Header const& header() const { return header_; }
    std::span<std::byte const> payload() const { return payload_; }
    bool isComplex() const { return complex_; }

   private:
    Header header_;
    std::span<std::byte const> payload_;
    bool complex_;
  };

  // Fields beyond what the version carries keep their value.
  static void readExtraHeader(std::span<std::byte const> bytes, SemVer const& version, Header& header);
  static Header readExtraHeader(std::span<std::byte const> bytes, SemVer const& version);
  static View view(VectorData const& vector);
};

template <class T>
class SerdeTrait;

// The serialized form of result-logger headers, by header version.
template <>
class SerdeTrait<RhvResultLoggerData::Header> {
 public:
  using Header = RhvResultLoggerData::Header;

  explicit SerdeTrait(SemVer const& version) : version_(version) {}

  bool supportedVersion() const { return version_.major() == 0; }
  std::size_t serializedSize() const;
  std::size_t serializedSize(Header const&) const { return serializedSize(); }
  // Writes the layout of the version, zeros in the reserved places; `out`
  // must hold serializedSize() bytes and its start moves past them.
  std::size_t serialize(std::span<std::byte>& out, Header const& header) const;
  // Reads the layout of the version and moves the start of `in` past it;
  // false when `in` is shorter (the fields it lacks keep their value).
  bool deserialize(std::span<std::byte const>& in, Header& header) const;
  Header deserialize(std::span<std::byte const>& in) const;

 private:
  SemVer version_;
};

}  // namespace qxcom

// The frequency a demodulator record was taken at.
double getDemodFrequency(qxcom::RhvDemodData::Header const& header);

}  // namespace tolva
