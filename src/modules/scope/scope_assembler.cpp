/*
 * Joins scope blocks into whole segments and hands them to a processor chosen by the scope mode,
 * after turning polled events into blocks. NodeDataProcessor receives the data through its visitor
 * calls and creates its event or vector processor on first use. Legacy events pass through
 * GeneralEventProcessor to ScopeAssembler, which sizes a wave on block 0, fills it block by block
 * and closes it at the end marker. Integer events store device times in a shared map, which waves
 * of the basic type read under the two lowest API levels, so those times have to arrive first.
 */
#include "modules/scope/scope_assembler.h"

#include <algorithm>
#include <cstring>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "modules/scope/fft_processor.h"
#include "modules/scope/in_place_processor.h"
#include "nodes/event/event_access.h"

namespace tolva::detail {

// The new chunk holds the block's header without samples; the wave placed here is the
// `data.back()` that the assembler sizes and fills and that the two methods below publish.
ScopeProcessor::ChunkPtr PassThroughScopeProcessor::makeAssemblingChunk(CoreScopeWave const& block) {
  auto header = std::make_shared<ChunkHeader>(block.firstsampletimestamp, chunkNameGenerator->get(block.firstsampletimestamp));
  auto chunk = makeNewChunk(header);
  chunk->data.emplace_back(block, CoreScopeWave::HeaderOnly{});
  progressValue = 0.0;
  return chunk;
}

void PassThroughScopeProcessor::partiallyProcess(ChunkPtr const& chunk) {
  auto& wave = chunk->data.back();
  preprocessRawSegment(wave);
  chunk->header->chunkSizeBytes = chunk->sizeInBytes();
  updateTargetNodeTimestamp(wave.timestamp, false);
  // The test for zero total samples keeps the division defined. With 40 of 100 samples assembled
  // the progress is 0.4; once a record has been completed it stays at 1.0 during later segments.
  progressValue = recordCount >= 1 || wave.totalsamples == 0
                      ? 1.0
                      : static_cast<double>(wave.samplecount) / static_cast<double>(wave.totalsamples);
}

void PassThroughScopeProcessor::process(ChunkPtr const& chunk) {
  // The segment's record stays the newest of the target until the next block 0.
  auto& wave = chunk->data.back();
  preprocessRawSegment(wave);
  chunk->header->chunkSizeBytes = chunk->sizeInBytes();
  updateTargetNodeTimestamp(wave.timestamp, true);
  completeRecord();
  progressValue = 1.0;
}

// The mode is read once, here; the returned object keeps its kind if the settings change
// afterwards.
std::shared_ptr<ScopeProcessor> makeScopeProcessor(ScopeSettings& settings,
                                                   std::shared_ptr<QxData<CoreScopeWave>> target,
                                                   std::shared_ptr<ChunkNameGenerator> names,
                                                   std::shared_ptr<TimeTracker> timeTracker) {
  switch (settings.scopeMode()) {
    case ScopeMode::passThrough:
      return std::make_shared<PassThroughScopeProcessor>(settings, target, names, timeTracker);
    case ScopeMode::movingAverage:
      return std::make_shared<MovingAverageScopeProcessor>(settings, target, names, timeTracker);
    case ScopeMode::fft:
      return std::make_shared<RealFftScopeProcessor>(settings, target, names, timeTracker);
  }
  TOLVA_UNREACHABLE("the switch names every scope mode");
}

namespace {

// The sample interval is compared by its bytes, so a NaN equals an identical NaN and does not
// report a change on each block.
bool headerChanged(CoreScopeWave const& a, CoreScopeWave const& b) {
  return std::memcmp(&a.dt, &b.dt, sizeof a.dt) != 0 || a.channelenable != b.channelenable ||
         a.sampleformat != b.sampleformat || a.totalsamples != b.totalsamples || a.totalsegments != b.totalsegments;
}

// The element type must be the one openSegment resized for, since the other two vectors of the
// wave stay unsized.
template <class T>
auto& waveVector(CoreScopeWave& wave) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return wave.int16Data;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return wave.int32Data;
  } else {
    return wave.floatData;
  }
}

