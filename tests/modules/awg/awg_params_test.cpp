// The module's parameters and directories, the device classes and the
// accessor that picks them, and the checksum of uploaded images.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "base/errors/exception.h"
#include "modules/awg/awg_device.h"
#include "modules/awg/brenik_awg.h"
#include "modules/awg/awg_fixture.h"
#include "modules/factory/module_factory.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;

// Three references stand behind the checksum: the published check value of this CRC for the digits
// 1 to 9, the simulator's own sum, and values computed outside the program. An error shared by two
// implementations would still miss the third.
TEST(AwgChecksum, IsTheCcittFalseCrcOfTheBytes) {
  std::string const digits = "123456789";
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(digits.data());
  EXPECT_EQ(elfCrc16(bytes, digits.size()), 0x29b1);
  // With no bytes the sum is its start value, so the pointer is not what decides here.
  EXPECT_EQ(elfCrc16(bytes, 0), 0xFFFF);
  // The simulated instrument checks with its own implementation.
  EXPECT_EQ(sim::simCrc16({bytes, digits.size()}), 0x29b1);
  // Lengths around the eight-byte steps of the tables, the 16- and 64-byte
  // steps of the folding and the 256-byte steps of the wide folding, from an
  // aligned and an odd start, against the bit-by-bit sum; both ways of
  // computing it agree.
  std::vector<std::uint8_t> ramp(70001 + 1);
  // Seven is odd, so i * 7 alone would repeat every 256 bytes and blocks taken in the wrong order
  // would go unnoticed. The i >> 8 makes each block differ from its neighbour: byte 0 is 3, byte
  // 256 is 4. The extra byte in the size lets the longest length start at 1 and end on the last
  // byte.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 7 + 3 + (i >> 8));
  for (std::size_t const start : {0u, 1u}) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 143u, 191u,
                               192u, 255u, 256u, 257u, 271u, 272u, 319u, 320u, 511u, 512u, 513u, 767u, 768u, 769u,
                               1000u, 4096u, 4099u, 4367u, 70001u}) {
      auto const* bytes = ramp.data() + start;
      auto const expected = sim::simCrc16({bytes, length});
      EXPECT_EQ(elfCrc16(bytes, length), expected) << start << " " << length;
      EXPECT_EQ(elfCrc16ByTables(bytes, length), expected) << start << " " << length;
    }
  }
  // Python's binascii.crc_hqx(bytes, 0xFFFF) of the same ramp.
  struct Known {
    std::size_t start;
    std::size_t length;
    std::uint16_t crc;
  };
  // The lengths sit at and beside multiples of 256, from both starts, so these fixed values cover
  // the block steps and the rest left after them.
  for (auto const& known :
       {Known{0, 255, 0xf12c}, Known{0, 256, 0xfdad}, Known{0, 257, 0xd336}, Known{0, 512, 0xd7b8},
        Known{0, 769, 0xeb44}, Known{0, 70001, 0x35d6}, Known{1, 255, 0xe94f}, Known{1, 256, 0x6383},
        Known{1, 511, 0xf10d}, Known{1, 768, 0xa237}, Known{1, 70001, 0xf1af}}) {
    EXPECT_EQ(elfCrc16(ramp.data() + known.start, known.length), known.crc) << known.start << " " << known.length;
  }
  // The first two 0xFF bytes cancel the start value 0xFFFF, so the sum goes on from zero. 300
  // bytes are one 256-byte step and a rest of 44.
  std::vector<std::uint8_t> const ones(300, 0xFF);
  EXPECT_EQ(elfCrc16(ones.data(), ones.size()), sim::simCrc16({ones.data(), ones.size()}));
}

