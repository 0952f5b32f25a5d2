// Module event records of the wave kinds: one wave per chunk, laid out as a
// fixed header from the wave's fields and one fixed-size record per point
// from its named signals.

#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "capi/module_event.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {
namespace {

constexpr double missingValue = std::numeric_limits<double>::quiet_NaN();

// base + perPoint * points, or std::bad_alloc when no record can be that large.
std::uint64_t recordDataSize(std::uint64_t base, std::uint64_t perPoint, std::uint64_t points) {
  if (perPoint != 0 && points > ((std::uint64_t{1} << 62) - base) / perPoint) throw std::bad_alloc();
  return base + perPoint * points;
}

template <class T>
void put(unsigned char* out, std::size_t offset, T const& value) {
  std::memcpy(out + offset, &value, sizeof value);
}

// The chunk of a wave kind, which must hold exactly one wave.
template <class T>
QxDataChunk<T> const& waveChunk(QxData<T> const& node, std::uint64_t index) {
  if (node.begin() == node.end() || index >= node.size()) BOOST_THROW_EXCEPTION(ApiCommandException());
  auto const& chunk = *std::next(node.begin(), static_cast<std::ptrdiff_t>(index));
  if (!chunk || chunk->data.size() != 1) BOOST_THROW_EXCEPTION(ApiCommandException());
  return *chunk;
}

// One 8-byte field of a point: a double signal, or an unsigned one.
struct PointField {
  char const* name;
  bool unsignedValue = false;
};

// A signal looked up once per record; elements past its end read as missing.
struct SignalView {
  std::vector<double> const* doubles = nullptr;
  std::vector<std::uint64_t> const* unsigneds = nullptr;