// Writes each channel into its own stretch of `totalsamples` elements. With 100 total samples and
// 40 already assembled, channel 0 continues at index 40 and channel 1 at 140. The caller has
// checked that `assembled + count` stays within the total.
template <class T>
void copyChannels(CoreScopeWave const& block, CoreScopeWave& wave, std::uint64_t assembled) {
  T const* source = scopeSamples<T>(block);
  auto& target = waveVector<T>(wave);
  std::uint64_t const count = block.samplecount;
  std::uint64_t const channels = block.enabledchannels;
  std::uint64_t const available = availableSamples(block);
  // Tested before the first write, so a refused block leaves the samples of the wave untouched and
  // is visible just through the flag.
  if (source == nullptr || channels * count > available) {
    TOLVA_LOG(error) << "Scope block holds fewer samples than it announces, scope block ignored.";
    wave.flags |= 4;
    return;
  }
  for (std::uint64_t c = 0; c < channels; ++c) {
    T* destination = target.data() + c * wave.totalsamples + assembled;
    if (block.isNonInterleaved()) {
      std::copy_n(source + c * count, count, destination);
    } else {
      // Interleaved input holds one sample of every channel in turn: with 2 channels, sample 3 of
      // channel 1 is `source[7]`.
      for (std::uint64_t i = 0; i < count; ++i) destination[i] = source[i * channels + c];
    }
  }
}

}  // namespace

// Starts a segment from its block 0, replacing a segment that never got its end marker. On refusal
// `chunk_` is empty, which makes appendScopeBlock skip the continuation blocks that follow.
bool ScopeAssembler::openSegment(CoreScopeWave const& block) {
  if (block.totalsamples == 0 || block.enabledchannels == 0) {
    TOLVA_LOG(warning) << "Scope block announces no samples, ignoring segment.";
    chunk_.reset();
    return false;
  }
  std::uint8_t const type = block.typeMaskedSampleFormat();
  if (type == 3) {
    TOLVA_LOG(error) << "Unknown scope sample format " << static_cast<unsigned>(block.sampleformat);
    chunk_.reset();
    return false;
  }
  chunk_ = processor_->makeAssemblingChunk(block);
  lastHeader_.emplace(block, CoreScopeWave::HeaderOnly{});
  auto& wave = chunk_->data.back();
  // The copied header carries the count of the first block, which copyBlock will add again.
  wave.samplecount = 0;
  wave.sampleformat &= 3u;
  // Widened before multiplying, so that the product is not cut to 32 bits. The full size is
  // allocated now because copyChannels writes through plain pointers and never grows the vector.
  std::uint64_t const n = std::uint64_t{block.enabledchannels} * block.totalsamples;
  switch (type) {
    case 0: wave.int16Data.resize(n); break;
    case 1: wave.int32Data.resize(n); break;
    default: wave.floatData.resize(n); break;
  }
  // Makes 0 the expected number of the block that is about to be appended.
  lastBlockNumber_ = -1;
  assembledSamples_ = 0;
  return true;
}

// Flags accumulate over the blocks, while the timestamp is that of the latest one. The sample
// counts advance even if the samples are refused, so later blocks keep their place and the segment
// can still complete, marked by its flag.
void ScopeAssembler::copyBlock(CoreScopeWave const& block, CoreScopeWave& wave) {
  wave.flags |= block.flags;
  wave.timestamp = block.timestamp;
  wave.samplecount += block.samplecount;
  switch (block.sampleformat) {
    case 0:
    case 4: copyChannels<std::int16_t>(block, wave, assembledSamples_); break;
    case 1:
    case 5: copyChannels<std::int32_t>(block, wave, assembledSamples_); break;
    case 2:
    case 6: copyChannels<float>(block, wave, assembledSamples_); break;
    default:
      for (std::uint32_t c = 0; c < block.enabledchannels; ++c) {
        TOLVA_LOG(error) << "Not supported scope sample format, scope block ignored.";
        wave.flags |= 4;
      }
      break;
  }
  assembledSamples_ += block.samplecount;
}

