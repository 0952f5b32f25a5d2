/*
 * Holds the record keeping shared by the scope processors and the typed access to the samples of a
 * wave. A processor opens a record with makeNewChunk() and closes it with completeRecord(), while
 * processSegment() wraps that work and takes an unfinished record back on failure. Channel views
 * are checked against availableSamples(), so a view either covers its whole channel or has length
 * 0.
 */
#include "modules/scope/scope_processor.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <utility>

#include "tolva/qx_records.h"

namespace tolva::detail {

// The parameters share their names with the members they are moved into, so the timer must be
// given this->timeTracker; the plain name would mean the emptied parameter. It also relies on
// timeTracker being declared before timestampTimer.
ScopeProcessor::ScopeProcessor(ScopeSettings& settings, Target target,
                               std::shared_ptr<ChunkNameGenerator> chunkNameGenerator,
                               std::shared_ptr<TimeTracker> timeTracker)
    : settings(settings), target(std::move(target)), chunkNameGenerator(std::move(chunkNameGenerator)),
      timeTracker(std::move(timeTracker)),
      timestampTimer(this->timeTracker, std::chrono::nanoseconds(10'000'000'000LL), 0) {}

ScopeProcessor::~ScopeProcessor() = default;

void ScopeProcessor::processSegment(ChunkPtr const& chunk) {
  // The newest header tells whether process() added a record: if it differs after a failure, the
  // unfinished chunks are removed. Older records that makeNewChunk() trimmed to make room do not
  // come back.
  auto const newestBefore = target->empty() ? nullptr : target->getLastChunkHeader();
  try {
    process(chunk);
  } catch (...) {
    if (!target->empty() && target->getLastChunkHeader() != newestBefore) target->removeUnfinishedChunks();
    throw;
  }
}

void ScopeProcessor::completeRecord() {
  // Needs a record in the target. The count is not the size of the history: it goes on rising
  // while old records are dropped, until beginRecords() sets it to 0.
  setFlags(*target->getLastDataChunk().header, CHUNK_FINISHED, true);
  ++recordCount;
}

ScopeProcessor::ChunkPtr ScopeProcessor::makeNewChunk(std::shared_ptr<ChunkHeader> const& header) {
  if (settings.historyLength >= 2 && target->size() >= settings.historyLength) {
    // With a history length of 3 and three records present, the node shrinks to 2 and grows back
    // to 3, so it does not pass the limit even briefly.
    target->resize(settings.historyLength - 1);
  }
  target->growBy(1);
  auto& chunk = target->getLastDataChunkPtr();
  // The header is shared with the caller, not copied, so the finished flag set later shows through
  // both pointers.
  chunk->header = header;
  return chunk;
}

void ScopeProcessor::updateTargetNodeTimestamp(std::uint64_t ts, bool force) {
  if (!force && !timestampTimer.expired()) return;
  // A forced write restarts the interval as well, so the next unforced one waits a full period.
  timestampTimer.restart();
  target->getLastDataChunk().continuousTime.lastTimestamp = ts;
}

void ScopeProcessor::preprocessRawSegment(CoreScopeWave& wave) const {
  // The full scale maps integer samples to -1 .. 1 before the external scaling: with a factor of
  // 1.0, the 16-bit sample 16384 becomes 16384 / 32768 = 0.5. Other formats keep a full scale of
  // 1.
  double fullScale = 1.0;
  switch (wave.typeMaskedSampleFormat()) {
    case 0: fullScale = 32768.0; break;
    case 1: fullScale = 2147483648.0; break;
    default: break;
  }
  auto const value = static_cast<float>(settings.externalScaling / fullScale);
  for (std::size_t c = 0; c < 4; ++c) {
    // NaN marks a missing scaling; one that came with the data is left alone.
    if (wave.channelenable[c] != 0 && std::isnan(wave.channelscaling[c])) wave.channelscaling[c] = value;
  }
}

template <class T>
T const* scopeSamples(CoreScopeWave const& wave) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return wave.int16Data.empty() ? wave.int16View : wave.int16Data.data();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return wave.int32Data.empty() ? wave.int32View : wave.int32Data.data();
  } else {
    return wave.floatData.empty() ? wave.floatView : wave.floatData.data();
  }
}

template std::int16_t const* scopeSamples<std::int16_t>(CoreScopeWave const&);
template std::int32_t const* scopeSamples<std::int32_t>(CoreScopeWave const&);
template float const* scopeSamples<float>(CoreScopeWave const&);

std::uint64_t availableSamples(CoreScopeWave const& wave) {
  std::uint8_t const type = wave.typeMaskedSampleFormat();
  if (type == 3) return 0;
  if (wave.waveSize() != 0) return wave.waveSize();
  bool const viewed = (type == 0 && wave.int16View) || (type == 1 && wave.int32View) || (type == 2 && wave.floatView);
  if (!viewed) return 0;
  // A viewed block lies in an event: never beyond the event's data area, which
  // the largest record header leaves for the samples.
  std::uint64_t const bytes = type == 0 ? 2 : 4;
  std::uint64_t const limit = (QX_EVENT_DATA_SIZE - offsetof(QXScopeWaveEx, wave)) / bytes;
  // Widened to 64 bits before the multiplication, so that large counts cannot wrap and slip under
  // the limit.
  return std::min<std::uint64_t>(std::uint64_t{wave.enabledchannels} * wave.samplecount, limit);
}

template <class T>
ChannelView<T> channelView(CoreScopeWave const& wave, std::size_t channel) {
  ChannelView<T> view;
  view.data = scopeSamples<T>(wave);
  std::uint64_t const length = getChannelSize(wave);
  std::uint64_t const index = wave.getChannelStartIndex(channel);
  // With two channels of 1000 samples, the second starts at 1000 with stride 1 when the channels
  // lie one after the other, and at 1 with stride 2 when they are interleaved. Its last index is
  // then 1 + 999 * 2 = 1999, just inside the 2000 samples.
  if (wave.isNonInterleaved()) {
    view.start = index * length;
    view.stride = 1;
  } else {
    view.start = index;
    view.stride = wave.enabledchannels;
  }
  float const scaling = wave.channelscaling[channel];
  view.scaling = std::isnan(scaling) ? defaultScaling<T>() : scaling;
  view.offset = wave.channeloffset[channel];
  // A view that would read beyond the samples holds nothing.
  std::uint64_t const available = availableSamples(wave);
  // Length 0 is tested before length - 1 is formed, which would wrap. The refused view keeps its
  // scaling and offset.
  if (view.data == nullptr || length == 0 || view.stride == 0 ||
      view.start + (length - 1) * view.stride >= available) {
    return ChannelView<T>{view.data, 0, 0, 1, view.scaling, view.offset};
  }
  view.length = length;
  return view;
}

template ChannelView<std::int16_t> channelView<std::int16_t>(CoreScopeWave const&, std::size_t);
template ChannelView<std::int32_t> channelView<std::int32_t>(CoreScopeWave const&, std::size_t);
template ChannelView<float> channelView<float>(CoreScopeWave const&, std::size_t);

}  // namespace tolva::detail
