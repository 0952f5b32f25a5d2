#include "nodes/samples/core_scope_wave.h"

#include <algorithm>

#include "base/logging/log_record.h"
#include "base/utils/clock.h"
#include "base/utils/numeric.h"

namespace tolva {

namespace {

// The int16 samples that fit behind an untimed record's header in the event.
constexpr std::uint32_t kMaxUntimedSamples = (QX_EVENT_DATA_SIZE - offsetof(ScopeWave, wave)) / 2;

template <class T, class V>
void takeSamples(V& vector, T const*& view, void const* source, std::size_t count, bool copySamples) {
  auto const* first = static_cast<T const*>(source);
  if (copySamples) {
    vector.assign(first, first + count);
  } else {
    view = first;
  }
}

}  // namespace

CoreScopeWave::CoreScopeWave(CoreScopeWave const& other, HeaderOnly) { reset(other); }

CoreScopeWave::CoreScopeWave(ScopeWave const& record, bool copySamples) {
  dt = record.dt;
  enabledchannels = 1;
  channelenable[0] = 1;
  channelinput[0] = static_cast<std::uint8_t>(record.scopechannel & 0xFF);
  triggerinput = static_cast<std::uint8_t>(record.triggerchannel & 0xFF);
  channelbwlimit[0] = static_cast<std::uint8_t>(record.bwlimit & 0xFF);
  channeloffset[0] = 0.0;
  blockmarker = 1;
  flags = record.bwlimit == 0xFFFF ? 1 : 0;
  std::uint32_t n = record.samplecount;
  if (n > kMaxUntimedSamples) {
    TOLVA_LOG(error) << "Bad sample count " << n << " in scope event (v1), truncating to the max event size.";
    n = kMaxUntimedSamples;
  }
  takeSamples<std::int16_t>(int16Data, int16View, record.wave, n, copySamples);
  totalsamples = n;
  samplecount = n;
}

CoreScopeWave::CoreScopeWave(QXScopeWave const& record, double timeBase, bool copySamples) : timeBase(timeBase) {
  channeloffset = {0.0, 0.0, 0.0, 0.0};
  totalsegments = 1;
  fromTimestamped(record, offsetof(QXScopeWave, wave), copySamples);
}

CoreScopeWave::CoreScopeWave(QXScopeWaveEx const& record, double timeBase, bool copySamples) : timeBase(timeBase) {
  std::copy(std::begin(record.channeloffset), std::end(record.channeloffset), channeloffset.begin());
  totalsegments = record.totalsegments;
  fromTimestamped(record, offsetof(QXScopeWaveEx, wave), copySamples);
}

template <class Record>
void CoreScopeWave::fromTimestamped(Record const& record, std::size_t headerSize, bool copySamples) {
  timestamp = record.timestamp;
  triggertimestamp = record.triggertimestamp;
  dt = record.dt;
  triggerenable = record.triggerenable;
  triggerinput = record.triggerinput;
  for (std::size_t i = 0; i < 4; ++i) {
    channelenable[i] = record.channelenable[i];
    channelinput[i] = record.channelinput[i];
    channelbwlimit[i] = record.channelbwlimit[i];
    channelmath[i] = record.channelmath[i];
    channelscaling[i] = record.channelscaling[i];
  }
  sequencenumber = record.sequencenumber;
  segmentnumber = record.segmentnumber;
  blocknumber = record.blocknumber;
  totalsamples = record.totalsamples;
  datatransfermode = record.datatransfermode;
  blockmarker = record.blockmarker;
  flags = record.flags;
  sampleformat = record.sampleformat;
  samplecount = record.samplecount;
  firstsampletimestamp = timestamp - static_cast<std::uint64_t>(samplecount) * dTicks();
  enabledchannels = static_cast<std::uint32_t>(std::count_if(channelenable.begin(), channelenable.end(),
                                                             [](std::uint8_t e) { return e != 0; }));
  if (enabledchannels == 0 && samplecount != 0) {
    enabledchannels = 1;
  }

  std::uint8_t const type = typeMaskedSampleFormat();
  std::size_t bytes = type == 0 ? 2 : 4;
  if (type == 3) {
    TOLVA_LOG(error) << "Unknown sample format " << static_cast<unsigned>(sampleformat) << ", assuming Int16 = 0.";
    bytes = 2;
  }
  // The sample total comes from the peer: never read past the event's data area.
  std::uint64_t n = static_cast<std::uint64_t>(enabledchannels) * samplecount;
  std::uint64_t const limit = (QX_EVENT_DATA_SIZE - headerSize) / bytes;
  if (n > limit) {
    TOLVA_LOG(warning) << "Bad sample count " << n << " in scope event, truncating to the max event size.";
    n = limit;
  }
  switch (type) {
    case 0: takeSamples<std::int16_t>(int16Data, int16View, &record.wave, n, copySamples); break;
    case 1: takeSamples<std::int32_t>(int32Data, int32View, &record.wave, n, copySamples); break;
    case 2: takeSamples<float>(floatData, floatView, &record.wave, n, copySamples); break;
    default:
      TOLVA_LOG(error) << "Unknown sampleFormat " << static_cast<unsigned>(sampleformat)
                       << ", data was not processed.";
      break;
  }
}

void CoreScopeWave::reset(CoreScopeWave const& other) {
  timestamp = other.timestamp;
  firstsampletimestamp = other.firstsampletimestamp;
  triggertimestamp = other.triggertimestamp;
  dt = other.dt;
  enabledchannels = other.enabledchannels;
  channelenable = other.channelenable;
  channelinput = other.channelinput;
  triggerenable = other.triggerenable;
  triggerinput = other.triggerinput;
  channelbwlimit = other.channelbwlimit;
  channelmath = other.channelmath;
  channelscaling = other.channelscaling;
  channeloffset = other.channeloffset;
  sequencenumber = other.sequencenumber;
  segmentnumber = other.segmentnumber;
  totalsegments = other.totalsegments;
  blocknumber = other.blocknumber;
  totalsamples = other.totalsamples;
  datatransfermode = other.datatransfermode;
  blockmarker = other.blockmarker;
  flags = other.flags;
  sampleformat = other.sampleformat;
  samplecount = other.samplecount;
  centerfrequency = other.centerfrequency;
  timeBase = other.timeBase;
  int16Data.clear();
  int32Data.clear();
  floatData.clear();
  int16View = nullptr;
  int32View = nullptr;
  floatView = nullptr;
}

TickType CoreScopeWave::dTicks() const {
  if (almostEqual(timeBase, 0.0)) {
    return 0;
  }
  return castDoubleTimestamp(dt / timeBase);
}

std::uint64_t CoreScopeWave::numSamplesPerSegment() const {
  return totalsegments == 0 ? 0 : totalsamples / totalsegments;
}

std::uint32_t CoreScopeWave::getChannelStartIndex(std::size_t channel) const {
  std::uint32_t before = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(channel, 4); ++i) {
    before += channelenable[i] != 0 ? 1 : 0;
  }
  return before;
}

