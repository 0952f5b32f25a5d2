// Block assembly on fixture blocks: which block sequences become records,
// what is refused, and where samples land.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/scope/scope_assembler.h"
#include "scope_fixture.h"

namespace tolva::testing {
namespace {

struct BlockSpec {
  std::uint32_t number;
  std::uint32_t samples;
  bool last = false;
  std::uint32_t sequence = 7;
  std::uint64_t total = 8;
  std::uint32_t channels = 1;
  std::uint8_t format = 0;
};

struct AssemblyCase {
  char const* name;
  std::vector<BlockSpec> blocks;
  std::vector<bool> returns;
  std::size_t finished;
  char const* logText;
};

std::size_t finishedRecords(QxData<CoreScopeWave> const& node) {
  std::size_t n = 0;
  for (auto const& chunk : node) n += isFinished(*chunk->header) ? 1 : 0;
  return n;
}

TEST(ScopeAssembler, BlockSequences) {
  std::vector<AssemblyCase> const cases{
      {"one block", {{0, 8, true}}, {true}, 1, nullptr},
      {"two blocks in order", {{0, 4}, {1, 4, true}}, {false, true}, 1, nullptr},
      {"lost block", {{0, 2}, {1, 2}, {3, 2, true}}, {false, false, true}, 0,
       "Inconsistent segment assembly detected, ignoring segment."},
      {"other sequence", {{0, 4}, {1, 4, true, 8}}, {false, false}, 0,
       "Detected non-matching sequence in continuation scope block. Lost data? Skip until next segment."},
      {"too many samples", {{0, 6}, {1, 6, true}}, {false, true}, 0,
       "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot."},
      {"continuation of another length", {{0, 4}, {1, 4, true, 7, 16}}, {false, false}, 0,
       "does not match the block that opened its segment"},
      {"continuation with more channels", {{0, 4}, {1, 4, true, 7, 8, 2}}, {false, false}, 0,
       "does not match the block that opened its segment"},
      {"continuation without a segment", {{1, 4, true}}, {false}, 0, nullptr},
      {"sample format 3", {{0, 8, true, 7, 8, 1, 3}}, {false}, 0, "Unknown scope sample format 3"},
      {"no samples", {{0, 0, true, 7, 0}}, {false}, 0, "announces no samples"},
      {"restart at the next block 0", {{0, 4}, {1, 4, true, 8}, {1, 4, true}, {0, 8, true}}, {false, false, false, true},
       1, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ProcessorParts parts;
    parts.settings.mode = 0;
    detail::ScopeAssembler assembler(
        detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker));
    std::vector<bool> returns;
    for (auto const& b : c.blocks) {
      auto block = scopeBlock(b.channels, b.total, b.number, b.samples, b.last,
                              [](std::uint32_t ch, std::uint32_t i) { return 100 * ch + i; });
      block.sequencenumber = b.sequence;
      block.sampleformat = b.format;
      returns.push_back(assembler.appendScopeBlock(block));
    }
    EXPECT_EQ(returns, c.returns);
    EXPECT_EQ(finishedRecords(*parts.target), c.finished);
    if (c.logText) EXPECT_TRUE(loggedText(log, c.logText)) << c.logText;
  }
}

TEST(ScopeAssembler, InterleavedBlocksLandDeinterleaved) {
  ProcessorParts parts;
  parts.settings.mode = 0;
  detail::ScopeAssembler assembler(detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker));
  auto value = [](std::uint32_t ch, std::uint32_t i) { return 100 * ch + i; };
  auto first = scopeBlock(2, 6, 0, 3, false, value, true);
  auto second = scopeBlock(2, 6, 1, 3, true, [](std::uint32_t ch, std::uint32_t i) { return 100 * ch + i + 3; }, true);
  EXPECT_FALSE(assembler.appendScopeBlock(first));
  // While the segment is open the record reports its share of the samples.
  EXPECT_DOUBLE_EQ(assembler.progress(), 0.5);
  EXPECT_TRUE(assembler.appendScopeBlock(second));
  auto const& record = lastRecord(*parts.target);
  EXPECT_EQ(record.sampleformat, 0);
  std::vector<std::int16_t> const expected{0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105};
  EXPECT_EQ(std::vector<std::int16_t>(record.int16Data.begin(), record.int16Data.end()), expected);
  EXPECT_EQ(record.samplecount, 6u);
  EXPECT_FLOAT_EQ(record.channelscaling[1], 1.0f / 32768.0f);
  EXPECT_DOUBLE_EQ(assembler.progress(), 1.0);
}

std::unique_ptr<QXEvent> eventOf(char const* path, std::uint32_t type) {
  auto event = std::make_unique<QXEvent>();
  std::memset(event.get(), 0, offsetof(QXEvent, data) + 64);
  std::strncpy(event->path, path, sizeof event->path - 1);
  event->valueType = type;
  event->count = 1;
  return event;
}

class HeldEvent final : public NodeData {
 public:
  HeldEvent(std::string path, QXEvent const& event) : NodeData(std::move(path)), event_(event) {}
  void accept(NodeDataVisitor& visitor) override { visitor.visit(event_); }

 private:
  QXEvent const& event_;
};

TEST(ScopeAssembler, LegacyWavesTakeTheDeviceTimeOneTickApart) {
  ProcessorParts parts;
  parts.settings.mode = 0;
  std::map<std::string, std::uint64_t> deviceTimestamps;
  detail::NodeDataProcessor processor(parts.target, parts.settings, deviceTimestamps, QX_API_VERSION_1, parts.tracker,
                                      parts.names, kTimeBase);
  auto time = eventOf("/dev1/status/time", QXVT_INTEGER_DATA);
  std::int64_t const now = 5000;
  std::memcpy(time->data, &now, sizeof now);
  HeldEvent timeData("/dev1/status/time", *time);
  EXPECT_FALSE(processor.process(timeData));
  EXPECT_EQ(deviceTimestamps.at("dev1"), 5000u);

  auto wave = eventOf("/dev1/scopes/0/wave", QXVT_SCOPE_WAVE_BASIC);
  ScopeWave record{};
  record.dt = 1e-6;
  record.samplecount = 4;
  std::memcpy(wave->data, &record, sizeof record);
  HeldEvent waveData("/dev1/scopes/0/wave", *wave);
  EXPECT_TRUE(processor.process(waveData));
  EXPECT_TRUE(processor.process(waveData));
  ASSERT_EQ(parts.target->size(), 2u);
  EXPECT_EQ(parts.target->begin()->get()->data.back().timestamp, 5000u);
  EXPECT_EQ(lastRecord(*parts.target).timestamp, 5001u);
  EXPECT_EQ(processor.numRecords(), 2u);
}

TEST(ScopeAssembler, UnsupportedModeIsRefusedWhenTheProcessorIsMade) {
  ProcessorParts parts;
  parts.settings.mode = 2;
  try {
    detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker);
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unsupported scope module mode.");
  }
}

}  // namespace
}  // namespace tolva::testing