// The transfer callbacks compare times from the coarse reading with the
// limits of the steady clock: it must be that clock, behind by a tick at most.
TEST(AwgTransferCallbacks, CoarseClockIsTheSteadyClock) {
  // Read before the loop, so the first round already has a value to be compared with.
  auto previous = detail::coarseSteadyNow();
  for (int i = 0; i < 1000; ++i) {
    auto const before = std::chrono::steady_clock::now();
    // The coarse reading is taken between two steady ones, and this order gives both limits: it
    // may not be later than the second, nor 50 ms or more behind the first. The margin is wide
    // because the length of a tick depends on the system.
    auto const coarse = detail::coarseSteadyNow();
    auto const after = std::chrono::steady_clock::now();
    EXPECT_LE(coarse, after);
    EXPECT_GT(coarse, before - std::chrono::milliseconds(50));
    // Equal readings are allowed, since many rounds fit into one tick; only a step back fails.
    EXPECT_GE(coarse, previous);
    previous = coarse;
  }
}

TEST_F(AwgModuleTest, ParametersClampConvertAndListAsDocumented) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  // The index is held to the range of 32 unsigned bits: -5 becomes 0, and 2^33 becomes 2^32 - 1 =
  // 4294967295.
  module->set("index", std::int64_t{-5});
  EXPECT_EQ(module->getInt("index"), 0);
  module->set("index", std::int64_t{1} << 33);
  EXPECT_EQ(module->getInt("index"), 4294967295);
  // The sequencer type can be set by name and is read back as its number.
  module->set("sequencertype", std::string("sg"));
  EXPECT_EQ(module->getInt("sequencertype"), 2);
  module->set("sequencertype", std::string("auto-detect"));
  EXPECT_EQ(module->getInt("sequencertype"), 0);
  // Clamped; without a device the enable has nowhere to go, which the next call reports.
  module->set("awg/enable", std::int64_t{7});
  // The failure happened on the module's side, so the set itself passed. The first call after it
  // throws and uses the error up; the second returns the clamped 1.
  EXPECT_THROW(module->getInt("awg/enable"), Exception);
  EXPECT_EQ(module->getInt("awg/enable"), 1);

  // Nothing has been compiled or uploaded yet, and both states say so with -1. The fixture's
  // waitCompiled() relies on this value to tell a finished compilation from none.
  EXPECT_EQ(module->getInt("compiler/status"), -1);
  EXPECT_EQ(module->getInt("elf/status"), -1);
  EXPECT_EQ(module->getInt("compiler/upload"), 1);
  EXPECT_EQ(module->getString("directory"), dir.string());
  auto const nodes = module->listNodes("awgModule", 1);
  EXPECT_EQ(nodes.size(), 18u);
  // Compares ends only, because the listed names carry a prefix before the parameter's own path.
  auto const listed = [&](std::string const& tail) {
    return std::any_of(nodes.begin(), nodes.end(), [&](std::string const& n) { return n.ends_with(tail); });
  };
  EXPECT_FALSE(listed("/mds/enable"));
  EXPECT_TRUE(listed("/mds/group"));
  EXPECT_TRUE(listed("/compiler/sourcestring"));
  // Progress is for reading: the set throws at once, unlike the enable above, whose error came
  // with the next call.
  EXPECT_THROW(module->set("progress", 0.5), Exception);
  EXPECT_THAT(module->listNodesJson("awgModule/compiler/status", 0),
              ::testing::HasSubstr("Compilation completed with warnings."));
}

TEST_F(AwgModuleTest, DirectoriesAreMadeAndEachCacheIsClearedOnceAModule) {
  auto const cache = dir / "awg" / "waves" / ".cache";
  // Made before the module starts, so that the start finds an old cache to clear.
  fs::create_directories(cache);
  std::ofstream(cache / "old.bin") << "x";
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  for (auto const* sub : {"src", "waves/.cache", "elf"}) EXPECT_TRUE(fs::is_directory(dir / "awg" / sub)) << sub;
  EXPECT_FALSE(fs::exists(cache / "old.bin"));

  // Written after the clearing at the start. The file's survival shows that a return to this
  // folder does not clear it again.
  std::ofstream(cache / "kept.bin") << "x";
  auto const other = dir / "other";
  module->set("directory", other.string());
  // The read lets the module take the new directory before its folders are looked at; the same
  // pair of calls follows below.
  module->getString("directory");
  EXPECT_TRUE(fs::is_directory(other / "awg" / "elf"));
  std::ofstream(other / "awg" / "waves" / ".cache" / "kept.bin") << "x";
  // Back to a folder this module cleared already: nothing goes.
  module->set("directory", dir.string());
  module->getString("directory");
  EXPECT_TRUE(fs::exists(cache / "kept.bin"));
  // The second return shows that the module remembers every folder it cleared and not just the
  // latest one.
  module->set("directory", other.string());
  module->getString("directory");
  EXPECT_TRUE(fs::exists(other / "awg" / "waves" / ".cache" / "kept.bin"));
}