std::uint64_t CoreScopeWave::firstSampleIndex(TickType ts) const {
  TickType const d = dTicks();
  if (d == 0 || ts < firstsampletimestamp) {
    return 0;
  }
  return std::min<std::uint64_t>((ts - firstsampletimestamp) / d, samplecount);
}

std::size_t CoreScopeWave::waveSize() const {
  switch (typeMaskedSampleFormat()) {
    case 0: return int16Data.size();
    case 1: return int32Data.size();
    case 2: return floatData.size();
    default: return 0;
  }
}

std::size_t CoreScopeWave::sizeInBytes() const {
  return sizeof(*this) + int16Data.capacity() * sizeof(std::int16_t) + int32Data.capacity() * sizeof(std::int32_t) +
         floatData.capacity() * sizeof(float);
}

namespace detail {
std::uint64_t getChannelSize(CoreScopeWave const& wave) {
  return wave.isComplete() ? wave.totalsamples : wave.samplecount;
}
}  // namespace detail

std::span<float> getTargetSpan(CoreScopeWave& wave, std::size_t channel) {
  std::size_t const size = detail::getChannelSize(wave);
  std::size_t const start = wave.getChannelStartIndex(channel) * size;
  if (start + size > wave.floatData.size()) {
    return {};  // the wave does not hold that block
  }
  return {wave.floatData.data() + start, size};
}

double selectSignal(CoreScopeWave const&, std::uint64_t) { return detail::kNaN; }

template <>
CoreScopeWave interpolateGrid<CoreScopeWave>(CoreScopeWave const& before, CoreScopeWave const&, TickType, bool) {
  return before;
}

}  // namespace tolva
