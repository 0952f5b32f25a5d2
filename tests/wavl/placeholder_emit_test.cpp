/*
 * Checks the emitters that make planning nodes: each returns an entry without a command, whose
 * node carries the waveform slots, registers and play settings. The fixture's emitter() sets up a
 * device type and must run before wave() and play(), which work on its current table and emitter.
 * The tests then read the node and its config, and also the load flag and play word that emitting
 * leaves on the waveform itself. The last two tests cover refused slots and play settings made
 * directly, with or without a waveform.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wavl/backend/asm_commands.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

using Type = Node::NodeType;

class PlaceholderEmit : public ::testing::Test {
 protected:
  AsmCommands& emitter(AwgDeviceType type, int grouping = 1) {
    config.deviceType = type;
    config.channelGrouping = grouping;
    constants = getDeviceConstants(type);
    table = std::make_shared<WavetableFront>(constants, 0);
    cmd = std::make_unique<AsmCommands>(config, table, [](std::string const&) {});
    cmd->line = 12;
    return *cmd;
  }

  // A waveform of the table with one marker byte per channel.
  std::shared_ptr<WaveformFront> wave(std::vector<std::uint8_t> const& markerBits, int waveIndex = -1) {
    // Name and length are the same each time; the counted argument is what tells one waveform from
    // the next. Without an index (-1) a waveform gets its play word from the play.
    auto w = table->newWaveform(Signal(Signal::ReserveOnly{}, 32, markerBits), "test", {Value(next++)});
    w->waveIndex = waveIndex;
    return w;
  }

  PlayConfig play(std::shared_ptr<WaveformFront> const& w, bool second = false, int rate = -1, bool hold = false,
                  unsigned suppress = 0, unsigned trigger = 0) {
    return cmd->asmPlay({w}, 0, second, false, hold, rate, suppress, false, AsmRegister(-1), 0, AsmRegister(-1),
                        trigger)
        .node->config;
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> table;
  std::unique_ptr<AsmCommands> cmd;
  int next = 0;
};

TEST_F(PlaceholderEmit, EveryPlaceholderIsAnEmptyEntryWithItsNode) {
  auto& c = emitter(AwgDeviceTypeBrenik, 2);
  auto w = wave({0});
  struct Case {
    AsmList::Asm entry;
    Type type;
  };
  // The checks after the loop pick entries by position, up to 11, so a new case goes at the end.
  std::vector<Case> const cases = {
      {c.asmBranchNode(), Type::branch},
      {c.asmLoopNode(), Type::loop},
      {c.asmLoadPlaceholder(), Type::load},
      {c.asmDummyPlay(), Type::dummyplay},
      {c.asmSyncPlaceholderAlvek(), Type::sync_alvek},
      {c.asmRate(3), Type::rate},
      {c.asmSetPrecompFlags(0x80000001u), Type::setprecomp},
      {c.asmSetVarPlaceholder(AsmRegister(5)), Type::setvar},
      {c.asmLockPlaceholder(w, 1), Type::lock},
      {c.asmUnlockPlaceholder(w, 1), Type::unlock},
      {c.asmPrefetch(nullptr, 1, 4, 64), Type::plainload},
      {c.asmTable(2, nullptr, 0, false, false, 0, 0, false, AsmRegister(-1), 0), Type::table},
  };
  for (auto const& [entry, type] : cases) {
    ASSERT_TRUE(entry.node);
    EXPECT_EQ(entry.node->type, type);
    EXPECT_EQ(entry.assembler.command, Assembler::none);
    EXPECT_EQ(entry.line, 12);
    EXPECT_FALSE(entry.disableOpt);
    // The shared id ties the node to its place in the instruction list. With grouping 2 each node
    // also has two waveform slots, filled or not.
    EXPECT_EQ(entry.node->asmId, entry.id);
    EXPECT_EQ(entry.node->wavesPerDev.size(), 2u);
  }
  EXPECT_EQ(cases[5].entry.node->globalRate, 3);
  EXPECT_EQ(cases[6].entry.node->defaultPrecompFlags, 0x80000001u);
  EXPECT_EQ(cases[7].entry.node->indexOffsetReg, AsmRegister(5));
  auto const& lock = *cases[8].entry.node;
  EXPECT_EQ(lock.wavesPerDev, (std::vector<std::optional<std::string>>{std::nullopt, w->name}));
  EXPECT_EQ(lock.deviceIndex, 1);
  // A prefetch without a waveform keeps its register and length only.
  auto const& prefetch = *cases[10].entry.node;
  EXPECT_EQ(prefetch.indexOffsetReg, AsmRegister(4));
  EXPECT_EQ(prefetch.length, 64);
  EXPECT_EQ(prefetch.deviceIndex, -1);
  // A table play without a waveform is not a dummy.
  auto const& tablePlay = *cases[11].entry.node;
  EXPECT_FALSE(tablePlay.config.dummy);
  EXPECT_EQ(tablePlay.deviceIndex, -1);
  EXPECT_EQ(tablePlay.tableIndex, 2);
  // Locking and unlocking name the waveform but do not mark it for loading, unlike plays, tables
  // and prefetches.
  EXPECT_FALSE(w->load);
}

TEST_F(PlaceholderEmit, PlayWithoutWaveformsIsADummy) {
  auto& c = emitter(AwgDeviceTypeBrenik, 4);
  auto const entry = c.asmPlay({}, 0, false, true, false, 1, 0, false, AsmRegister(2), 16, AsmRegister(3), 0);
  auto const& node = *entry.node;
  EXPECT_EQ(node.wavesPerDev.size(), 4u);
  EXPECT_EQ(node.deviceIndex, -1);
  EXPECT_EQ(node.config.channelMask, 0u);
  EXPECT_EQ(node.config.markerBits, 0u);
  EXPECT_TRUE(node.config.dummy);
  EXPECT_TRUE(node.config.now);
  EXPECT_EQ(node.indexOffsetReg, AsmRegister(2));
  EXPECT_EQ(node.length, 16);
  EXPECT_EQ(node.lengthReg, AsmRegister(3));
}

TEST_F(PlaceholderEmit, ChannelMaskAndMarkerBits) {
  struct Case {
    AwgDeviceType type;
    std::vector<std::uint8_t> markers;
    bool second;
    unsigned mask;
    unsigned markerBits;
  };
  // Each channel takes two marker bits, the first channel lowest: marker byte 1 gives 01, while 2
  // and 3 give 11. So {2, 0, 1} is 3 + 0 + 16 = 19. As second channel a lone waveform moves up one
  // place: the mask is 2, and byte 2 gives 3 << 2 = 12. On the Alvek type the bits stay 0.
  std::vector<Case> const cases = {
      {AwgDeviceTypeBrenik, {1, 2}, false, 3, 13},    {AwgDeviceTypeAlvek, {1, 2}, false, 3, 0},
      {AwgDeviceTypeBrenik, {2, 0, 1}, false, 7, 19}, {AwgDeviceTypeBrenik, {3, 3, 3, 3}, false, 15, 255},
      {AwgDeviceTypeBrenik, {1}, true, 2, 4},         {AwgDeviceTypeBrenik, {2}, true, 2, 12},
  };
  for (auto const& k : cases) {
    emitter(k.type);
    auto const config = play(wave(k.markers), k.second);
    EXPECT_EQ(config.channelMask, k.mask) << k.markers.size();
    EXPECT_EQ(config.markerBits, k.markerBits) << k.markers.size();
    EXPECT_FALSE(config.dummy);
  }
}

TEST_F(PlaceholderEmit, PlayMarksItsWaveformWithLoadAndPlayWord) {
  auto& c = emitter(AwgDeviceTypeBrenik);
  struct Case {
    std::vector<std::uint8_t> markers;
    int rate;
    bool hold;
    unsigned suppress;
    unsigned trigger;
    std::int32_t word;
  };
  // In the second word mask 3 and rate 2 give 3 + (2 << 2) = 0xb, the marker bits 13 start at bit
  // 24 and trigger 1 sets bit 28. Rate -1 shows as bit 22 instead: 0x400003.
  std::vector<Case> const cases = {
      {{0, 0}, -1, false, 0, 0, 0x400003},
      {{1, 2}, 2, false, 0, 1, 0x1d00000b},
      {{0, 0}, -1, true, 5, 0, 0xc09f01},
  };
  for (auto const& k : cases) {
    auto w = wave(k.markers);
    play(w, false, k.rate, k.hold, k.suppress, k.trigger);
    EXPECT_TRUE(w->load);
    EXPECT_EQ(w->playConfig, k.word) << std::hex << k.word;
  }
  // With a wave index the waveform keeps its own word.
  auto indexed = wave({0, 0}, 4);
  indexed->playConfig = 77;
  play(indexed);
  EXPECT_TRUE(indexed->load);
  EXPECT_EQ(indexed->playConfig, 77);

  // Slots follow the given waves; an empty one names nothing.
  auto w = wave({0});
  auto const node = c.asmPlay({nullptr, w}, 1, false, false, false, 0, 0, false, AsmRegister(-1), 0,
                              AsmRegister(-1), 0)
                        .node;
  EXPECT_EQ(node->wavesPerDev, (std::vector<std::optional<std::string>>{std::nullopt, w->name}));
  EXPECT_EQ(node->deviceIndex, 1);
  EXPECT_EQ(node->config.channelMask, 1u);
}

TEST_F(PlaceholderEmit, TableAndPrefetchNameTheirWaveform) {
  auto& c = emitter(AwgDeviceTypeBrenik, 2);
  auto w = wave({1});
  auto const table = c.asmTable(5, w, 1, true, true, 3, 2, false, AsmRegister(6), 32).node;
  EXPECT_EQ(table->wavesPerDev[1], w->name);
  EXPECT_EQ(table->deviceIndex, 1);
  // The waveform plays as second channel: mask 2, and marker byte 1 gives 1 << 2 = 4.
  EXPECT_EQ(table->config.channelMask, 2u);
  EXPECT_EQ(table->config.markerBits, 4u);
  EXPECT_EQ(table->config.rate, 3);
  EXPECT_EQ(table->config.trigger, 0u);
  EXPECT_TRUE(table->config.now);
  EXPECT_EQ(table->length, 32);
  EXPECT_TRUE(w->load);

  auto v = wave({0});
  auto const prefetch = c.asmPrefetch(v, 0, 4, 16).node;
  EXPECT_EQ(prefetch->wavesPerDev[0], v->name);
  EXPECT_EQ(prefetch->deviceIndex, 0);
  EXPECT_TRUE(v->load);
}

TEST_F(PlaceholderEmit, SlotsOutsideTheChannelGroupsAndMissingWaveformsAreRefused) {
  auto& c = emitter(AwgDeviceTypeBrenik, 2);
  auto w = wave({0});
  // With grouping 2 the valid slots are 0 and 1. A lock needs a waveform even in a valid slot,
  // whereas a prefetch or table play accepts none.
  EXPECT_THROW(c.asmLockPlaceholder(w, 2), ResourcesException);
  EXPECT_THROW(c.asmUnlockPlaceholder(w, -1), ResourcesException);
  EXPECT_THROW(c.asmLockPlaceholder(nullptr, 0), ResourcesException);
  EXPECT_THROW(c.asmPrefetch(w, 5, 1, 0), ResourcesException);
  EXPECT_THROW(c.asmTable(0, w, 2, false, false, 0, 0, false, AsmRegister(-1), 0), ResourcesException);
  // Slot 1 exists here, but the list of waveforms ends after slot 0.
  EXPECT_THROW(c.asmPlay({w}, 1, false, false, false, 0, 0, false, AsmRegister(-1), 0, AsmRegister(-1), 0),
               ResourcesException);
}

TEST_F(PlaceholderEmit, GenPlayConfigWithoutAnEntry) {
  auto& c = emitter(AwgDeviceTypeBrenik);
  auto const dummy = c.genPlayConfig(nullptr, false, true, false, true, 2, 7, true, 1);
  EXPECT_TRUE(dummy.dummy);
  EXPECT_EQ(dummy.channelMask, 0u);
  EXPECT_TRUE(dummy.hold);
  EXPECT_EQ(dummy.suppress, 7u);
  EXPECT_TRUE(dummy.is4Channel);
  EXPECT_EQ(dummy.trigger, 1u);
  // A missing waveform alone does not make a dummy, so a table play without one can stay a real
  // play.
  EXPECT_FALSE(c.genPlayConfig(nullptr, false, false, false, false, 0, 0, false, 0).dummy);
  EXPECT_EQ(c.genPlayConfig(wave({2, 1}), false, true, false, false, 0, 0, false, 0).markerBits, 7u);
}

}  // namespace
}  // namespace tolva