  void write(unsigned char* out, std::size_t i) const {
    if (unsigneds != nullptr) {
      put(out, 0, i < unsigneds->size() ? (*unsigneds)[i] : std::uint64_t{0});
    } else {
      put(out, 0, i < doubles->size() ? (*doubles)[i] : missingValue);
    }
  }
};

// One point per element of the signals, each point `pointSize` bytes
// starting with the signals' 8-byte fields in order.
template <class Signals>
void writePoints(unsigned char* out, Signals const& signals, std::uint64_t points, std::size_t pointSize) {
  for (std::uint64_t i = 0; i < points; ++i, out += pointSize) {
    for (std::size_t f = 0; f < signals.size(); ++f) signals[f].write(out + 8 * f, i);
  }
}

std::vector<PointField> const& sweeperPoint(std::uint8_t format) {
  static std::vector<PointField> const& doubles = neverDestroyed<std::vector<PointField>>(
      std::vector<PointField>{{"grid"}, {"bandwidth"}, {"count", true}, {"value"}, {"stddev"}, {"pwr"}});
  static std::vector<PointField> const& demod = neverDestroyed<std::vector<PointField>>([] {
    std::vector<PointField> fields{{"grid"},     {"bandwidth"},          {"count", true},        {"tc"},
                                   {"tcmeas"},   {"settling"},           {"settimestamp", true}, {"nexttimestamp", true}};
    for (char const* name : {"x", "xstddev", "xpwr", "y", "ystddev", "ypwr", "r", "rstddev", "rpwr", "phase",
                             "phasestddev", "phasepwr", "frequency", "frequencystddev", "frequencypwr", "auxin0",
                             "auxin0stddev", "auxin0pwr", "auxin1", "auxin1stddev", "auxin1pwr"}) {
      fields.push_back({name});
    }
    return fields;
  }());
  static std::vector<PointField> const& impedance = neverDestroyed<std::vector<PointField>>([] {
    std::vector<PointField> fields(demod.begin(), demod.begin() + 8);
    for (char const* name :
         {"realz", "realzstddev", "realzpwr", "imagz", "imagzstddev", "imagzpwr", "absz", "abszstddev", "abszpwr",
          "phasez", "phasezstddev", "phasezpwr", "frequency", "frequencystddev", "frequencypwr", "param0",
          "param0stddev", "param0pwr", "param1", "param1stddev", "param1pwr", "drive", "drivestddev", "drivepwr",
          "bias", "biasstddev", "biaspwr"}) {
      fields.push_back({name});
    }
    return fields;
  }());
  static std::vector<PointField> const& none = neverDestroyed<std::vector<PointField>>();
  switch (format) {
    case CoreSweeperWave::DoubleResult: return doubles;
    case CoreSweeperWave::DemodResult: return demod;
    case CoreSweeperWave::ImpedanceResult: return impedance;
    default: return none;
  }
}

// The impedance point ends in the low 32 bits of "flags" and 4 zero bytes.
constexpr std::size_t impedanceFlagsSize = 8;

}  // namespace

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreSweeperWave> const& node) {
  auto const& chunk = waveChunk(node, index_);
  CoreSweeperWave const& wave = chunk.data.front();
  auto const& header = wave.header();
  if (header.sampleFormat == CoreSweeperWave::RhvDemodResult ||
      header.sampleFormat == CoreSweeperWave::BasicDemodResult) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unsupported conversion of RHV demodulator data."));
  }
  auto const& fields = sweeperPoint(header.sampleFormat);
  bool const impedance = header.sampleFormat == CoreSweeperWave::ImpedanceResult;
  std::size_t const pointSize = fields.size() * 8 + (impedance ? impedanceFlagsSize : 0);
  std::uint64_t const points = fields.empty() ? 0 : header.sampleCount;

  // Looked up once each, "grid", "count" and "bandwidth" first, the
  // impedance flags right after the time stamps.
  std::vector<SignalView> signals(fields.size());
  SignalView flags;
  auto lookUp = [&](std::size_t i) {
    if (fields[i].unsignedValue) signals[i].unsigneds = &wave.uint64Signal(fields[i].name);
    else signals[i].doubles = &wave.doubleSignal(fields[i].name);
  };
  if (!fields.empty()) {
    lookUp(0);
    lookUp(2);
    lookUp(1);
    for (std::size_t i = 3; i < fields.size(); ++i) {
      lookUp(i);
      if (impedance && std::string(fields[i].name) == "nexttimestamp") flags.unsigneds = &wave.uint64Signal("flags");
    }
  }

  unsigned char* const out = updateEventSize(recordDataSize(32, pointSize, points), chunk.header);
  put(out, 0, wave.timestamp());
  std::array<unsigned char, 24> headerBytes{};
  put(headerBytes.data(), 0, header.sampleCount);
  headerBytes[8] = header.flags;
  headerBytes[9] = header.sampleFormat;
  headerBytes[10] = header.sweepMode;
  headerBytes[11] = header.bandwidthMode;
  std::memcpy(out + 8, headerBytes.data(), headerBytes.size());
  writePoints(out + 32, signals, points, pointSize);
  if (impedance) {
    unsigned char* point = out + 32 + 8 * signals.size();
    for (std::uint64_t i = 0; i < points; ++i, point += pointSize) {
      std::uint64_t const value = i < flags.unsigneds->size() ? (*flags.unsigneds)[i] : 0;
      put(point, 0, static_cast<std::uint32_t>(value));
      put(point, 4, std::uint32_t{0});
    }
  }
  setType(QXVT_SWEEPER_WAVE, 1);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreSpectrumWave> const& node) {
  auto const& chunk = waveChunk(node, index_);
  CoreSpectrumWave const& wave = chunk.data.front();
  std::array<SignalView, 5> signals;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    signals[i].doubles = &wave.doubleSignal(spectrumDemodDoubleSignalStrings[i]);
  }
  unsigned char* const out = updateEventSize(recordDataSize(88, 40, wave.sampleCount), chunk.header);
  std::memset(out, 0, 32);
#define TOLVA_SPECTRUM_FIELD(member, name, Type, offset) put(out, offset, wave.member);
#include "nodes/samples/wave_header_fields.def"
  writePoints(out + 88, signals, wave.sampleCount, 40);
  setType(QXVT_SPECTRUM_WAVE, 1);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreAdvisorWave> const& node) {
  auto const& chunk = waveChunk(node, index_);
  CoreAdvisorWave const& wave = chunk.data.front();
  std::array<SignalView, 3> signals;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    signals[i].doubles = &wave.doubleSignal(advisorDoubleSignalStrings[i]);
  }
  unsigned char* const out = updateEventSize(recordDataSize(32, 24, wave.sampleCount), chunk.header);
  std::memset(out, 0, 32);
