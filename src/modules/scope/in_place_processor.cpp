/*
 * Builds one record per shot out of single segments, directly in the target's last chunk. A
 * derived process calls prepareProcessing first, which follows the segment numbers, opens or
 * reopens the record and copies the segment's times into it. Only if that returns true does it
 * write samples, through averagers set up by configureAverager, and call finalizeTargetRecording.
 * The moving average processor fills the channels this way, resampling each segment to its trigger
 * before averaging. The state kept between calls is the expected segment, the skipping and
 * new-record flags, and the averages.
 */
#include "modules/scope/in_place_processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/logging/log_record.h"
#include "base/logging/logger_throttle.h"

namespace tolva::detail {

InPlaceScopeProcessor::InPlaceScopeProcessor(ScopeSettings& settings, Target target,
                                             std::shared_ptr<ChunkNameGenerator> names,
                                             std::shared_ptr<TimeTracker> timeTracker)
    : ScopeProcessor(settings, std::move(target), std::move(names), std::move(timeTracker)),
      assemblingChunk(std::make_shared<QxDataChunk<CoreScopeWave>>()) {}

void InPlaceScopeProcessor::reset() {
  newRecord = true;
  expectedSegment = 0;
  skipping = false;
  beginRecords();
}

ScopeProcessor::ChunkPtr InPlaceScopeProcessor::makeAssemblingChunk(CoreScopeWave const& wave) {
  // The header is new for each segment because prepareProcessing passes it on to the record it
  // opens. The wave is reused, so the previous segment's contents are gone after this call.
  assemblingChunk->header = std::make_shared<ChunkHeader>(wave.firstsampletimestamp, "");
  if (assemblingChunk->data.empty()) {
    assemblingChunk->data.emplace_back(wave, CoreScopeWave::HeaderOnly{});
  } else {
    assemblingChunk->data.back().reset(wave);
  }
  return assemblingChunk;
}

CoreScopeWave& InPlaceScopeProcessor::targetWave() {
  auto& chunk = target->getLastDataChunk();
  if (chunk.data.empty()) throwLastDataChunkNotFound();
  return chunk.data.back();
}

void InPlaceScopeProcessor::configureAverager(Averager<float>& a, std::uint64_t n, bool firstRecord) const {
  // A changed weight already empties the averages here; the restart below also covers a request,
  // the first record and a changed number of positions.
  a.applyWeight(settings.averagerWeight);
  if (settings.averagerRestart || firstRecord || a.positions() != n) a.restart(n);
}

std::pair<bool, double> InPlaceScopeProcessor::prepareProcessing(ChunkPtr const& chunk, std::uint64_t L) {
  auto& segment = chunk->data.back();
  std::uint32_t const number = segment.segmentnumber;
  std::uint32_t const segments = segment.totalsegments;
  bool inSequence = number == expectedSegment;
  bool process = true;
  bool resynchronise = true;
  // While skipping, expectedSegment is 0, so segments are dropped until segment 0 arrives in
  // sequence and ends the skipping.
  if (!inSequence && skipping) {
    process = false;
    resynchronise = number >= segments;
  } else if (!inSequence) {
    TOLVA_LOG(warning) << "Segments lost: received segment " << number << ", expected " << expectedSegment;
    // Carries on from the segment that did arrive. With 4 segments, receiving 0, 1, 3 warns at 3
    // and expects 0 next; inSequence stays false, which marks the record below.
    expectedSegment = number;
  }
  if (resynchronise) {
    skipping = false;
    expectedSegment = std::uint64_t{number} + 1 >= segments ? 0 : number + 1;
    if (number >= segments) {
      TOLVA_LOG(warning) << "Scope segment number higher than configured segments - skipping until next record. "
                         << "Using API level larger than 4 may resolve this issue.";
      expectedSegment = 0;
      skipping = true;
      process = false;
      inSequence = false;
    }
  }
  // A flagged segment still counts in the sequence above, so the next one is not reported as lost.
  if (segment.flags != 0) {
    logging::detail::ThrottledLogRecord(logging::Severity::warning, std::chrono::seconds(5))
        << "Invalid scope segment - skipping";
    settings.error = segment.flags;
    settings.errorChanged = true;
    process = false;
    inSequence = false;
  }
  preprocessRawSegment(segment);
  // Without lastReplace, segment 0 opens a record of its own for each shot; with it, later shots
  // write over the same record.
  if (!settings.lastReplace && number == 0) newRecord = true;
  // No record open (the shot before finished, or a read took it): a shot whose first segments were lost opens
  // one with the first of its segments that is processed, rather than writing into a finished record of
  // another shot or, with the target emptied, into none.
  bool const recordOpen = !target->empty() && (settings.lastReplace || !isFinished(*target->getLastDataChunk().header));
  if (!newRecord && !recordOpen) {
    if (!process) return {false, progressValue};
    newRecord = true;
  }
  if (newRecord) {
    auto header = chunk->header;
    makeNewChunk(header);
    header->name = chunkNameGenerator->get(header->createdTimestamp);
    target->getLastDataChunk().data.emplace_back(segment, CoreScopeWave::HeaderOnly{});
  }
  auto& record = targetWave();
  auto& header = *target->getLastDataChunk().header;
  if (newRecord) {
    record.sampleformat = 2;
    record.flags |= 8;
    // Zeros stand wherever a segment is lost or dropped. With L = 1000, 2 enabled channels and 4
    // segments this makes 8000 floats, and totalsamples, which counts one channel, becomes 4000.
    record.floatData.assign(L * segment.enabledchannels * segments, 0.0f);
    record.totalsamples = std::uint64_t{segments} * L;
    record.samplecount = 0;
    header.gridRows = segments;
    header.gridCols = static_cast<std::uint32_t>(L);
    // Taken after the samples are allocated, so that they count in the size.
    header.chunkSizeBytes = target->getLastDataChunk().sizeInBytes();
    newRecord = false;
    settings.error = segment.flags;
    settings.errorChanged = true;
  } else if (number == 0) {
    // Reached only with lastReplace: the old record is written again, so the flags of the previous
    // shot are dropped and the finished mark is removed.
    record.flags = 8;
    settings.error = segment.flags;
    settings.errorChanged = true;
    setFlags(header, CHUNK_FINISHED, false);
  }
  record.triggertimestamp = segment.triggertimestamp;
  record.timestamp = segment.timestamp;
  record.firstsampletimestamp = segment.firstsampletimestamp;
  record.sequencenumber = segment.sequencenumber;
  record.segmentnumber = segment.segmentnumber;
  // Flags gather over the shot; bit 0 says that a segment was lost, invalid or out of range.
  record.flags |= segment.flags | (inSequence ? 0 : 1);
  double const progress =
      recordCount >= 1 ? 1.0 : static_cast<double>(record.segmentnumber + 1) / static_cast<double>(record.totalsegments);
  progressValue = progress;
  return {process, progress};
}

void InPlaceScopeProcessor::finalizeTargetRecording(ChunkPtr const& chunk) {
  updateTargetNodeTimestamp(chunk->data.back().timestamp, true);
  auto const& record = targetWave();
  // The segment's number decides, not how many arrived, so a shot with a gap in the middle still
  // completes.
  if (std::uint64_t{record.segmentnumber} + 1 >= record.totalsegments) completeRecord();
}

void MovingAverageScopeProcessor::reset() {
  InPlaceScopeProcessor::reset();
  firstRecord = true;
}

std::pair<float, std::int64_t> triggerOffset(CoreScopeWave const& segment) {
  // The unsigned difference is read as signed, so a trigger before the first sample gives a
  // negative delta.
  auto const delta = static_cast<std::int64_t>(segment.triggertimestamp - segment.firstsampletimestamp);
  auto const dT = segment.dTicks();
  float f = dT == 0 ? 0.0f : static_cast<float>(delta) / static_cast<float>(dT);
  // Removes the whole samples and leaves the distance to the nearest one, about -0.5 to 0.5. A
  // trigger 27 ticks after the first sample at 10 ticks per sample lies at 2.7 samples: f becomes
  // -0.3 and D, the same distance in ticks, -3.
  f = f - std::ceil(f - 0.5f - 0x1p-23f);
  auto const D = static_cast<std::int64_t>(std::ceil(static_cast<double>(dT) * static_cast<double>(f) - 0.5 - 0x1p-52));
  return {f, D};
}

void MovingAverageScopeProcessor::process(ChunkPtr const& chunk) {
  auto const& segment = chunk->data.back();
  std::uint64_t const L = segment.totalsamples;
  if (!prepareProcessing(chunk, L).first) return;
  auto& record = targetWave();
  std::uint64_t const positions = L * segment.totalsegments;
  bool shifted = false;
  for (std::size_t c = 0; c < 4; ++c) {
    if (segment.channelenable[c] == 0) continue;
    auto& a = averagers[c];
    configureAverager(a, positions, firstRecord);
    record.channelscaling[c] = 1.0f;
    record.channeloffset[c] = 0.0;
    record.channelmath[c] = a.active ? 1 : 0;
    float f = 0.0f;
    if (a.active) {
      auto const [offset, shift] = triggerOffset(segment);
      f = offset;
      // The channels share the record's timestamps, so the shift is added once per segment.
      // prepareProcessing sets them anew for each segment, so shifts do not add up. A negative
      // shift wraps in the cast, and the unsigned addition then subtracts it.
      if (!shifted) {
        record.timestamp += static_cast<std::uint64_t>(shift);
        record.firstsampletimestamp += static_cast<std::uint64_t>(shift);
        shifted = true;
      }
    }
    selectAndAverage(settings.resamplingMode, segment, c, f, record);
  }
  firstRecord = false;
  finalizeTargetRecording(chunk);
}

float pchipInner(float a, float b) {
  auto const sign = [](float x) { return (x > 0.0f) - (x < 0.0f); };
  // A change of sign means a local extreme, where a flat slope avoids overshoot. Otherwise the
  // result is the harmonic mean: slopes 1 and 3 give 1.5.
  if (sign(a) != sign(b)) return 0.0f;
  if (a == 0.0f) return 0.0f;
  return 2.0f / (1.0f / a + 1.0f / b);
}

float pchipEnd(float e, float m) {
  auto const sign = [](float x) { return (x > 0.0f) - (x < 0.0f); };
  // e is the slope of the end interval, m that of its neighbour. For e = 1, m = 3 the estimate is
  // 0 and stays 0; for e = 1, m = -5 it is 4 and is limited to 3.
  float const d = (3.0f * e - m) / 2.0f;
  if (sign(d) != sign(e)) return 0.0f;
  if (sign(e) != sign(m) && std::fabs(d) > std::fabs(3.0f * e)) return 3.0f * e;
  return d;
}

namespace {

// One resampling pass over a channel: linear or shape-preserving cubic on unit
// spacing, from source position f on, extrapolating beyond either end.
template <class T>
struct Resampler {
  // Keeps a reference to the view, which must outlive the resampler. An offset of 0 needs no
  // interpolation, and fewer than two samples allow none, so both are copied. last is the index of
  // the last interval.
  Resampler(ChannelView<T> const& view, float f, bool pchip)
      : v(view), t(f), copyOnly(view.length < 2 || f == 0.0f), advancing(f > 0.0f),
        last(view.length < 2 ? 0 : view.length - 2), cubic(pchip && view.length > 2) {
    if (!copyOnly && cubic) {
      s0 = v[1] - v[0];
      s1 = v[2] - v[1];
      d0 = pchipEnd(s0, s1);
      d1 = pchipInner(s0, s1);
    }
  }

