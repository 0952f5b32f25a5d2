/*
 * Checks the tables that give the compiler its settings for a device: the mapping from instrument
 * model and sequencer to a target, the constants and ELF properties of targets, and the texts that
 * name them. The tests are independent of each other and compare plain values, without any device
 * being opened.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors/exception.h"
#include "device/device_type.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/awg_device_props.h"
#include "wavl/common/device_constants.h"

namespace tolva {
namespace {

TEST(AwgDeviceType, MapsInstrumentModelsAndSequencers) {
  struct Case {
    DeviceTypeCode code;
    AwgSequencerType sequencer;
    int expected;
  };
  // 0 means no target. RHVQC has two targets, so its sequencer must be given: SG leads to 32, QA
  // to 8, and auto or a number outside the enumeration to 0. For RHVQA4 and RHVSG4 the model
  // decides: they give 8 and 16 even when the other sequencer is asked for.
  Case const cases[] = {
      {DeviceTypeCode::RHVQC, AwgSequencerSg, 32},   {DeviceTypeCode::RHVQC, AwgSequencerQa, 8},
      {DeviceTypeCode::RHVQC, AwgSequencerAuto, 0},  {DeviceTypeCode::RHVQC, AwgSequencerType{7}, 0},
      {DeviceTypeCode::TQAWG, AwgSequencerAuto, 0},  {DeviceTypeCode::TQAWG8, AwgSequencerAuto, 2},
      {DeviceTypeCode::VTRQA, AwgSequencerSg, 4},    {DeviceTypeCode::VTRIA, AwgSequencerAuto, 1},
      {DeviceTypeCode::RHVQA4, AwgSequencerSg, 8},   {DeviceTypeCode::RHVSG4, AwgSequencerQa, 16},
      {DeviceTypeCode::NONE, AwgSequencerAuto, 0},   {DeviceTypeCode::RHVLI, AwgSequencerAuto, 0},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(toAwgDeviceType(c.code, c.sequencer), c.expected) << toString(c.code) << " " << c.sequencer;
  }
}

TEST(AwgDeviceType, UnsupportedMessageNamesModelAndSequencer) {
  // NONE puts no model name before the comma, and a sequencer outside the enumeration is called
  // unknown.
  EXPECT_EQ(makeUnsupportedAwgSequencerErrorMessage(DeviceTypeCode::NONE, AwgSequencerType{7}),
            "Unsupported device or sequencer type (, sequencer: unknown).");
  EXPECT_EQ(makeUnsupportedAwgSequencerErrorMessage(DeviceTypeCode::RHVQC, AwgSequencerAuto),
            "Unsupported device or sequencer type (RHVQC, sequencer: auto).");
  EXPECT_EQ(toString(AwgSequencerSg), "SG");
}

TEST(DeviceConstants, OnlyTheSixTargetsHaveConstants) {
  // The targets are the single bits 1 to 32. 0 has no bit set, 3 has two, 64 is the next bit after
  // the last, and -1 has them all.
  for (int type : {0, 3, 64, -1}) {
    try {
      getDeviceConstants(AwgDeviceType{type});
      ADD_FAILURE() << type;
    } catch (QXAWGCompilerException const& e) {
      EXPECT_STREQ(e.what(), "Instantiated compiler for unsupported device type");
    }
  }
  // Dorvel's constants are Alvek's apart from the type: once the type is made equal the two
  // compare equal. A value changed for one of them alone fails here.
  auto alvek = getDeviceConstants(AwgDeviceTypeAlvek);
  auto dorvel = getDeviceConstants(AwgDeviceTypeDorvel);
  EXPECT_NE(alvek, dorvel);
  dorvel.type = AwgDeviceTypeAlvek;
  EXPECT_EQ(alvek, dorvel);
}

TEST(DeviceConstants, ValuesDifferAsTheTargetsDo) {
  // Spot checks per target, with values that differ between targets: fifoPlayMode is true for
  // Brenik and false for CeldraQa.
  auto const brenik = getDeviceConstants(AwgDeviceTypeBrenik);
  EXPECT_TRUE(brenik.fifoPlayMode);
  EXPECT_EQ(brenik.bitstreamVersion, 0x110d8u);
  EXPECT_EQ(brenik.sampleRate, 2.4e9);
  EXPECT_EQ(brenik.oscPhaseResetDelay, 5);
  EXPECT_EQ(brenik.spareWord3, 32u);
  auto const qa = getDeviceConstants(AwgDeviceTypeCeldraQa);
  EXPECT_FALSE(qa.fifoPlayMode);
  EXPECT_EQ(qa.waveformCacheSize, 0x100000u);
  EXPECT_EQ(qa.oscillatorsPerChannel, 6);
  EXPECT_FALSE(qa.holdPlaysSkipCwvf);
  auto const sg = getDeviceConstants(AwgDeviceTypeCeldraSg);
  auto const qc = getDeviceConstants(AwgDeviceTypeCeldraQcSg);
  // The two SG targets differ in their bitstream version, so a mix-up of them shows here.
  EXPECT_EQ(sg.bitstreamVersion, 0x110a8u);
  EXPECT_EQ(qc.bitstreamVersion, 0x110f6u);
  EXPECT_EQ(sg.waveformLineLimit, 104u);
  EXPECT_EQ(sg.feedbackSourceShift, 12);
  EXPECT_EQ(sg.spareWord4, 32768u);
  auto const alvek = getDeviceConstants(AwgDeviceTypeAlvek);
  EXPECT_EQ(alvek.minPlayLength, 16u);
  EXPECT_EQ(alvek.playLengthGranule, 8u);
  EXPECT_EQ(alvek.cachePageSize, 32);
  EXPECT_FALSE(alvek.mappedWaveformMemory);
}

TEST(AwgDeviceProps, LargeImagesOnBrenikOnlyWithTheMemoryOption) {
  DeviceType const plain("TQAWG8", "");
  DeviceType const withMemory("TQAWG8", "ME");
  // The template argument fixes the target, while the options come from the device passed in. The
  // ME option raises the limit from 0x10000000 to 0x80000000, eight times as much.
  EXPECT_EQ(getAwgDeviceProps<AwgDeviceTypeBrenik>(plain).maxElfSize, 0x10000000u);
  auto const props = getAwgDeviceProps<AwgDeviceTypeBrenik>(withMemory);
  EXPECT_EQ(props.maxElfSize, 0x80000000u);
  EXPECT_EQ(props.waveformBaseAddress, 0x80000000u);
  EXPECT_EQ(props.sampleFormat, 1);
  EXPECT_TRUE(props.zeroOffsetCache);
  // The paths are patterns: $device$ and $index$ are still in them when they are returned.
  EXPECT_EQ(props.revisionNodePath, "/$device$/system/slaverevision");
  EXPECT_EQ(props.pathPatterns.enable, "/$device$/awgs/$index$/enable");
}

TEST(AwgDeviceProps, CeldraTargetsUseTheirChannelNodes) {
  // A device without model or options is enough here: CeldraQcSg has the limit of 0x80000000
  // without the memory option that Brenik needs for it.
  DeviceType const device;
  auto const qa = getAwgDeviceProps<AwgDeviceTypeCeldraQa>(device);
  EXPECT_EQ(qa.pathPatterns.elfData, "/$device$/qachannels/$index$/generator/elf/data");
  EXPECT_EQ(qa.sampleFormat, 2);
  EXPECT_FALSE(qa.zeroOffsetCache);
  auto const qc = getAwgDeviceProps<AwgDeviceTypeCeldraQcSg>(device);
  EXPECT_EQ(qc.type, AwgDeviceTypeCeldraQcSg);
  EXPECT_EQ(qc.pathPatterns.elfProgress, "/$device$/sgchannels/$index$/awg/elf/progress");
  EXPECT_EQ(qc.maxElfSize, 0x80000000u);
  auto const alvek = getAwgDeviceProps<AwgDeviceTypeAlvek>(device);
  EXPECT_EQ(alvek.waveformBaseAddress, 0xd0000000u);
  EXPECT_EQ(alvek.revisionNodePath, "/$device$/system/fpgarevision");
}

TEST(AWGCompilerConfig, NamesTargets) {
  // The two directions use different spellings: a target is shown as its model with the sequencer,
  // but looked up by a target name such as CELDRA_QA. An unknown type does not throw, an unknown
  // name does.
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeString(AwgDeviceTypeCeldraQcSg), "RHVQC (SG)");
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeString(AwgDeviceType{3}), "");
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeFromString("CELDRA_QA"), AwgDeviceTypeCeldraQa);
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeFromString("Alvek"), AwgDeviceTypeAlvek);
  try {
    AWGCompilerConfig::getAwgDeviceTypeFromString("celdra");
    ADD_FAILURE();
  } catch (QXAWGCompilerException const& e) {
    EXPECT_STREQ(e.what(), "unknown target device 'celdra'");
  }
}

TEST(AWGCompilerConfig, ChannelGroupingModeOnlyOnBrenik) {
  AWGCompilerConfig config;
  // The rate starts as NaN, which is unequal even to itself, so a comparison could not test for
  // it.
  EXPECT_TRUE(std::isnan(config.sampleRate));
  config.deviceType = AwgDeviceTypeBrenik;
  // The first entry spells out std::pair to give the list its element type; the braced ones after
  // it convert to that.
  for (auto [grouping, text] : {std::pair{1, "4x2"}, {2, "2x4"}, {4, "1x8"}, {3, ""}}) {
    config.channelGrouping = grouping;
    EXPECT_EQ(config.getChannelGroupingModeString(), text);
  }
  config.deviceType = AwgDeviceTypeCeldraSg;
  // Grouping 1 has a mode on Brenik, so here it is the device type alone that makes the
  // difference.
  config.channelGrouping = 1;
  EXPECT_EQ(config.getChannelGroupingModeString(), "");
}

}  // namespace
}  // namespace tolva