TEST_F(AwgModuleTest, TheAccessorPicksTheClassOfTheGenerationOrSaysWhyNot) {
  start({device("dev8000", DeviceTypeCode::TQAWG8), device("dev9000", DeviceTypeCode::RHVQC),
         device("dev9100", DeviceTypeCode::VTRQA), device("dev1234", DeviceTypeCode::KX4LI)});
  detail::AwgDeviceAccessor accessor;
  // Turns the outcome of get() into text. A successful get() gives "a device", which matches none
  // of the expected errors, so an accessor that wrongly has a device fails the comparison.
  auto const message = [&] {
    try {
      accessor.get();
    } catch (Exception const& e) {
      return std::string(e.what());
    }
    return std::string("a device");
  };
  EXPECT_EQ(message(), "The device node must be set.");

  // For this model the sequencer type plays no part: all three settings lead to the same class.
  for (auto const sequencer : {AwgSequencerAuto, AwgSequencerQa, AwgSequencerSg}) {
    accessor.reset(*session, "dev9100", sequencer);
    EXPECT_NE(dynamic_cast<detail::DorvelAwg const*>(&accessor.get()), nullptr);
  }
  // This model has two kinds of sequencer, and the type chosen decides both the class and the node
  // paths it uses.
  accessor.reset(*session, "dev9000", AwgSequencerQa);
  ASSERT_NE(dynamic_cast<detail::CeldraQaAwg const*>(&accessor.get()), nullptr);
  EXPECT_EQ(accessor.get().properties().pathPatterns.enable, "/$device$/qachannels/$index$/generator/enable");
  accessor.reset(*session, "dev9000", AwgSequencerSg);
  ASSERT_NE(dynamic_cast<detail::CeldraQcSgAwg const*>(&accessor.get()), nullptr);
  EXPECT_EQ(accessor.get().properties().pathPatterns.enable, "/$device$/sgchannels/$index$/awg/enable");
  // The accessor held a valid class until here. Without a definite type the reset must drop it,
  // and get() names the setting that is lacking.
  accessor.reset(*session, "dev9000", AwgSequencerAuto);
  EXPECT_FALSE(accessor.hasDevice());
  EXPECT_EQ(message(), "The sequencertype node must be set.");
  // A known instrument, but of a model with no AWG class here: the error is a different one, since
  // setting another node would not help.
  accessor.reset(*session, "dev1234", AwgSequencerAuto);
  EXPECT_EQ(message(), "Bad access in AwgDeviceAccessor.");
  accessor.reset(*session, "dev8000", AwgSequencerAuto);
  EXPECT_NE(dynamic_cast<detail::BrenikAwg const*>(&accessor.get()), nullptr);
  // An earlier deduction does not count once the serial is gone.
  accessor.reset(*session, "", AwgSequencerAuto);
  EXPECT_EQ(message(), "The device node must be set.");
}

TEST_F(AwgModuleTest, ASingleCoreDeviceListsTheIndexedCoreOnly) {
  start({device("dev9100", DeviceTypeCode::VTRQA)});
  detail::DorvelAwg const dorvel("dev9100", *session);
  // No rate is known for this class, which it says with NaN; a comparison with == would fail even
  // then, hence isnan.
  EXPECT_TRUE(std::isnan(dorvel.sampleRate()));
  EXPECT_FALSE(dorvel.hasFifoPlay());
  detail::AwgParams params;
  // The index goes into the core list as it is, 3 here. The device name in the result comes from
  // the object, as params.device is left unset.
  params.index = 3;
  ASSERT_TRUE(dorvel.updateDevices(params, true));
  EXPECT_EQ(params.devices, std::vector<std::string>{"dev9100"});
  EXPECT_EQ(params.awgCoreCount, 1u);
  // Must hold before the element below is read.
  ASSERT_EQ(params.coreDevices.size(), 1u);
  EXPECT_EQ(params.coreDevices[0]->toString(), "dev9100");
  EXPECT_EQ(params.coreIndices, std::vector<std::uint64_t>{3});
}

