/*
 * Decodes the binary extra headers that precede vector payloads and turns them into usable header
 * values. The version picks the layout: the major number selects the format, while within major 0
 * a higher minor number adds fields behind the earlier ones. Demodulator headers take two steps,
 * first the raw device layout, then a conversion with the time base and rates of a
 * PropertiesProvider; access() refuses a header that skipped the second. Scope and result-logger
 * headers are read directly into their final fields. The view functions check the element type or
 * header size, split header from payload and combine these steps.
 */
#include "nodes/vector/rhv_extra_headers.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/errors/exception.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace {

// The extra header and the payload of a raw vector; a header size that runs
// past the bytes the vector holds comes from a broken peer and is refused.
std::pair<std::span<std::byte const>, std::span<std::byte const>> splitRawVector(qxcom::VectorData const& vector) {
  // Both returned spans point into vector.bytes, so they are valid only while that buffer lives
  // and is not resized.
  std::span<std::byte const> const bytes = std::as_bytes(std::span(vector.bytes));
  std::size_t const headerBytes = qxcom::getExtraHeaderByteSize(vector.header);
  // Must come before the split, since first() and subspan() are undefined past the end of a span.
  if (headerBytes > bytes.size()) {
    BOOST_THROW_EXCEPTION(QXOutOfRangeException("Vector extra header of " + std::to_string(headerBytes) +
                                                " bytes exceeds the vector's " + std::to_string(bytes.size()) +
                                                " bytes."));
  }
  return {bytes.first(headerBytes), bytes.subspan(headerBytes)};
}

// Clock ticks between two samples at the maximum demodulator rate. A missing
// time base or rate gives 0 rather than the undefined cast of an infinity.
std::uint64_t ticksPerSample(double timeBase, double maxRate) {
  // The fraction is dropped at the end. With a rate of 1024 and a time base of 2^-20 the quotient
  // is 1 / 2^-10, giving 1024 ticks.
  double const ticks = 1.0 / (maxRate * timeBase);
  // The negated comparison also catches NaN, which fails every ordered comparison. The upper bound
  // is 2^64, the first value too large for the result type; an infinity from a zero product ends
  // here too.
  if (!(ticks >= 0.0) || ticks >= 18446744073709551616.0) {
    return 0;
  }
  return static_cast<std::uint64_t>(ticks);
}

}  // namespace

void readRhvScopeExtraHeader(std::span<std::byte const> bytes, SemVer const& version,
                             RhvScopeVectorExtraHeader& header) {
  if (version.major() != 0) {
    qxcom::throwExtraHeaderVersionNotSupported(version);
  }
  qxcom::detail::FieldReader const in(bytes);
  if (version.minor() >= 1) {
    in.read(0, header.sampleTimestamp);
    in.read(8, header.dt);
    in.read(12, header.formatFlags);
    in.read(16, header.scaling);
    in.read(24, header.centerFreq);
    in.read(32, header.triggerTimestamp);
    in.read(40, header.inputSelect);
    in.read(44, header.averageCount);
  }
  if (version.minor() >= 2) {
    in.read(48, header.segments);
    in.read(52, header.totalSegments);
    in.read(56, header.firstSegmentIndex);
    in.read(60, header.missedTriggers);
  }
}