#define TOLVA_ADVISOR_FIELD(member, name, Type, offset) put(out, offset, wave.member);
#include "nodes/samples/wave_header_fields.def"
  writePoints(out + 32, signals, wave.sampleCount, 24);
  setType(QXVT_ADVISOR_WAVE, 1);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CorePwaWave> const& node) {
  auto const& chunk = waveChunk(node, index_);
  CorePwaWave const& wave = chunk.data.front();
  if (wave.bins.size() > std::numeric_limits<std::uint32_t>::max()) BOOST_THROW_EXCEPTION(ApiCommandException());
  auto const bins = static_cast<std::uint32_t>(wave.bins.size());
  unsigned char* const out =
      updateEventSize(recordDataSize(offsetof(QXPWAWave, bins), sizeof(QXPWASample), bins), chunk.header);
  QXPWAWave head{};
#define TOLVA_PWA_FIELD(member, name, Type) head.member = wave.member;
#include "nodes/samples/wave_header_fields.def"
  head.binCount = bins;
  std::memcpy(out, &head, offsetof(QXPWAWave, bins));
  unsigned char* bin = out + offsetof(QXPWAWave, bins);
  for (CorePwaSample const& sample : wave.bins) {
    QXPWASample const record{sample.binPhase, sample.x, sample.y, sample.countBin, 0};
    std::memcpy(bin, &record, sizeof record);
    bin += sizeof record;
  }
  setType(QXVT_PWA_WAVE, 1);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreScopeWave> const& node) {
  auto const& chunk = waveChunk(node, index_);
  CoreScopeWave const& wave = chunk.data.front();
  std::uint64_t enabled = 0;
  for (auto const channel : wave.channelenable) enabled += channel != 0 ? 1 : 0;
  // The samples as the wave stores them, by its sample format.
  void const* samples = nullptr;
  std::uint64_t sampleBytes = 0;
  bool knownFormat = true;
  switch (wave.sampleformat) {
    case 0:
    case 4:
      samples = wave.int16Data.data();
      sampleBytes = wave.int16Data.size() * sizeof(std::int16_t);
      break;
    case 1:
    case 5:
      samples = wave.int32Data.data();
      sampleBytes = wave.int32Data.size() * sizeof(std::int32_t);
      break;
    case 2:
    case 6:
      samples = wave.floatData.data();
      sampleBytes = wave.floatData.size() * sizeof(float);
      break;
    default:
      knownFormat = false;
  }
  constexpr std::size_t fixedPart = offsetof(QXScopeWaveEx, wave);
  // Four bytes per sample of each enabled channel, or what the wave holds
  // when that is more, so that no sample is lost and none is written past
  // the record.
  std::uint64_t dataSize = recordDataSize(fixedPart, 4 * enabled, wave.totalsamples);
  if (sampleBytes > dataSize - fixedPart) dataSize = recordDataSize(fixedPart, 1, sampleBytes);
  unsigned char* const out = updateEventSize(dataSize, chunk.header);
  QXScopeWaveEx head{};
#define TOLVA_SCOPE_FIELD(member, Type) head.member = wave.member;
#define TOLVA_SCOPE_ARRAY(member, Type)                                                       \
  static_assert(sizeof head.member == sizeof wave.member, "one element per channel in both"); \
  std::memcpy(head.member, wave.member.data(), sizeof head.member);
#include "nodes/samples/wave_header_fields.def"
  std::memcpy(out, &head, fixedPart);
  if (!knownFormat) BOOST_THROW_EXCEPTION(ApiCommandException());
  if (sampleBytes != 0) std::memcpy(out + fixedPart, samples, sampleBytes);
  setType(QXVT_SCOPE_WAVE_EX, 1);
}

}  // namespace tolva