bool ScopeAssembler::appendScopeBlock(CoreScopeWave const& block) {
  // Must run before openSegment, which replaces `lastHeader_` with this block's header and would
  // hide the change. The header outlives its chunk, so a change between two segments is noticed
  // too.
  if (lastHeader_ && headerChanged(block, *lastHeader_)) processor_->reset();
  if (block.blocknumber == 0 && !openSegment(block)) return false;
  if (!chunk_) return false;
  auto& wave = chunk_->data.back();
  // A live `chunk_` implies that `lastHeader_` is set, as openSegment fills both; the dereferences
  // below rely on it.
  if (block.blocknumber != 0) {
    if (block.sequencenumber != wave.sequencenumber) {
      TOLVA_LOG(warning)
          << "Detected non-matching sequence in continuation scope block. Lost data? Skip until next segment.";
      chunk_.reset();
      return false;
    }
    // A block of another shape would not fit the wave sized by the opening block.
    if (block.enabledchannels != lastHeader_->enabledchannels || block.totalsamples != lastHeader_->totalsamples ||
        block.typeMaskedSampleFormat() != lastHeader_->typeMaskedSampleFormat()) {
      TOLVA_LOG(warning) << "Continuation scope block does not match the block that opened its segment. "
                            "Skip until next segment.";
      chunk_.reset();
      return false;
    }
  }
  std::int64_t const expected = lastBlockNumber_ + 1;
  // Updated even when the number is unexpected, so counting resumes from the received block. For
  // 0, 1, 1, 2 the second 1 is skipped and flagged, and 2 is copied as usual. For 0, 2, 3 block 2
  // is skipped, and the missing samples show at the end marker.
  lastBlockNumber_ = block.blocknumber;
  if (block.blocknumber != expected) {
    wave.flags |= 4;
  } else if (assembledSamples_ + block.samplecount > block.totalsamples) {
    TOLVA_LOG(error) << "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot.";
    wave.flags |= 4;
  } else {
    copyBlock(block, wave);
  }
  if (block.blockmarker == 0) {
    processor_->partiallyProcess(chunk_);
    return false;
  }
  // Skipped blocks add nothing to `samplecount`, so a segment with a gap fails here. One that was
  // full before a surplus block arrived still passes, carrying the flag.
  if (wave.samplecount == wave.totalsamples) {
    processor_->processSegment(chunk_);
  } else {
    TOLVA_LOG(warning) << "Inconsistent segment assembly detected, ignoring segment.";
  }
  chunk_.reset();
  return true;
}

// Settings and device times are held by reference and must outlive this object.
GeneralEventProcessor::GeneralEventProcessor(std::shared_ptr<QxData<CoreScopeWave>> target, ScopeSettings& settings,
                                             std::map<std::string, std::uint64_t>& deviceTimestamps,
                                             QXAPIVersion_enum apiLevel, std::shared_ptr<TimeTracker> timeTracker,
                                             std::shared_ptr<ChunkNameGenerator> names)
    : target_(std::move(target)), settings_(settings), deviceTimestamps_(deviceTimestamps),
      timeTracker_(std::move(timeTracker)), chunkNameGenerator_(std::move(names)), apiLevel_(apiLevel) {}

// Created on first use, so the scope mode in force at the first event decides the processor.
ScopeAssembler& GeneralEventProcessor::assembler() {
  if (!assembler_) assembler_.emplace(makeScopeProcessor(settings_, target_, chunkNameGenerator_, timeTracker_));
  return *assembler_;
}

bool GeneralEventProcessor::process(QXEvent const& event, double timeBase) {
  auto const block = getScopeBlock(event, timeBase, getPathLower(event));
  return assembler().appendScopeBlock(block);
}

// `valueType` alone selects how `event.data` is read, so the two must agree. The path matters just
// for the basic wave type.
CoreScopeWave GeneralEventProcessor::getScopeBlock(QXEvent const& event, double timeBase, std::string const& path) {
  switch (event.valueType) {
    case QXVT_SCOPE_WAVE_EX: return CoreScopeWave(*reinterpret_cast<QXScopeWaveEx const*>(event.data), timeBase, false);
    case QXVT_SCOPE_WAVE: return CoreScopeWave(*reinterpret_cast<QXScopeWave const*>(event.data), timeBase, false);
    case QXVT_SCOPE_WAVE_BASIC: return getScopeBlock(*reinterpret_cast<ScopeWave const*>(event.data), path);
    default: BOOST_THROW_EXCEPTION(Exception("Unexpected event type."));
  }
}

