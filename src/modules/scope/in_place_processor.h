#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "modules/scope/averager.h"
#include "modules/scope/scope_processor.h"

namespace tolva::detail {

// The base of the processors that write one record per scope shot into the
// target: a chunk with one float wave covering every segment of the shot, in
// physical units. It keeps one assembling chunk for every segment and does the
// segment bookkeeping (lost, skipped and invalid segments, opening and
// finishing records).
class InPlaceScopeProcessor : public ScopeProcessor {
 public:
  InPlaceScopeProcessor(ScopeSettings& settings, Target target, std::shared_ptr<ChunkNameGenerator> names,
                        std::shared_ptr<TimeTracker> timeTracker);

  void reset() override;
  ChunkPtr makeAssemblingChunk(CoreScopeWave const& wave) override;

 protected:
  // Bookkeeping of the chunk's segment before its samples are processed; L is
  // the per-segment length of a record channel. Returns whether to process it
  // and the progress.
  std::pair<bool, double> prepareProcessing(ChunkPtr const& chunk, std::uint64_t L);
  // After a processed segment: the node's timestamp, and the record finished
  // with the shot's last segment.
  void finalizeTargetRecording(ChunkPtr const& chunk);
  // The wave of the record being written.
  CoreScopeWave& targetWave();
  // Brings averager `a` in line with the settings for n positions.
  void configureAverager(Averager<float>& a, std::uint64_t n, bool firstRecord) const;

  ChunkPtr assemblingChunk;
  bool newRecord = true;
  std::uint32_t expectedSegment = 0;
  bool skipping = false;
};

enum class ResamplingMode : std::int32_t { linear = 0, pchip = 1 };

// Averages each shot into the record, every segment aligned to the sub-sample
// position of its trigger while averaging is on.
class MovingAverageScopeProcessor : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;

  void reset() override;
  void process(ChunkPtr const& chunk) override;
  // Writes channel c of `segment`, resampled at offset f, into the record;
  // false (nothing written) for an unknown mode or sample format.
  bool selectAndAverage(std::int32_t mode, CoreScopeWave const& segment, std::size_t c, float f,
                        CoreScopeWave& target);

  Averager<float>& averager(std::size_t c) { return averagers[c]; }

 private:
  std::array<Averager<float>, 4> averagers;
  bool firstRecord = true;
};

// The sub-sample trigger offset f of a segment and the timestamp shift D in ticks.
std::pair<float, std::int64_t> triggerOffset(CoreScopeWave const& segment);

// The shape-preserving cubic derivatives (unit spacing).
float pchipInner(float a, float b);
float pchipEnd(float e, float m);

}  // namespace tolva::detail
