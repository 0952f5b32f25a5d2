/*
 * Builds device frames byte by byte, hands them to the record classes and checks what comes out:
 * decoded extra headers, converted samples, error texts, statistics. Most tests write a header at
 * fixed byte offsets, pass it through `deliver` to the record's `updateFrom`, then read
 * `extraHeader()` or convert the payload. The announced header version decides which bytes are
 * read, so one buffer can serve several versions. Demodulator records need one more step:
 * `convertExtraHeader` has to run with a properties provider before a delivered header can be
 * read. Raw-vector views, the result logger's serializer and the demodulator statistics are
 * checked on the same layouts.
 */
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_type.h"
#include "nodes/statistics/node_statistics.h"
#include "nodes/vector/rhv_extra_headers.h"
#include "nodes/vector/rhv_vector_data.h"
#include "raw_bytes.h"
#include "support/failure_of.h"

namespace tolva {
namespace {

using testing::failureOf;
using Demod = qxcom::RhvDemodData;

using testing::Bytes;

// Delivers one complete single-frame transfer with the given extra header and
// payload to `record`, as a node container does.
template <class Record>
void deliver(Record& record, SemVer const& version, Bytes const& header, std::vector<std::uint8_t> const& payload,
             QXVectorElementType_enum type = QXVET_UINT32) {
  std::size_t const total = header.data.size() + payload.size();
  std::vector<std::uint8_t> storage(sizeof(QXVectorData) + total + 16, 0);
  auto& frame = *reinterpret_cast<QXVectorData*>(storage.data());
  // The element counts cover header and payload together and round down. A 56-byte header with 24
  // payload bytes makes 10 uint64 elements; a 52-byte header alone would make 6 and leave its last
  // 4 bytes uncounted, so headers of uint64 vectors are padded to a multiple of 8.
  std::size_t const elementSize = getElementSize(type);
  frame.timestamp = 1000;
  frame.blockElements = static_cast<std::uint32_t>(total / elementSize);
  frame.totalElements = total / elementSize;
  frame.elementType = static_cast<std::uint8_t>(type);
  // The encoded version sits in the upper 16 bits, the header length in 32-bit words in the lower
  // ones: a 64-byte header is announced as 16.
  frame.extraHeaderInfo = (encodeExtraHeaderVersion(version) << 16) | static_cast<std::uint32_t>(header.data.size() / 4);
  // An empty vector may return a null `data()`, which memcpy must not be given even for zero
  // bytes.
  if (!header.data.empty()) std::memcpy(frame.data, header.data.data(), header.data.size());
  if (!payload.empty()) std::memcpy(frame.data + header.data.size(), payload.data(), payload.size());
  // ASSERT_TRUE leaves only this function, which must return void for it; the calling test runs
  // on. An exception from `updateFrom` passes through to the caller, which is what the refusal
  // tests catch.
  ASSERT_TRUE(record.updateFrom(frame));
}

// Copies the values' own memory, so T has to be trivially copyable and the bytes are in the host's
// order.
template <class T>
std::vector<std::uint8_t> payloadOf(std::vector<T> const& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Reinterprets the payload bytes as T without looking at the record's element type, so callers
// check `elementType` separately. Bytes that do not fill a whole T are dropped.
template <class T>
std::vector<T> valuesOf(CoreVectorData const& record) {
  std::vector<T> values(record.vectorData()->size() / sizeof(T));
  std::memcpy(values.data(), record.vectorData()->data(), values.size() * sizeof(T));
  return values;
}

// Records what the conversion asks for.
struct FakeProvider : Demod::PropertiesProvider {
  // With these defaults one sample at the maximum rate lasts 2e9 / 5e7 = 40 ticks; the headers
  // below carry a decimation of 4, hence the dt of 160 they expect. The two zeros stand for a
  // scaling and a step that were not provided.
  double timeBase = 1.0 / 2e9, maxRate = 5e7, freqScaling = 0.0, centerStep = 0.0;
  int centerStepCalls = 0;
  double getTimeBase() override { return timeBase; }
  double getMaxDemodRate() override { return maxRate; }
  double getFreqScaling() override { return freqScaling; }
  // Counted so that a test can show the step is not even asked for when the header holds zero
  // steps.
  double getCenterFreqStep() override {
    ++centerStepCalls;
    return centerStep;
  }
};

TEST(RhvScopeRecord, HeaderFieldsByVersion) {
  // One buffer holds values for the newest layout tested. Older versions must ignore the later
  // fields although the bytes are present and not zero.
  Bytes raw(64);
  raw.put<std::uint64_t>(0, 77).put<std::uint32_t>(8, 40).put<double>(16, 0.5).put<double>(24, 1e6);
  raw.put<std::uint32_t>(44, 8).put<std::uint32_t>(48, 3).put<std::uint32_t>(52, 9).put<std::uint32_t>(60, 2);

  // Version 0.0 carries no header bytes, yet the header counts as read afterwards. Its fields keep
  // neutral defaults: scaling 1 and one segment of one.
  RhvScopeVectorData v00;
  EXPECT_FALSE(v00.extraHeaderRead());
  deliver(v00, SemVer(0, 0, 0), Bytes(0), payloadOf(std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(v00.extraHeaderRead());
  EXPECT_EQ(v00.extraHeader().scaling, 1.0);
  EXPECT_EQ(v00.extraHeader().segments, 1u);
  EXPECT_EQ(v00.extraHeader().totalSegments, 1u);

  RhvScopeVectorData v01;
  deliver(v01, SemVer(0, 1, 0), raw, payloadOf(std::vector<std::uint32_t>{1}));
  EXPECT_EQ(v01.extraHeader().sampleTimestamp, 77u);
  EXPECT_EQ(v01.extraHeader().dt, 40u);
  EXPECT_EQ(v01.extraHeader().scaling, 0.5);
  EXPECT_EQ(v01.extraHeader().averageCount, 8u);
  EXPECT_EQ(v01.extraHeader().segments, 1u);  // not carried by 0.1
  EXPECT_EQ(v01.extraHeader().missedTriggers, 0u);

  // Version 0.3 does read the fields from offset 48 on, so the 3, 9 and 2 that 0.1 passed over now
  // appear.
  RhvScopeVectorData v03;
  deliver(v03, SemVer(0, 3, 0), raw, payloadOf(std::vector<std::uint32_t>{1}));
  EXPECT_EQ(v03.extraHeader().segments, 3u);
  EXPECT_EQ(v03.extraHeader().totalSegments, 9u);
  EXPECT_EQ(v03.extraHeader().missedTriggers, 2u);

  // A copy carries the decoded header.
  RhvScopeVectorData const copy(v03);
  EXPECT_EQ(copy.extraHeader().totalSegments, 9u);
  EXPECT_TRUE(copy.extraHeaderRead());
}

TEST(RhvRecords, HeadersShorterThanTheirVersionAreRefused) {
  Bytes raw(20);  // announces 0.2 but carries only the first fields
  raw.put<std::uint64_t>(0, 5).put<std::uint32_t>(8, 7);
  RhvScopeVectorData scope;
  // The size is checked against the announced header length, 5 words or 20 bytes, and not against
  // the frame, which holds 24 bytes with the payload.
  EXPECT_EQ(failureOf([&] { deliver(scope, SemVer(0, 2, 0), raw, payloadOf(std::vector<std::uint32_t>{1})); }),
            "The extra header of version 0.2.0 needs 64 bytes, the device sent 20.");
  // The check comes before any field is stored: dt stays 0 although its 4 bytes, holding 7, were
  // within the 20 that arrived.
  EXPECT_FALSE(scope.extraHeaderRead());
  EXPECT_EQ(scope.extraHeader().dt, 0u);

  // The same version number asks for a different size in each record type: 64 bytes for the scope,
  // 80 for the result logger.
  RhvResultLoggerVectorData logger;
  EXPECT_EQ(failureOf([&] { deliver(logger, SemVer(0, 2, 0), Bytes(64), {}); }),
            "The extra header of version 0.2.0 needs 80 bytes, the device sent 64.");
  EXPECT_FALSE(logger.extraHeaderRead());

  RhvDemodulatorVectorData demod;
  EXPECT_EQ(failureOf([&] { deliver(demod, SemVer(1, 0, 0), Bytes(48), {}, QXVET_UINT64); }),
            "The extra header of version 1.0.0 needs 52 bytes, the device sent 48.");
  // Exactly the bytes a version needs are enough.
  RhvDemodulatorVectorData v01;
  deliver(v01, SemVer(0, 1, 0), Bytes(48), {}, QXVET_UINT64);
}

TEST(RhvRecords, UnknownHeaderVersionsAreRefused) {
  RhvScopeVectorData scope;
  EXPECT_EQ(failureOf([&] { deliver(scope, SemVer(1, 0, 0), Bytes(64), {}); }),
            "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the Meridan "
            "API.");
  // The second attempt on the same record fails in the same way, this time checked for the
  // exception's type, which the text comparison does not cover.
  EXPECT_THROW(deliver(scope, SemVer(1, 0, 0), Bytes(64), {}), QXVersionException);

  RhvResultLoggerVectorData logger;
  EXPECT_EQ(failureOf([&] { deliver(logger, SemVer(1, 0, 0), Bytes(64), {}); }),
            "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the Meridan "
            "API.");

  // Major version 1 is a valid layout for demodulator records, so the unknown one has to be 2.
  RhvDemodulatorVectorData demod;
  EXPECT_EQ(failureOf([&] { deliver(demod, SemVer(2, 0, 0), Bytes(56), {}, QXVET_UINT64); }),
            "The extra header version sent by the device (2.0.0) is not supported. Consider to upgrade the Meridan "
            "API.");
}

TEST(RhvScopeRecord, ConvertsRealAndComplexSamples) {
  LazyDeviceType const rhvli(DeviceType("RHVLI", ""));
  LazyDeviceType const other(DeviceType("RHVQA", ""));
  // Builds a 0.1 scope record with only the fields that steer the conversion: flags at byte 12,
  // scaling at 16, centre frequency at 24. Bit 16 of the flags marks the samples as interleaved
  // pairs.
  auto scopeWith = [](std::uint32_t flags, double scaling, double centerFreq, std::vector<std::int32_t> samples) {
    Bytes raw(48);
    raw.put<std::uint32_t>(12, flags).put<double>(16, scaling).put<double>(24, centerFreq);
    RhvScopeVectorData record;
    deliver(record, SemVer(0, 1, 0), raw, payloadOf(samples));
    return record;
  };
  using C = std::complex<double>;

  // Without the flag each integer is just multiplied by the scaling: -2 * 0.5 = -1 and 3 * 0.5 =
  // 1.5.
  auto real = scopeWith(0, 0.5, 0, {-2, 3});
  real.convertForApi(rhvli);
  EXPECT_EQ(real.elementType, QXVET_DOUBLE);
  EXPECT_EQ(valuesOf<double>(real), (std::vector<double>{-1.0, 1.5}));

  // Flagged pairs on an RHVLI at centre frequency 0 keep only the first value of each pair. The
  // unpaired fifth value still counts as a first one, so five integers give three doubles.
  auto baseband = scopeWith(1u << 16, 1, 0, {1, 2, 3, 4, 5});
  baseband.convertForApi(rhvli);
  EXPECT_EQ(baseband.elementType, QXVET_DOUBLE);
  EXPECT_EQ(valuesOf<double>(baseband), (std::vector<double>{1, 3, 5}));

  // Changing either condition alone, the device type or the centre frequency, is enough to keep
  // both parts of each pair.
  for (auto [type, centerFreq] : {std::pair{&other, 0.0}, std::pair{&rhvli, 1.0}}) {
    auto complex = scopeWith(1u << 16, 1, centerFreq, {1, 2, 3, 4});
    complex.convertForApi(*type);
    EXPECT_EQ(complex.elementType, QXVET_COMPLEX_DOUBLE);
    EXPECT_EQ(valuesOf<C>(complex), (std::vector<C>{{1, 2}, {3, 4}}));
  }
}

TEST(RhvScopeRecord, DeviceTypeIsAskedOnlyForBasebandComplexData) {
  // A lookup of a session that cannot answer: asking it would throw.
  struct NoSession : StringNodeReader {
    std::string getString(NodePath const&) override { throw QXTimeoutException("no session"); }
  } session;
  // Creating the lazy type does not query the session; only asking for the type would, and that
  // would throw.
  LazyDeviceType const unreachable(session, "dev1");
  Bytes raw(48);
  // A centre frequency other than 0 already settles that the result is complex. The conversion
  // must test it before the device type, or this record would need a working session.
  raw.put<std::uint32_t>(12, 1u << 16).put<double>(16, 1.0).put<double>(24, 5e6);
  RhvScopeVectorData record;
  deliver(record, SemVer(0, 1, 0), raw, payloadOf(std::vector<std::int32_t>{1, 2}));
  EXPECT_NO_THROW(record.convertForApi(unreachable));
  EXPECT_EQ(record.elementType, QXVET_COMPLEX_DOUBLE);
}

TEST(RhvWaveformRecord, ConvertsInterleavedIntegers) {
  using C = std::complex<double>;
  // The negative value is stored as its unsigned 32-bit pattern and must be read back as signed.
  // 131071 is 2^17 - 1 and maps to exactly 1.0, its negative to -1.0.
  RhvWaveformVectorData record(std::vector<std::uint32_t>{131071u, static_cast<std::uint32_t>(-131071)});
  record.convertForApi();
  EXPECT_EQ(record.elementType, QXVET_COMPLEX_DOUBLE);
  ASSERT_EQ(record.getSize(), 1u);
  EXPECT_DOUBLE_EQ(valuesOf<C>(record)[0].real(), 1.0);
  EXPECT_DOUBLE_EQ(valuesOf<C>(record)[0].imag(), -1.0);

  // Five integers make two pairs and the last one is dropped, unlike the scope's baseband case,
  // which keeps it.
  RhvWaveformVectorData odd(std::vector<std::uint32_t>{1, 2, 3, 4, 5});
  odd.convertForApi();
  EXPECT_EQ(odd.getSize(), 2u);
}

TEST(RhvRecords, TransferErrorLeavesPayloadUnconverted) {
  RhvWaveformVectorData waveform(std::vector<std::uint32_t>{1, 2});
  // The flag has to be set before converting. The conversion then returns without an exception and
  // leaves both bytes and element type alone, so the type still describes the data.
  waveform.flags = QX_VECTOR_TRANSFER_FAILED;
  waveform.convertForApi();
  EXPECT_EQ(waveform.elementType, QXVET_UINT32);
  EXPECT_EQ(valuesOf<std::uint32_t>(waveform), (std::vector<std::uint32_t>{1, 2}));

  RhvScopeVectorData scope(std::vector<std::uint32_t>{1, 2});
  scope.flags = QX_VECTOR_TRANSFER_FAILED;
  scope.convertForApi(LazyDeviceType(DeviceType("RHVLI", "")));
  EXPECT_EQ(scope.elementType, QXVET_UINT32);
}

// Padded to whole 64-bit elements, as a device sends it in a uint64 vector.
Bytes demodV1Header(std::int16_t centerFreqSteps, std::int64_t oscillatorFreqRaw) {
  Bytes raw(56);
  // Several fields share one word: 5 from bit 0, 2 from bit 3, 9 from bit 13, 33 from bit 19. The
  // ones from bit 25 up belong to none of the fields checked and would show in the signal source
  // if its mask were too wide.
  std::uint32_t const packed = 5u | (2u << 3) | (9u << 13) | (33u << 19) | (0x7Fu << 25);
  raw.put<std::uint64_t>(0, 11).put<std::uint32_t>(8, 4).put<std::uint32_t>(12, 100).put<std::uint64_t>(24, 99);
  raw.put<std::int16_t>(32, centerFreqSteps).put<std::uint8_t>(34, 0xFF).put<std::uint32_t>(36, packed);
  // The float at byte 48 ends at 52, the size version 1 needs; the last 4 of the 56 bytes are
  // padding.
  raw.put<std::int64_t>(40, oscillatorFreqRaw).put<float>(48, 0.25f);
  return raw;
}

TEST(RhvDemodRecord, ConvertsVersion1Headers) {
  FakeProvider provider;
  provider.freqScaling = 4.0;
  provider.centerStep = 1e6;
  // Minor version 3 is read with the same layout as 1.0. Reading yields a header that still awaits
  // conversion; `access` hands out the fields only after `doConvertExtraHeader` has applied the
  // provider's values.
  auto header = Demod::readExtraHeader(SemVer(1, 3, 0), demodV1Header(-3, 8'000'000).span());
  auto const ready = Demod::access(Demod::doConvertExtraHeader(header, provider));
  EXPECT_EQ(ready.timestamp, 11u);
  EXPECT_EQ(ready.dt, 160u);  // 40 ticks per sample at the maximum rate, decimation 4
  EXPECT_EQ(ready.burstLength, 100u);
  EXPECT_EQ(ready.triggerTimestamp, 99u);
  // The steps are signed 16-bit: -3 * 1e6. Read as unsigned they would give 65533 steps.
  EXPECT_EQ(ready.centerFreq, -3e6);
  EXPECT_TRUE(ready.rfPath);
  EXPECT_EQ(ready.oscillatorSource, 5u);
  EXPECT_EQ(ready.harmonic, 2u);
  EXPECT_EQ(ready.triggerSource, 9u);
  EXPECT_EQ(ready.signalSource, 33u);
  // The raw frequency is divided by the scaling: 8e6 / 4 = 2e6. The demodulation frequency below
  // is harmonic times oscillator plus centre, 4e6 - 3e6 = 1e6.
  EXPECT_EQ(ready.oscillatorFreq, 2e6);
  EXPECT_EQ(ready.scaling, 0.25);
  EXPECT_EQ(getDemodFrequency(ready), 2 * 2e6 - 3e6);

  // A frequency scaling of 0 gives an oscillator frequency of 0 instead of dividing the raw 123 by
  // zero.
  FakeProvider unscaled;
  auto const zero = Demod::access(
      Demod::doConvertExtraHeader(Demod::readExtraHeader(SemVer(1, 0, 0), demodV1Header(0, 123).span()), unscaled));
  EXPECT_EQ(zero.centerFreq, 0.0);
  EXPECT_EQ(unscaled.centerStepCalls, 0);
  EXPECT_EQ(zero.oscillatorFreq, 0.0);
}

TEST(RhvDemodRecord, ConvertsVersion0Headers) {
  Bytes raw(52);
  // Bytes 12 and 13 differ on purpose: the trigger source must come from byte 13, so 6 and not 3.
  raw.put<std::uint64_t>(0, 21).put<std::uint32_t>(8, 4).put<std::uint8_t>(12, 3).put<std::uint8_t>(13, 6);
  raw.put<std::uint32_t>(24, 17).put<double>(32, 0.5).put<double>(40, 5e9);
  raw.put<std::uint16_t>(48, 7).put<std::uint16_t>(50, 8);
  FakeProvider provider;

  // Version 0 stores centre frequency and scaling as doubles, taken without the provider. Fields
  // it lacks come out as 0, and the sources at bytes 48 and 50 are present in the buffer but read
  // only from 0.2 on.
  auto const v01 = Demod::access(Demod::doConvertExtraHeader(Demod::readExtraHeader(SemVer(0, 1, 0), raw.span()), provider));
  EXPECT_EQ(v01.timestamp, 21u);
  EXPECT_EQ(v01.dt, 160u);
  EXPECT_EQ(v01.triggerSource, 6u);
  EXPECT_EQ(v01.triggerIndex, 17u);
  EXPECT_EQ(v01.scaling, 0.5);
  EXPECT_EQ(v01.centerFreq, 5e9);
  EXPECT_EQ(v01.oscillatorSource, 0u);
  EXPECT_EQ(v01.signalSource, 0u);
  EXPECT_EQ(v01.harmonic, 0u);
  EXPECT_EQ(v01.oscillatorFreq, 0.0);
  EXPECT_EQ(v01.triggerTimestamp, 0u);
  EXPECT_FALSE(v01.rfPath);

  auto const v02 = Demod::access(Demod::doConvertExtraHeader(Demod::readExtraHeader(SemVer(0, 2, 0), raw.span()), provider));
  EXPECT_EQ(v02.oscillatorSource, 7u);
  EXPECT_EQ(v02.signalSource, 8u);

  // Version 0.0 reads nothing, so the timestamp stays 0 although the buffer holds 21.
  EXPECT_EQ(Demod::readExtraHeaderV0(SemVer(0, 0, 0), raw.span()).timestamp, 0u);

  // A maximum rate of 0 makes dt 0 rather than dividing by it.
  FakeProvider noRate;
  noRate.maxRate = 0.0;
  EXPECT_EQ(Demod::access(Demod::doConvertExtraHeader(Demod::readExtraHeader(SemVer(0, 1, 0), raw.span()), noRate)).dt,
            0u);
}

TEST(RhvDemodRecord, HeaderIsReadableOnlyWhenConverted) {
  RhvDemodulatorVectorData record;
  // A record that never received data has a default header that can be read; the exception below
  // starts with the first delivered, still unconverted one.
  EXPECT_EQ(record.extraHeader(), Demod::Header{});

  std::vector<std::int64_t> const samples{2, -2, 5};  // 24 bytes: one whole sample
  deliver(record, SemVer(1, 0, 0), demodV1Header(1, 0), payloadOf(samples), QXVET_UINT64);
  EXPECT_EQ(failureOf([&] { record.extraHeader(); }), "Attempt at accessing an unconverted extra header.");
  EXPECT_THROW(record.extraHeader(), QXInternalException);

  FakeProvider provider;
  provider.centerStep = 2.0;
  record.convertExtraHeader(provider);
  EXPECT_EQ(record.extraHeader().centerFreq, 2.0);
  record.convertExtraHeader(provider);  // a ready header stays as it is
  EXPECT_EQ(record.extraHeader().dt, 160u);

  // Assignment decodes the raw header into the target, then takes the
  // source's converted header over it; a copy takes it as it is.
  RhvDemodulatorVectorData assigned;
  assigned = record;
  EXPECT_EQ(assigned.extraHeader().centerFreq, 2.0);
  EXPECT_EQ(assigned.vectorData(), record.vectorData());
  RhvDemodulatorVectorData const copied(record);
  EXPECT_EQ(copied.extraHeader().dt, 160u);

  // A sample is two 64-bit integers, x then y, so 24 bytes give one sample and the trailing 5 is
  // left out. The view holds raw integers without scaling.
  auto const view = record.getXyView();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].x, 2);
  EXPECT_EQ(view[0].y, -2);
}

TEST(RhvDemodView, RawVectors) {
  FakeProvider provider;
  qxcom::VectorData vector(QXVET_UINT64);
  Bytes const header = demodV1Header(0, 0);
  vector.bytes = header.data;
  vector.bytes.resize(header.data.size() + 40, 0);  // 40 payload bytes: 2 samples and a rest
  // 14 words are the 56 header bytes. `samples()` spans all 40 bytes behind them, including the 8
  // that make no whole sample.
  vector.header.extraHeaderInfo = (encodeExtraHeaderVersion(SemVer(1, 0, 0)) << 16) | 14u;
  auto const view = Demod::view(vector, provider);
  EXPECT_EQ(view.header().dt, 160u);
  EXPECT_EQ(view.samples().size(), 40u);

  // 100 words announce 400 header bytes where the vector holds only 96.
  vector.header.extraHeaderInfo = (encodeExtraHeaderVersion(SemVer(1, 0, 0)) << 16) | 100u;
  EXPECT_THROW(Demod::view(vector, provider), QXOutOfRangeException);

  qxcom::VectorData doubles(QXVET_DOUBLE);
  EXPECT_EQ(failureOf([&] { Demod::view(doubles, provider); }),
            "Cannot view vector as demodulator data. Vector element type must be uint64.");
}

TEST(RhvResultLogger, SerializedLayoutByVersion) {
  using Serde = qxcom::SerdeTrait<qxcom::RhvResultLoggerData::Header>;
  qxcom::RhvResultLoggerData::Header header;
  header.timestamp = 1;
  header.jobId = 2;
  header.scaling = 0.5;
  header.holdoffErrorsSpectr = 0xABCD;
  header.firstSampleTimestamp = 0x1122334455667788;

  Serde const v02(SemVer(0, 2, 0));
  EXPECT_EQ(v02.serializedSize(), 80u);
  // Filled with 0xEE so that bytes left unwritten show up. The gaps at 58 to 63 and 72 to 79 must
  // be written as zeros, and byte 80, the first behind the layout, must stay untouched.
  std::vector<std::byte> buffer(90, std::byte{0xEE});
  std::span<std::byte> out(buffer);
  // `serialize` moves the span's start past what it wrote, leaving 90 - 80 = 10 bytes;
  // `deserialize` does the same on the input.
  EXPECT_EQ(v02.serialize(out, header), 80u);
  EXPECT_EQ(out.size(), 10u);
  for (std::size_t i : {58, 59, 60, 61, 62, 63, 72, 73, 74, 75, 76, 77, 78, 79}) {
    EXPECT_EQ(buffer[i], std::byte{0}) << i;
  }
  EXPECT_EQ(buffer[80], std::byte{0xEE});

  std::span<std::byte const> in(buffer);
  EXPECT_EQ(v02.deserialize(in), header);
  EXPECT_EQ(in.size(), 10u);

  // Version 0.1 leaves the fields it lacks as they were.
  qxcom::RhvResultLoggerData::Header older;
  older.firstSampleTimestamp = 5;
  qxcom::RhvResultLoggerData::readExtraHeader(std::span<std::byte const>(buffer), SemVer(0, 1, 0), older);
  EXPECT_EQ(older.holdoffErrorsSpectr, 0xABCD);
  EXPECT_EQ(older.firstSampleTimestamp, 5u);

  // Version 0.0 has no bytes at all: the span does not move and the default scaling of 1 is
  // returned.
  std::span<std::byte const> none(buffer);
  EXPECT_EQ(Serde(SemVer(0, 0, 0)).deserialize(none).scaling, 1.0);
  EXPECT_EQ(none.size(), buffer.size());

  // An unsupported version can be constructed and asked about; only working with it throws.
  EXPECT_FALSE(Serde(SemVer(1, 0, 0)).supportedVersion());
  EXPECT_THROW(Serde(SemVer(1, 0, 0)).serializedSize(), QXVersionException);
  std::span<std::byte> small(buffer.data(), 10);
  EXPECT_THROW(v02.serialize(small, header), QXOutOfRangeException);
}

TEST(RhvResultLogger, ViewsOfRawVectors) {
  qxcom::VectorData vector(QXVET_COMPLEX_DOUBLE);
  vector.bytes.assign(64 + 32, 0);
  double const scaling = 0.25;
  std::memcpy(vector.bytes.data() + 16, &scaling, sizeof scaling);
  // 16 words, so the payload starts at byte 64 and the remaining 32 bytes hold two complex
  // doubles.
  vector.header.extraHeaderInfo = (encodeExtraHeaderVersion(SemVer(0, 1, 0)) << 16) | 16u;
  auto const view = qxcom::RhvResultLoggerData::view(vector);
  EXPECT_TRUE(view.isComplex());
  EXPECT_EQ(view.header().scaling, 0.25);
  EXPECT_EQ(view.payload().size(), 32u);

  for (auto type : {QXVET_UINT64, QXVET_FLOAT}) {
    qxcom::VectorData wrong(type);
    EXPECT_EQ(failureOf([&] { qxcom::RhvResultLoggerData::view(wrong); }),
              "Result logger payload is in an unsupported format. Payload must be either double or complex");
  }
  // 9 is not an element type at all and gets its own message, while the known but unsuitable types
  // above share another.
  qxcom::VectorData unknown(static_cast<QXVectorElementType_enum>(9));
  EXPECT_EQ(failureOf([&] { qxcom::RhvResultLoggerData::view(unknown); }), "Unknown vector element type 9");
}

TEST(RhvDemodStatistics, ScaledSamplesOfConvertedRecords) {
  // harmonic 2, oscillator frequency 8e6 / 4, centre frequency 1 step of 1e6, scaling 0.25
  std::vector<std::int64_t> const samples{4, -4, 0, 8};
  RhvDemodulatorVectorData record;
  deliver(record, SemVer(1, 0, 0), demodV1Header(1, 8'000'000), payloadOf(samples), QXVET_UINT64);
  FakeProvider provider;
  provider.freqScaling = 4.0;
  provider.centerStep = 1e6;
  record.convertExtraHeader(provider);

  detail::NodeStatistics statistics;
  statistics.init<detail::RhvDemodStatistics>(true);
  statistics.addData(record);
  EXPECT_EQ(statistics.size(), 2u);
  auto const& rhv = std::get<detail::RhvDemodStatistics>(statistics.value());
  // Scaled by 0.25 the samples are (1, -1) and (0, 2). Radius and angle are taken per sample and
  // then averaged: (sqrt(2) + 2) / 2 is about 1.71, whereas the radius of the mean point (0.5,
  // 0.5) would be about 0.71.
  EXPECT_EQ(rhv.x().mean(), 0.5);
  EXPECT_EQ(rhv.y().mean(), 0.5);
  EXPECT_DOUBLE_EQ(rhv.r().mean(), (std::sqrt(2.0) + 2.0) / 2);
  EXPECT_DOUBLE_EQ(rhv.atan().mean(), (-std::numbers::pi / 4 + std::numbers::pi / 2) / 2);
  EXPECT_EQ(rhv.frequency().mean(), 2 * 2e6 + 1e6);

  // A record whose header awaits conversion is refused before anything counts.
  RhvDemodulatorVectorData unconverted;
  deliver(unconverted, SemVer(1, 0, 0), demodV1Header(1, 0), payloadOf(samples), QXVET_UINT64);
  EXPECT_THROW(statistics.addData(unconverted), QXInternalException);
  EXPECT_EQ(statistics.size(), 2u);

  // Without `init` the statistics hold another alternative, so a demodulator record is rejected
  // and the count stays 0.
  detail::NodeStatistics plain;
  EXPECT_THROW(plain.addData(record), std::bad_variant_access);
  EXPECT_EQ(plain.size(), 0u);
}

}  // namespace
}  // namespace tolva