  float value() {
    if (copyOnly) return v[copyIndex++];
    float const yk = v[k];
    if (!cubic) return yk + (v[k + 1] - yk) * t;
    // The cubic through both ends of interval k with slopes d0 and d1; at t = 1 the terms add up
    // to yk + s0, the next sample.
    return yk + t * (d0 + t * ((3.0f * s0 - 2.0f * d0 - d1) + t * (d0 - 2.0f * s0 + d1)));
  }

  void step() {
    if (copyOnly) return;
    // A negative offset starts before the first sample and stays in interval 0 until t is
    // positive: f = -0.3 reads at -0.3, then 0.7, then 1.7.
    if (!advancing) {
      t += 1.0f;
      advancing = t > 0.0f;
    } else if (k + 1 <= last) {
      if (cubic) {
        if (k + 1 < last) {
          d0 = d1;
          s0 = s1;
          s1 = v[k + 3] - v[k + 2];
          d1 = pchipInner(s0, s1);
        } else {
          d0 = d1;
          // The last interval has no slope after it, so the end formula applies, seen from the
          // right. It needs the old s0, hence s0 is overwritten afterwards.
          d1 = pchipEnd(s1, s0);
          s0 = s1;
        }
      }
      ++k;
    } else {
      // Past the last interval k stays and t grows: with 10 samples and f = 0.3, the tenth value
      // is read at k = 8, t = 1.3.
      t += 1.0f;
    }
  }