CoreScopeWave GeneralEventProcessor::getScopeBlock(ScopeWave const& record, std::string const& path) {
  CoreScopeWave wave(record, false);
  // Under these API levels the wave takes its times from the last device time stored by
  // handleIntegerEvent. The stored value then moves up by one, so successive waves differ: 1000,
  // then 1001, until a new device time overwrites it. For an unknown device the wave keeps the
  // times it was constructed with.
  if (apiLevel_ == QX_API_VERSION_0 || apiLevel_ == QX_API_VERSION_1) {
    auto const device = extractDeviceFromPath(path);
    auto found = deviceTimestamps_.find(device);
    if (found != deviceTimestamps_.end()) {
      wave.timestamp = wave.firstsampletimestamp = wave.triggertimestamp = found->second;
      ++found->second;
    } else {
      TOLVA_LOG(warning) << "Unknown approximate TS for device " << device;
    }
  }
  return wave;
}

NodeDataProcessor::NodeDataProcessor(std::shared_ptr<QxData<CoreScopeWave>> target, ScopeSettings& settings,
                                     std::map<std::string, std::uint64_t>& deviceTimestamps,
                                     QXAPIVersion_enum apiLevel, std::shared_ptr<TimeTracker> timeTracker,
                                     std::shared_ptr<ChunkNameGenerator> names, double timeBase)
    : target_(std::move(target)), settings_(settings), deviceTimestamps_(deviceTimestamps), apiLevel_(apiLevel),
      timeTracker_(std::move(timeTracker)), chunkNameGenerator_(std::move(names)), timeBase_(timeBase) {}

bool NodeDataProcessor::process(NodeData& data) {
  // Cleared first because integer events, ignored event types and empty vectors never set it;
  // `accept` calls back into one of the visit methods.
  processed_ = false;
  data.accept(*this);
  return processed_;
}

void NodeDataProcessor::visit(QXEvent const& event) {
  switch (event.valueType) {
    case QXVT_INTEGER_DATA: handleIntegerEvent(event); break;
    case QXVT_SCOPE_WAVE_BASIC:
    case QXVT_SCOPE_WAVE:
    case QXVT_SCOPE_WAVE_EX: handleLegacyScopeWaveEvent(event); break;
    default: break;
  }
}

void NodeDataProcessor::handleIntegerEvent(QXEvent const& event) {
  // Without this return, `count - 1` below would address data in front of the buffer.
  if (event.count == 0) return;
  auto const device = extractDeviceFromPath(getPathLower(event));
  std::int64_t value = 0;
  // The newest value is the last: with a count of 3 it starts at byte 16. Copying the bytes avoids
  // any demand on the alignment of `event.data`.
  std::memcpy(&value, event.data + (event.count - 1) * sizeof value, sizeof value);
  deviceTimestamps_[device] = static_cast<std::uint64_t>(value);
}

void NodeDataProcessor::handleLegacyScopeWaveEvent(QXEvent const& event) {
  if (std::holds_alternative<std::monostate>(processor_)) {
    processor_ = std::make_unique<GeneralEventProcessor>(target_, settings_, deviceTimestamps_, apiLevel_,
                                                         timeTracker_, chunkNameGenerator_);
  }
  // The first data of a path fixes the alternative held; `std::get` throws
  // `std::bad_variant_access` if a vector processor is already in place.
  processed_ = std::get<std::unique_ptr<GeneralEventProcessor>>(processor_)->process(event, timeBase_);
}

void NodeDataProcessor::visit(std::vector<RhvScopeVectorData>& records) {
  // Returns before a processor is created, and keeps `back()` below from being called on an empty
  // vector.
  if (records.empty()) return;
  if (std::holds_alternative<std::monostate>(processor_)) {
    processor_ = std::make_unique<RhvDataProcessor>(target_, settings_, timeTracker_, chunkNameGenerator_);
  }
  processed_ = std::get<std::unique_ptr<RhvDataProcessor>>(processor_)->process(records.back(), timeBase_);
}

// Zero until the first scope data has created a processor; integer events do not create one.
double NodeDataProcessor::progress() const {
  if (auto const* p = std::get_if<std::unique_ptr<GeneralEventProcessor>>(&processor_)) return (*p)->progress();
  if (auto const* p = std::get_if<std::unique_ptr<RhvDataProcessor>>(&processor_)) return (*p)->progress();
  return 0.0;
}

std::uint64_t NodeDataProcessor::numRecords() const {
  if (auto const* p = std::get_if<std::unique_ptr<GeneralEventProcessor>>(&processor_)) return (*p)->numRecords();
  if (auto const* p = std::get_if<std::unique_ptr<RhvDataProcessor>>(&processor_)) return (*p)->numRecords();
  return 0;
}

}  // namespace tolva::detail
