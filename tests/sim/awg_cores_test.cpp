// The sequencer cores of the simulated instruments: what an upload does to
// the progress node, the faults that hold it, and the nodes of the
// combined-core generation and the synchronisation groups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sim/awg_cores.h"
#include "sim/sim_core.h"

namespace tolva::sim {
namespace {

// Builds simulated devices from spec strings and works on them through the node store of a
// SimCore, as a client would. Sequencer images are written to an elf/data node, and the outcome is
// read from the progress node beside it and from lastElfUpload. The last test checks which nodes
// each model and the groups have, and that certain writes are accepted. Device specs have to be
// adjusted before the SimCore is built from them.
std::vector<std::uint8_t> elfLike(std::size_t bytes) {
  std::vector<std::uint8_t> image(bytes, 0x11);
  // The literal is split because a hex escape takes as many hex digits as follow, and the E would
  // be one. Five bytes are copied, so an image must have at least five; the callers use 64 and 8.
  std::copy_n("\x7f" "ELF\x01", 5, image.begin());
  return image;
}

// The path must name an existing node that holds a double; std::get throws on a value of another
// type.
double progressOf(NodeStore const& store, std::string const& path) {
  return std::get<double>(store.find(path)->value);
}

TEST(AwgCores, AnImageThatIsNoElfFileLeavesTheProgressAtZero) {
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev8000:TQAWG8")}});
  auto& store = core.store();
  auto const type = QX_VECTOR_ELEMENT_TYPE_UINT32;
  // The write itself succeeds although the content is no ELF image; the difference shows only in
  // the progress, 0 here and 100 for the second image.
  ASSERT_TRUE(store.write("/dev8000/awgs/0/elf/data", VectorValue{type, std::vector<std::uint8_t>(64, 0xAB)}).ok());
  EXPECT_EQ(progressOf(store, "/dev8000/awgs/0/elf/progress"), 0.0);
  auto const image = elfLike(64);
  ASSERT_TRUE(store.write("/dev8000/awgs/0/elf/data", VectorValue{type, image}).ok());
  EXPECT_EQ(progressOf(store, "/dev8000/awgs/0/elf/progress"), 100.0);
  auto const upload = lastElfUpload(store, "/dev8000/awgs/0/elf/data");
  EXPECT_EQ(upload.bytes, image);
  EXPECT_EQ(upload.crc, simCrc16(image));
  // Uploads are kept per core: core 0 has received an image, core 1 still has none.
  EXPECT_TRUE(lastElfUpload(store, "/dev8000/awgs/1/elf/data").bytes.empty());
}

TEST(AwgCores, AFaultHoldsTheProgressAtItsValue) {
  // NaN is unequal to itself, so the check below needs isnan for that case and == for 37.
  for (double const hold : {37.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto spec = parseDeviceSpec("dev8000:TQAWG8");
    spec.elfProgressHold = hold;
    SimCore core(SimOptions{.devices = {spec}});
    // A valid image, which would bring the progress to 100 without the hold.
    ASSERT_TRUE(core.store().write("/dev8000/awgs/2/elf/data", VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT32, elfLike(8)}).ok());
    auto const progress = progressOf(core.store(), "/dev8000/awgs/2/elf/progress");
    EXPECT_TRUE(std::isnan(hold) ? std::isnan(progress) : progress == hold) << hold;
  }
}

TEST(AwgCores, ModelsAndGroupsCarryTheirSequencerNodes) {
  auto fifo = parseDeviceSpec("dev8001:TQAWG8");
  // Clearing the option removes the node: dev8001 has no fifoplay below, while dev8000, of the
  // same model, has one.
  fifo.fifoPlay = std::nullopt;
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev8000:TQAWG8"), fifo, parseDeviceSpec("dev8100:TQAWG4"),
                                      parseDeviceSpec("dev9000:RHVQC"), parseDeviceSpec("dev9100:VTRQA")}});
  auto& store = core.store();
  for (auto const* path :
       {"/dev8100/awgs/1/elf/data", "/dev8100/system/awg/channelgrouping", "/dev8000/system/clocks/sampleclock/freq",
        "/dev8000/raw/system/awg/fifoplay", "/dev9000/qachannels/0/generator/elf/progress",
        "/dev9000/sgchannels/0/awg/enable", "/dev9100/awgs/0/elf/data", "/qx/mds/groups/3/devices",
        "/qx/mds/groups/0/status"}) {
    EXPECT_TRUE(store.contains(path)) << path;
  }
  // The four-channel model has awgs/1 but no awgs/2.
  EXPECT_FALSE(store.contains("/dev8100/awgs/2/enable"));
  EXPECT_FALSE(store.contains("/dev8001/raw/system/awg/fifoplay"));
  EXPECT_EQ(std::get<double>(store.find("/dev8100/system/clocks/sampleclock/freq")->value), 2.4e9);
  EXPECT_EQ(std::get<std::string>(store.find("/dev8100/features/devtype")->value), "TQAWG4");
  EXPECT_TRUE(store.write("/dev8000/system/slaverevision", std::int64_t{5}).ok());
  EXPECT_TRUE(store.write("/qx/mds/groups/1/devices", std::string("dev8000,dev8001")).ok());
  // -1 is accepted as a grouping value, not refused as out of range.
  EXPECT_TRUE(store.write("/dev8000/system/awg/channelgrouping", std::int64_t{-1}).ok());
}

}  // namespace
}  // namespace tolva::sim
