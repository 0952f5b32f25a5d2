/*
 * Turns the raw payloads and extra headers of RHV records into the forms that callers read. Each
 * readExtraHeader compares the received length with what the header version needs and only then
 * decodes. Scope conversion takes its scale, sample format and centre frequency from the header
 * decoded before it, whereas waveform conversion uses a fixed scale. Demodulator headers take two
 * steps, first the device layout and then the converted form, and their samples are viewed in
 * place.
 */
#include "nodes/vector/rhv_vector_data.h"

#include <complex>
#include <vector>

#include "base/errors/exception.h"
#include "base/utils/numeric.h"
#include "device/device_type.h"

namespace tolva {

namespace {

// The span borrows the shared buffer and does not keep it alive; a null pointer gives an empty
// span.
std::span<std::byte const> bytesOf(std::shared_ptr<CoreVectorData::Bytes> const& bytes) {
  if (!bytes) {
    return {};
  }
  return std::as_bytes(std::span(*bytes));
}

// Other real element types are converted value by value; a complex payload gives an empty vector.
std::vector<unsigned int> payloadAsUInt32(CoreVectorData const& record) {
  return dispatchOnVectorType(record.elementType, CoreVectorData::GetVectorDataDispatcher<unsigned int>{record});
}

// Pairs of device integers (taken as signed) to complex values; a trailing odd
// value has no partner and is dropped.
std::vector<std::complex<double>> interleavedToComplex(std::vector<unsigned int> const& values, double scale) {
  std::vector<std::complex<double>> result;
  result.reserve(values.size() / 2);
  // Comparing i + 1 keeps both reads in range, also for an empty input: with 5 values the loop
  // stops at i = 4 and yields 2 pairs.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    // The cast restores the sign before scaling: 0xFFFFFFFF counts as -1, not 4294967295.
    result.emplace_back(static_cast<std::int32_t>(values[i]) * scale, static_cast<std::int32_t>(values[i + 1]) * scale);
  }
  return result;
}

// Full scale of the waveform generator's integers.
constexpr double waveformScale = 1.0 / 131071.0;

// A raw extra header comes from the device: one shorter than its version
// promises is refused before anything is decoded from it.
void requireHeaderBytes(CoreVectorData const& record, std::size_t needed) {
  // A record without an extra header counts as 0 bytes, which passes only for versions that need
  // none.
  std::size_t const held = record.rawExtraHeader() ? record.rawExtraHeader()->size() : 0;
  if (held < needed) {
    BOOST_THROW_EXCEPTION(QXAPIException("The extra header of version " + toString(record.extraHeaderVersion()) +
                                             " needs " + std::to_string(needed) + " bytes, the device sent " +
                                             std::to_string(held) + ".",
                                         QX_ERROR_LENGTH));
  }
}

// These are minimum lengths: version 0.1 needs 48 bytes, 0.2 and later minors 64, and a longer
// header is accepted too.
std::size_t scopeHeaderBytes(SemVer const& version) {
  if (version.major() != 0) {
    qxcom::throwExtraHeaderVersionNotSupported(version);
  }
  return version.minor() >= 2 ? 64 : version.minor() == 1 ? 48 : 0;
}

std::size_t demodHeaderBytes(SemVer const& version) {
  switch (version.major()) {
    case 0: return version.minor() >= 2 ? 52 : version.minor() == 1 ? 48 : 0;
    case 1: return 52;
    // The call does not return, so no path leaves the function without a value.
    default: qxcom::throwExtraHeaderVersionNotSupported(version);
  }
}

}  // namespace

void RhvWaveformVectorData::convertForApi() {
  if (hasTransferError()) {
    return;
  }
  setVectorData(interleavedToComplex(payloadAsUInt32(*this), waveformScale));
}

void RhvScopeVectorData::readExtraHeader() {
  requireHeaderBytes(*this, scopeHeaderBytes(extraHeaderVersion()));
  readRhvScopeExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion(), extraHeader_);
  // Set last, so a header refused by an exception does not count as read.
  extraHeaderRead_ = true;
}

// If no header was read, the defaults apply: scale 1.0 and real samples. The device type is asked
// for only when the samples are complex and the centre frequency is about 0.
void RhvScopeVectorData::convertForApi(LazyDeviceType const& deviceType) {
  if (hasTransferError()) {
    return;
  }
  std::vector<unsigned int> const values = payloadAsUInt32(*this);
  double const scale = extraHeader_.scaling;
  if (!extraHeader_.isComplex()) {
    std::vector<double> real;
    real.reserve(values.size());
    for (unsigned int value : values) {
      real.push_back(static_cast<std::int32_t>(value) * scale);
    }
    setVectorData(real);
    return;
  }
  // An RHVLI instrument streaming at centre frequency 0 sends real signals in
  // the complex format; their imaginary parts carry nothing.
  if (almostEqual(extraHeader_.centerFreq, 0.0) && isRhvli(deviceType.get())) {
    std::vector<double> real;
    // Rounded up because the loop keeps a trailing real part that has no partner: 5 values give 3
    // results, where the complex path would give 2.
    real.reserve((values.size() + 1) / 2);
    for (std::size_t i = 0; i < values.size(); i += 2) {
      real.push_back(static_cast<std::int32_t>(values[i]) * scale);
    }
    setVectorData(real);
    return;
  }
  setVectorData(interleavedToComplex(values, scale));
}

void RhvResultLoggerVectorData::readExtraHeader() {
  requireHeaderBytes(*this, qxcom::SerdeTrait<qxcom::RhvResultLoggerData::Header>(extraHeaderVersion()).serializedSize());
  qxcom::RhvResultLoggerData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion(), extraHeader_);
  extraHeaderRead_ = true;
}

void RhvDemodulatorVectorData::readExtraHeader() {
  requireHeaderBytes(*this, demodHeaderBytes(extraHeaderVersion()));
  extraHeader_ = qxcom::RhvDemodData::readExtraHeader(extraHeaderVersion(), bytesOf(rawExtraHeader()));
}

void RhvDemodulatorVectorData::convertExtraHeader(qxcom::RhvDemodData::PropertiesProvider& provider) {
  // The converted header replaces the device layout only once the conversion has returned; if it
  // throws, the earlier header stays.
  extraHeader_ = doConvertExtraHeader(extraHeader_, provider);
}

// The view points into the record's payload and is usable only while that buffer lives unchanged.
// Bytes that make no whole sample are left out: 40 bytes give 2 samples of 16.
std::span<RhvDemodulatorVectorData::XySample const> RhvDemodulatorVectorData::getXyView() const {
  auto const& bytes = vectorData();
  if (!bytes || bytes->size() < sizeof(XySample)) {
    return {};
  }
  return {reinterpret_cast<XySample const*>(bytes->data()), bytes->size() / sizeof(XySample)};
}

}  // namespace tolva