TEST_F(AwgModuleTest, ACombinedCoreDeviceFollowsItsChannelGrouping) {
  auto withoutFifoNode = device("dev8100", DeviceTypeCode::TQAWG4);
  withoutFifoNode.fifoPlay = std::nullopt;
  start({device("dev8000", DeviceTypeCode::TQAWG8), withoutFifoNode});
  struct Case {
    std::string serial;
    std::int64_t grouping;
    std::uint64_t index;
    std::uint64_t cores;
    std::vector<std::uint64_t> indices;
  };
  // Groupings 0, 1 and 2 join 1, 2 and 4 cores, and the index counts groups, not cores. On the
  // four cores of dev8000 grouping 1 leaves groups 0 and 1, so index 1 gives cores 2 and 3, and
  // index 5 is lowered to 1 with the same result. Grouping 7 is none of these and counts as single
  // cores.
  std::vector<Case> const cases = {
      {"dev8100", 0, 1, 1, {1}},
      {"dev8100", 0, 2, 1, {1}},
      {"dev8000", 1, 1, 2, {2, 3}},
      {"dev8000", 1, 5, 2, {2, 3}},
      {"dev8000", 2, 3, 4, {0, 1, 2, 3}},
      {"dev8000", 7, 0, 1, {0}},
      // The largest index wraps when the grouping takes more cores than there are.
      {"dev8100", 2, 0, 4, {0, 1, 2, 3}},
  };
  for (auto const& c : cases) {
    // The node is written first, since the grouping comes from the server and not from params.
    session->setInt("/" + c.serial + "/system/awg/channelgrouping", c.grouping);
    auto const code = c.serial == "dev8000" ? DeviceTypeCode::TQAWG8 : DeviceTypeCode::TQAWG4;
    detail::BrenikAwg const brenik(code, c.serial, *session);
    EXPECT_DOUBLE_EQ(brenik.sampleRate(), 2.4e9);
    detail::AwgParams params;
    params.device = c.serial;
    params.index = c.index;
    ASSERT_TRUE(brenik.updateDevices(params, false));
    EXPECT_EQ(params.awgCoreCount, c.cores) << c.serial << " " << c.grouping;
    EXPECT_EQ(params.coreIndices, c.indices) << c.serial << " " << c.grouping << " " << c.index;
    EXPECT_EQ(params.coreDevices.size(), c.indices.size());
  }
  // A model without combined cores has no number to return, so asking for it throws.
  EXPECT_THROW(detail::getNumCombinedCores(DeviceTypeCode::VTRLI), Exception);
  EXPECT_TRUE(detail::getHasFifoPlay("dev8000", *session));
  // Firmware without the node plays from no FIFO.
  EXPECT_FALSE(detail::getHasFifoPlay("dev8100", *session));
}

TEST_F(AwgModuleTest, TheFactoryMakesAStartedAwgModule) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  // The made module polls the test's session; nothing else uses it meanwhile.
  auto made = modules::makeModule(CoreModuleType::Awg, carrier, *session, (dir / "made").string(), "");
  ASSERT_NE(dynamic_cast<AwgModule*>(made.get()), nullptr);
  // The module answers and its folders exist without a start() in this test: the factory did that.
  EXPECT_EQ(made->getInt("elf/status"), -1);
  EXPECT_TRUE(fs::is_directory(dir / "made" / "awg" / "elf"));
  // Stopped here because the module works on the fixture's session, which TearDown destroys. Its
  // folder lies inside the fixture's and goes with it.
  made->stop();
}

}  // namespace
}  // namespace tolva::testing