  ChannelView<T> const& v;
  float t;
  bool copyOnly;
  bool advancing;
  std::uint64_t copyIndex = 0;
  std::uint64_t k = 0;
  std::uint64_t last;
  // Two samples have no second slope: such a channel interpolates linearly.
  bool cubic;
  float s0 = 0.0f, s1 = 0.0f, d0 = 0.0f, d1 = 0.0f;
};

template <class T>
void resampleChannel(CoreScopeWave const& segment, std::size_t c, float f, bool pchip, Averager<float>& averager,
                     CoreScopeWave& target) {
  auto const view = channelView<T>(segment, c);
  std::uint64_t const n = segment.samplecount;
  std::uint64_t const C = std::uint64_t{segment.segmentnumber} * segment.totalsamples;
  std::uint64_t const wLength = target.totalsamples;
  std::uint64_t const wStart = std::uint64_t{target.getChannelStartIndex(c)} * wLength;
  // The last condition keeps the writes below inside the record's buffer for this channel.
  if (n == 0 || C >= wLength || view.length == 0 || wStart + wLength > target.floatData.size()) return;
  Resampler<T> resampler(view, f, pchip);
  for (std::uint64_t i = 1;; ++i) {
    float y = resampler.value();
    resampler.step();
    y = y * view.scaling + static_cast<float>(view.offset);
    // Positions count within the channel, as each channel has its own averager; only the write
    // adds wStart. Segment 2 of 1000 samples starts at position 2000.
    y = averager.average(C + i - 1, y);
    target.floatData[wStart + C + i - 1] = y;
    // Copying must stop at the end of the view, while interpolation may extrapolate until n values
    // are written.
    if (i >= n || C + i >= wLength || (resampler.copyOnly && resampler.copyIndex >= view.length)) break;
  }
}

}  // namespace

bool MovingAverageScopeProcessor::selectAndAverage(std::int32_t mode, CoreScopeWave const& segment, std::size_t c,
                                                   float f, CoreScopeWave& target) {
  if (mode != 0 && mode != 1) return false;
  bool const pchip = mode == static_cast<std::int32_t>(ResamplingMode::pchip);
  switch (segment.typeMaskedSampleFormat()) {
    case 0: resampleChannel<std::int16_t>(segment, c, f, pchip, averagers[c], target); return true;
    case 1: resampleChannel<std::int32_t>(segment, c, f, pchip, averagers[c], target); return true;
    case 2: resampleChannel<float>(segment, c, f, pchip, averagers[c], target); return true;
    default: return false;
  }
}

}  // namespace tolva::detail
