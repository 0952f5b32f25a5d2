#pragma once

#include <cstdint>
#include <memory>

#include "base/utils/clock.h"
#include "base/utils/interval_timer.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/scope/scope_settings.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_scope_wave.h"

namespace tolva::detail {

// The base of the processors that turn complete scope segments into records
// of a result node. It owns the rules for adding a record (and trimming the
// history), finishing it and advancing the node's timestamp. Module thread only.
class ScopeProcessor {
 public:
  using Target = std::shared_ptr<QxData<CoreScopeWave>>;
  using ChunkPtr = std::shared_ptr<QxDataChunk<CoreScopeWave>>;

  ScopeProcessor(ScopeSettings& settings, Target target, std::shared_ptr<ChunkNameGenerator> chunkNameGenerator,
                 std::shared_ptr<TimeTracker> timeTracker);
  ScopeProcessor(ScopeProcessor const&) = delete;
  ScopeProcessor& operator=(ScopeProcessor const&) = delete;
  virtual ~ScopeProcessor();

  // The assembler (re)starts.
  virtual void reset() = 0;
  // The chunk whose last wave the assembler fills with the segment that `wave` opens.
  virtual ChunkPtr makeAssemblingChunk(CoreScopeWave const& wave) = 0;
  // A complete segment: the last wave of `chunk`.
  virtual void process(ChunkPtr const& chunk) = 0;
  // process(chunk); when that fails, a record the segment began goes again: it holds nothing of the segment,
  // and no read may hand it out.
  void processSegment(ChunkPtr const& chunk);
  // A block of a segment arrived that does not end it.
  virtual void partiallyProcess(ChunkPtr const&) {}

  double progress() const { return progressValue; }
  std::uint64_t numRecords() const { return recordCount; }

 protected:
  void beginRecords() { recordCount = 0; }
  // Marks the target's newest record finished and counts it.
  void completeRecord();
  // Adds a record with `header`, first dropping the oldest ones beyond the history length.
  ChunkPtr makeNewChunk(std::shared_ptr<ChunkHeader> const& header);
  // Writes `ts` as the newest record's last timestamp when forced, or at most every 10 s.
  void updateTargetNodeTimestamp(std::uint64_t ts, bool force);
  // Enabled channels without a scaling get externalScaling over the full scale of the samples.
  void preprocessRawSegment(CoreScopeWave& wave) const;

  ScopeSettings& settings;
  Target target;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator;
  double progressValue = 0.0;
  std::shared_ptr<TimeTracker> timeTracker;
  IntervalTimer timestampTimer;
  std::uint64_t recordCount = 0;
};

// A typed read view of one channel of a scope wave (owned samples or the
// samples of the event the wave was built from).
template <class T>
struct ChannelView {
  T const* data = nullptr;
  std::uint64_t length = 0;
  std::uint64_t start = 0;
  std::uint64_t stride = 1;
  float scaling = 1.0f;
  double offset = 0.0;

  float operator[](std::uint64_t i) const { return static_cast<float>(data[start + i * stride]); }
};

// The samples of type T of a wave: its own vector, or the event it views.
template <class T>
T const* scopeSamples(CoreScopeWave const& wave);
// How many samples of the wave's sample type can be read.
std::uint64_t availableSamples(CoreScopeWave const& wave);

// The view of `channel` (an enabled channel) of `wave`; an empty view (length 0)
// when the samples do not hold the whole channel.
template <class T>
ChannelView<T> channelView(CoreScopeWave const& wave, std::size_t channel);

extern template ChannelView<std::int16_t> channelView<std::int16_t>(CoreScopeWave const&, std::size_t);
extern template ChannelView<std::int32_t> channelView<std::int32_t>(CoreScopeWave const&, std::size_t);
extern template ChannelView<float> channelView<float>(CoreScopeWave const&, std::size_t);

}  // namespace tolva::detail
