// Synchronised groups of combined-core instruments: the cores of every group
// device, the order in which their enable nodes are written, and the checks
// made before a group is programmed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "modules/awg/awg_fixture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The enable writes the server received, as (path, synchronous).
std::vector<std::pair<std::string, bool>> enableWrites(sim::SimServer const& server) {
  std::vector<std::pair<std::string, bool>> writes;
  for (auto const& record : const_cast<sim::SimServer&>(server).wireLog()) {
    // Record types 7 and 19 are the ones looked at; a 19 is what the second member of the pair
    // reports as synchronous.
    if (record.type != 7 && record.type != 19) continue;
    std::string const payload(record.payload.begin(), record.payload.end());
    auto const begin = payload.find('/');
    if (begin == std::string::npos) continue;
    // The path sits among other bytes of the payload: it runs from the first slash to the first
    // byte outside 0x21 to 0x7e, or to the payload's end. Bytes of 0x80 and up end it whether char
    // is signed or not.
    auto end = begin;
    while (end < payload.size() && payload[end] >= 0x21 && payload[end] < 0x7f) ++end;
    auto const path = payload.substr(begin, end - begin);
    if (path.ends_with("/enable")) writes.emplace_back(path, record.type == 19);
  }
  return writes;
}

// Two instruments of four cores each in group 1, which the module is told to use. The tests set
// "device" themselves, so each decides when the module first looks at the group.
class AwgGroupTest : public AwgModuleTest {
 protected:
  void SetUp() override {
    // The base makes the folder that start() hands to the module, so it has to run first.
    AwgModuleTest::SetUp();
    auto first = device("dev8000", DeviceTypeCode::TQAWG8);
    auto second = device("dev8001", DeviceTypeCode::TQAWG8);
    start({first, second});
    // Only dev8000 gets a grouping. dev8001 stays at 0, so a -1 found there later was written by
    // the module.
    session->setInt("/dev8000/system/awg/channelgrouping", -1);
    group("dev8000,dev8001", 2);
    module->set("mds/group", std::int64_t{1});
  }
  // The server's side of group 1, the number set in mds/group. In these tests status 2 passes the
  // module's check and status 1 is refused as not synchronised.
  void group(std::string const& devices, std::int64_t status) {
    session->setString("/qx/mds/groups/1/devices", devices);
    session->setInt("/qx/mds/groups/1/status", status);
  }
};

TEST_F(AwgGroupTest, EveryCoreOfTheGroupIsListedAndTheMasterIsEnabledLast) {
  module->set("device", std::string("dev8000"));
  // Called for its effect, not its value: the module has to take the new device before the view, a
  // reference to its live parameters, is read.
  module->getString("device");
  auto const& view = module->view();
  EXPECT_EQ(view.devices, (std::vector<std::string>{"dev8000", "dev8001"}));
  EXPECT_EQ(view.awgCoreCount, 8u);
  EXPECT_EQ(view.coreIndices, (std::vector<std::uint64_t>{0, 1, 2, 3, 0, 1, 2, 3}));
  // A position in the joined list of eight cores: entry 3 is core 3 of dev8000, the last core of
  // the first device.
  EXPECT_EQ(view.masterCore, 3u);
  // A view without a report writes no grouping.
  EXPECT_EQ(session->getInt("/dev8001/system/awg/channelgrouping"), 0);

  server->clearWireLog();
  module->set("awg/enable", std::int64_t{1});
  module->getInt("awg/enable");
  // Seven plain writes in list order, passing over entry 3, then the master's with the synchronous
  // write.
  EXPECT_THAT(enableWrites(*server),
              ElementsAre(std::pair{"/dev8000/awgs/0/enable", false}, std::pair{"/dev8000/awgs/1/enable", false},
                          std::pair{"/dev8000/awgs/2/enable", false}, std::pair{"/dev8001/awgs/0/enable", false},
                          std::pair{"/dev8001/awgs/1/enable", false}, std::pair{"/dev8001/awgs/2/enable", false},
                          std::pair{"/dev8001/awgs/3/enable", false}, std::pair{"/dev8000/awgs/3/enable", true}));
  for (int core = 0; core < 4; ++core) {
    EXPECT_EQ(session->getInt("/dev8001/awgs/" + std::to_string(core) + "/enable"), 1);
  }
  server->clearWireLog();
  module->set("awg/enable", std::int64_t{0});
  module->getInt("awg/enable");
  auto const writes = enableWrites(*server);
  ASSERT_EQ(writes.size(), 8u);
  // For the disable the master goes first, and the others follow from core 0 of dev8000 on.
  EXPECT_EQ(writes.front(), (std::pair<std::string, bool>{"/dev8000/awgs/3/enable", true}));
  EXPECT_EQ(writes[1].first, "/dev8000/awgs/0/enable");
  EXPECT_EQ(session->getInt("/dev8001/awgs/3/enable"), 0);
}

TEST_F(AwgGroupTest, CompilingAGroupWritesItsGroupingAndOneFilePerCore) {
  module->set("device", std::string("dev8000"));
  module->set("compiler/upload", std::int64_t{0});
  module->execute();
  compileString();
  EXPECT_EQ(module->getInt("compiler/status"), 0) << status();
  EXPECT_THAT(status(), HasSubstr("Detected 2 devices with a total of 8 AWG cores."));
  EXPECT_THAT(status(), HasSubstr("Compiling source string for core 8 of 8"));
  // This was 0 after SetUp: compiling gave the second device the grouping of the first.
  EXPECT_EQ(session->getInt("/dev8001/system/awg/channelgrouping"), -1);
  for (auto const* serial : {"dev8000", "dev8001"}) {
    for (int core = 0; core < 4; ++core) {
      // Serial and core make the name, as in dev8001_2_awg_default.elf, so the equal core numbers
      // of both devices give eight files, not four.
      EXPECT_TRUE(std::filesystem::exists(elfDir() / (std::string(serial) + "_" + std::to_string(core) +
                                                      "_awg_default.elf")));
    }
  }
}

TEST_F(AwgGroupTest, AGroupThatIsNotReadyIsRefusedWithItsReason) {
  module->set("device", std::string("dev8000"));
  module->set("compiler/upload", std::int64_t{0});
  module->execute();
  struct Case {
    std::string devices;
    std::int64_t status;
    std::int64_t secondFifoPlay;
    std::string message;
  };
  // The rows share one module, and each rewrites the devices, the status and the FIFO node, so
  // nothing carries over from the row before. The empty entry in the last row neither counts as a
  // device nor stops the check, which gets as far as comparing the two instruments.
  std::vector<Case> const cases = {
      {"", 2, 1, "No synchronized devices found."},
      {"dev8000", 2, 1, "Not enough synchronized devices found."},
      {"dev8000,dev8001", 1, 1, "MDS devices not synchronized."},
      {"dev8000,,dev8001", 2, 0, "Devices to be synchronized are incompatible."},
  };
  for (auto const& c : cases) {
    group(c.devices, c.status);
    session->setInt("/dev8001/raw/system/awg/fifoplay", c.secondFifoPlay);
    compileString();
    EXPECT_EQ(module->getInt("compiler/status"), 1) << c.message;
    EXPECT_THAT(status(), HasSubstr(c.message));
    EXPECT_EQ(linesOf(status()).back(), "Compilation failed");
  }
  // A group that cannot be read is an error of the server, reported as such.
  module->set("mds/group", std::int64_t{-1});
  compileString();
  EXPECT_EQ(module->getInt("compiler/status"), 1);
  EXPECT_EQ(linesOf(status()).back(), "Compilation failed");
}

}  // namespace
}  // namespace tolva::testing