namespace qxcom {

// Always throws. Callers rely on it not returning, such as the version switch below, whose default
// case has no return value.
void throwExtraHeaderVersionNotSupported(SemVer const& version) {
  BOOST_THROW_EXCEPTION(QXVersionException("The extra header version sent by the device (" + toString(version) +
                                           ") is not supported. Consider to upgrade the Meridan API."));
}

// ---- demodulator headers

RhvDemodData::ExtraHeader RhvDemodData::readExtraHeader(SemVer const& version, std::span<std::byte const> bytes) {
  // The minor number matters only for major 0; every 1.x header is read with the same layout.
  switch (version.major()) {
    case 0: return readExtraHeaderV0(version, bytes);
    case 1: return readExtraHeaderV1(bytes);
    default: throwExtraHeaderVersionNotSupported(version);
  }
}

RhvDemodData::DeviceExtraHeaderV0 RhvDemodData::readExtraHeaderV0(SemVer const& version,
                                                                  std::span<std::byte const> bytes) {
  // Starts from the default values, which remain for fields newer than the given minor version;
  // 0.0 yields a wholly default header.
  DeviceExtraHeaderV0 header;
  detail::FieldReader const in(bytes);
  if (version.minor() >= 1) {
    in.read(0, header.timestamp);
    in.read(8, header.decimation);
    // Read as a byte and masked to bit 0, because copying an arbitrary byte into a bool could
    // produce an invalid value.
    std::uint8_t flagByte = 0;
    in.read(12, flagByte);
    header.flag = (flagByte & 1u) != 0;
    in.read(13, header.triggerSource);
    in.read(16, header.burstLength);
    in.read(20, header.burstOffset);
    in.read(24, header.triggerIndex);
    in.read(32, header.scaling);
    in.read(40, header.centerFreq);
  }
  if (version.minor() >= 2) {
    in.read(48, header.oscillatorSource);
    in.read(50, header.signalSource);
  }
  return header;
}

RhvDemodData::DeviceExtraHeaderV1 RhvDemodData::readExtraHeaderV1(std::span<std::byte const> bytes) {
  DeviceExtraHeaderV1 header;
  detail::FieldReader const in(bytes);
  in.read(0, header.timestamp);
  in.read(8, header.decimation);
  in.read(12, header.burstLength);
  in.read(16, header.burstOffset);
  in.read(20, header.triggerIndex);
  in.read(24, header.triggerTimestamp);
  in.read(32, header.centerFreqSteps);
  // Only bit 0 carries the path; the other bits of the byte are ignored.
  std::uint8_t rfPathByte = 0;
  in.read(34, rfPathByte);
  header.rfPath = (rfPathByte & 1u) != 0;
  // Four fields share this word, from the low end: 3 bits of oscillator source, 10 of harmonic, 6
  // of trigger source and 6 of signal source; the top 7 bits are ignored. For example 0x82011
  // gives oscillator source 1, harmonic 2, trigger source 1 and signal source 1.
  std::uint32_t packed = 0;
  in.read(36, packed);
  header.oscillatorSource = static_cast<std::uint16_t>(packed & 0x7u);
  header.harmonic = static_cast<std::uint16_t>((packed >> 3) & 0x3FFu);
  header.triggerSource = static_cast<std::uint8_t>((packed >> 13) & 0x3Fu);
  header.signalSource = static_cast<std::uint16_t>((packed >> 19) & 0x3Fu);
  in.read(40, header.oscillatorFreqRaw);
  in.read(48, header.scaling);
  return header;
}

// Brings either device layout to the common Header, with dt in clock ticks and frequencies scaled
// by the provider's factors. The provider must belong to the device that sent the header, or these
// values come out wrong.
RhvDemodData::ExtraHeader RhvDemodData::doConvertExtraHeader(ExtraHeader const& header,
                                                             PropertiesProvider& provider) {
  double const timeBase = provider.getTimeBase();
  double const maxRate = provider.getMaxDemodRate();
  std::uint64_t const ticks = ticksPerSample(timeBase, maxRate);

  if (auto const* v0 = std::get_if<DeviceExtraHeaderV0>(&header)) {
    Header ready;
    ready.timestamp = v0->timestamp;
    // Decimation times the ticks at the maximum rate: a decimation of 4 at 1024 ticks gives 4096.
    // It is 0 when the provider's time base or rate is unusable.
    ready.dt = static_cast<std::uint64_t>(v0->decimation) * ticks;
    ready.burstLength = v0->burstLength;
    ready.burstOffset = v0->burstOffset;
    ready.triggerIndex = v0->triggerIndex;
    ready.centerFreq = v0->centerFreq;
    ready.oscillatorSource = v0->oscillatorSource;
    ready.triggerSource = v0->triggerSource;
    ready.signalSource = v0->signalSource;
    ready.scaling = v0->scaling;
    // Fields this layout lacks, such as harmonic, rfPath and oscillatorFreq, keep the defaults of
    // Header.
    return ReadyExtraHeader(ready);
  }
  if (auto const* v1 = std::get_if<DeviceExtraHeaderV1>(&header)) {
    double const freqScaling = provider.getFreqScaling();
    Header ready;
    ready.timestamp = v1->timestamp;
    ready.dt = static_cast<std::uint64_t>(v1->decimation) * ticks;
    ready.burstLength = v1->burstLength;
    ready.burstOffset = v1->burstOffset;
    ready.triggerIndex = v1->triggerIndex;
    ready.triggerTimestamp = v1->triggerTimestamp;
    ready.rfPath = v1->rfPath;
    // The device sends a count of steps, not a frequency: 3 steps of 1e8 give 3e8. With zero steps
    // the provider is not asked for its step size.
    ready.centerFreq = v1->centerFreqSteps == 0 ? 0.0 : v1->centerFreqSteps * provider.getCenterFreqStep();
    ready.oscillatorSource = v1->oscillatorSource;
    ready.harmonic = v1->harmonic;
    ready.triggerSource = v1->triggerSource;
    ready.signalSource = v1->signalSource;
    // The raw value is divided by the scaling, so 3000 with a scaling of 2 gives 1500; a zero
    // scaling gives 0 instead of an infinity or NaN.
    ready.oscillatorFreq = freqScaling == 0.0 ? 0.0 : static_cast<double>(v1->oscillatorFreqRaw) / freqScaling;
    ready.scaling = static_cast<double>(v1->scaling);
    return ReadyExtraHeader(ready);
  }
  // A header in neither device layout is returned unchanged, so converting a ready header again
  // does no harm.
  return header;
}

// The caller must keep `header` alive while using the result. A default header is accepted as it
// is, but a raw device layout is refused because its decimation and frequency counts are not yet
// scaled.
RhvDemodData::Header const& RhvDemodData::access(ExtraHeader const& header) {
  if (auto const* ready = std::get_if<ReadyExtraHeader>(&header)) {
    return ready->get();
  }
  if (auto const* fresh = std::get_if<DefaultExtraHeader>(&header)) {
    return fresh->get();
  }
  BOOST_THROW_EXCEPTION(QXInternalException("Attempt at accessing an unconverted extra header."));
}

RhvDemodData::View RhvDemodData::view(VectorData const& vector, PropertiesProvider& provider) {
  if (vector.header.type != QXVET_UINT64) {
    BOOST_THROW_EXCEPTION(
        QXTypeMismatchException("Cannot view vector as demodulator data. Vector element type must be uint64."));
  }
  auto const bytes = std::as_bytes(std::span(vector.bytes));
  return view(bytes, getExtraHeaderVersion(vector.header), getExtraHeaderByteSize(vector.header), provider);
}

RhvDemodData::View RhvDemodData::view(std::span<std::byte const> bytes, SemVer const& version,
                                      std::size_t headerBytes, PropertiesProvider& provider) {
  // The size is checked here as well because this overload takes it from the caller; first() below
  // needs it to be within the bytes.
  if (headerBytes > bytes.size()) {
    BOOST_THROW_EXCEPTION(QXOutOfRangeException("Vector extra header of " + std::to_string(headerBytes) +
                                                " bytes exceeds the vector's " + std::to_string(bytes.size()) +
                                                " bytes."));
  }
  // The order is fixed: access() would throw on the device layout that readExtraHeader() returns
  // for a supported version.
  ExtraHeader const converted =
      doConvertExtraHeader(readExtraHeader(version, bytes.first(headerBytes)), provider);
  return View(access(converted), bytes.subspan(headerBytes));
}

// ---- result-logger headers

void RhvResultLoggerData::readExtraHeader(std::span<std::byte const> bytes, SemVer const& version, Header& header) {
  // deserialize() advances the span it is given; `bytes` is a local copy, so the caller's span
  // does not move.
  SerdeTrait<Header>(version).deserialize(bytes, header);
}

RhvResultLoggerData::Header RhvResultLoggerData::readExtraHeader(std::span<std::byte const> bytes,
                                                                 SemVer const& version) {
  Header header;
  readExtraHeader(bytes, version, header);
  return header;
}

RhvResultLoggerData::View RhvResultLoggerData::view(VectorData const& vector) {
  bool complex = false;
  // The payload must be double or complex double, and the choice is handed to the View. The type
  // is settled before the header is split off, so a wrong type is reported ahead of a bad header
  // size.
  switch (vector.header.type) {
    case QXVET_DOUBLE: complex = false; break;
    case QXVET_COMPLEX_DOUBLE: complex = true; break;
    default:
      // Separates a code beyond the enumeration from a known type that does not fit here, so the
      // messages differ.
      if (vector.header.type > QXVET_COMPLEX_DOUBLE) {
        BOOST_THROW_EXCEPTION(
            QXTypeMismatchException("Unknown vector element type " + std::to_string(vector.header.type)));
      }
      BOOST_THROW_EXCEPTION(QXTypeMismatchException(
          "Result logger payload is in an unsupported format. Payload must be either double or complex"));
  }
  auto const [headerBytes, payload] = splitRawVector(vector);
  return View(readExtraHeader(headerBytes, getExtraHeaderVersion(vector.header)), payload, complex);
}

// Size for the trait's version: none for minor 0, 64 bytes for minor 1, and 16 more for minor 2.
// Later minor versions also count 80 bytes, since only the fields known here are handled.
std::size_t SerdeTrait<RhvResultLoggerData::Header>::serializedSize() const {
  if (!supportedVersion()) {
    throwExtraHeaderVersionNotSupported(version_);
  }
  switch (version_.minor()) {
    case 0: return 0;
    case 1: return 64;
    default: return 80;
  }
}

std::size_t SerdeTrait<RhvResultLoggerData::Header>::serialize(std::span<std::byte>& out,
                                                               Header const& h) const {
  std::size_t const size = serializedSize();
  // Checked before anything is written, so a buffer that is too small is left untouched.
  if (out.size() < size) {
    BOOST_THROW_EXCEPTION(QXOutOfRangeException("Result logger header needs " + std::to_string(size) +
                                                " bytes, the buffer holds " + std::to_string(out.size()) + "."));
  }
  std::size_t written = 0;
  if (version_.minor() >= 1) {
    // The two zeros at the end are padding that fills the block up to 64 bytes, where the fields
    // of minor version 2 begin. The order must match the offsets in deserialize().
    written += detail::serialize(out, h.timestamp, h.jobId, h.repetitionId, h.scaling, h.centerFrequency,
                                 h.dataSource, h.numSamples, h.numSpectrSamples, h.numAverages, h.numAcquired,
                                 h.holdoffErrorsReslog, h.holdoffErrorsReadout, h.holdoffErrorsSpectr,
                                 std::uint16_t{0}, std::uint32_t{0});
  }
  if (version_.minor() >= 2) {
    written += detail::serialize(out, h.firstSampleTimestamp, std::uint64_t{0});
  }
  return written;
}

// Reads at offsets counted from the start of `in`, then moves `in` past the header so that the
// caller can go on with what follows. An unsupported version throws from serializedSize() before
// either argument changes.
bool SerdeTrait<RhvResultLoggerData::Header>::deserialize(std::span<std::byte const>& in, Header& h) const {
  std::size_t const size = serializedSize();
  detail::FieldReader const fields(in);
  if (version_.minor() >= 1) {
    fields.read(0, h.timestamp);
    fields.read(8, h.jobId);
    fields.read(12, h.repetitionId);
    fields.read(16, h.scaling);
    fields.read(24, h.centerFrequency);
    fields.read(32, h.dataSource);
    fields.read(36, h.numSamples);
    fields.read(40, h.numSpectrSamples);
    fields.read(44, h.numAverages);
    fields.read(48, h.numAcquired);
    fields.read(52, h.holdoffErrorsReslog);
    fields.read(54, h.holdoffErrorsReadout);
    fields.read(56, h.holdoffErrorsSpectr);
  }
  if (version_.minor() >= 2) {
    fields.read(64, h.firstSampleTimestamp);
  }
  // Taken before `in` moves, as the size is lost afterwards. The advance is clamped because
  // subspan() past the end is undefined: for version 0.2, 100 bytes give true and leave 20, while
  // 70 give false and leave none.
  bool const complete = in.size() >= size;
  in = in.subspan(std::min(size, in.size()));
  return complete;
}

// Drops the completeness result; a caller that must detect a short buffer needs the overload that
// returns bool. `in` is advanced all the same.
RhvResultLoggerData::Header SerdeTrait<RhvResultLoggerData::Header>::deserialize(
    std::span<std::byte const>& in) const {
  Header header;
  deserialize(in, header);
  return header;
}

}  // namespace qxcom

// Needs a converted header, whose frequencies share one unit: harmonic 2 of an oscillator at 1e6
// with a center of 1e8 gives 1.02e8.
double getDemodFrequency(qxcom::RhvDemodData::Header const& header) {
  return header.harmonic * header.oscillatorFreq + header.centerFreq;
}

}  // namespace tolva
