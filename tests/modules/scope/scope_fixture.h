#pragma once

// Scope blocks and segments built by hand, and a processor chain around a
// fresh result node, for the processing tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/clock.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/scope/scope_settings.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_scope_wave.h"
#include "support/log_capture.h"
#include "tolva/qx_records.h"

namespace tolva::testing {

// A power of two, so that a sample interval of 10 ticks divides exactly.
inline constexpr double kTimeBase = 0x1p-16;

// A block of `samples` int16 samples per channel (owned, non-interleaved
// unless `interleaved`), channel c holding value(c, i).
template <class Value>
CoreScopeWave scopeBlock(std::uint32_t channels, std::uint64_t totalsamples, std::uint32_t blocknumber,
                         std::uint32_t samples, bool last, Value value, bool interleaved = false) {
  CoreScopeWave block(kTimeBase);
  block.dt = 10 * kTimeBase;
  for (std::uint32_t c = 0; c < channels; ++c) {
    block.channelenable[c] = 1;
    block.channelscaling[c] = 1.0f / 32768.0f;
    block.channeloffset[c] = 0.0;
  }
  block.enabledchannels = channels;
  block.totalsamples = totalsamples;
  block.blocknumber = blocknumber;
  block.blockmarker = last ? 1 : 0;
  block.samplecount = samples;
  block.sampleformat = interleaved ? 4 : 0;
  block.sequencenumber = 7;
  block.firstsampletimestamp = 1000;
  block.timestamp = 1000 + 10 * samples;
  block.triggertimestamp = 1000;
  block.int16Data.resize(std::size_t{channels} * samples);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < samples; ++i) {
      std::size_t const at = interleaved ? std::size_t{i} * channels + c : std::size_t{c} * samples + i;
      block.int16Data[at] = static_cast<std::int16_t>(value(c, i));
    }
  }
  return block;
}

// A complete one-block segment of a shot with `segments` segments.
template <class Value>
CoreScopeWave segmentBlock(std::uint32_t channels, std::uint32_t samples, std::uint32_t segment,
                           std::uint32_t segments, Value value) {
  auto block = scopeBlock(channels, samples, 0, samples, true, value);
  block.segmentnumber = segment;
  block.totalsegments = segments;
  return block;
}

struct ProcessorParts {
  ScopeSettings settings;
  std::shared_ptr<QxData<CoreScopeWave>> target = [] {
    auto node = std::make_shared<QxData<CoreScopeWave>>(true);
    node->setTimeBase(kTimeBase);
    node->setChunked(true);
    node->setName("/dev1/scopes/0/wave");
    return node;
  }();
  std::shared_ptr<ChunkNameGenerator> names = std::make_shared<ChunkNameGenerator>();
  std::shared_ptr<TimeTracker> tracker = std::make_shared<TimeTracker>();
};

inline bool loggedText(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

inline CoreScopeWave const& lastRecord(QxData<CoreScopeWave> const& node) { return node.getLastDataChunk().data.back(); }

}  // namespace tolva::testing
