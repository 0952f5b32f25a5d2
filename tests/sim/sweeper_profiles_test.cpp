// The instruments that sweeps meet: the RF lock-ins and the family without demodulators, the sample clock of
// the AWG, demodulator filters that take only what the instrument has, and the hooks that shape a device
// like an older server's.

#include <gtest/gtest.h>

#include <stdexcept>

#include "device/device_type_lookup.h"
#include "sim/sim_core.h"
#include "store_reader.h"

namespace tolva::sim {
namespace {

using test::StoreReader;

TEST(SweeperProfiles, FamiliesAndNodes) {
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev1:RHVLI"), parseDeviceSpec("dev2:WRNLI"),
                                      parseDeviceSpec("dev3:BQTR"), parseDeviceSpec("dev4:TQAWG8")}});
  auto& store = core.store();
  // Lets the client's own getDeviceType judge the simulated feature nodes, so the simulator and
  // the client have to agree on them.
  StoreReader reader(store);
  EXPECT_EQ(getDeviceType(reader, "dev1").family(), DeviceFamily::RHV);
  EXPECT_EQ(getDeviceType(reader, "dev2").family(), DeviceFamily::WRN);
  EXPECT_EQ(getDeviceType(reader, "dev3").family(), DeviceFamily::BQTR);
  for (auto const* path : {"/dev1/synthesizers/1/centerfreq", "/dev1/sigins/0/rfpath", "/dev2/sigouts/1/rfpath",
                           "/dev1/demods/3/sample", "/dev3/system/properties/maxfreq"}) {
    EXPECT_TRUE(store.contains(path)) << path;
  }
  // This family has no demodulators, so the whole branch is absent, not just empty.
  EXPECT_FALSE(store.contains("/dev3/demods"));
  EXPECT_EQ(std::get<double>(store.find("/dev4/raw/system/sampleclk")->value), 2.4e9);
  // A client cannot write the sample clock: the store reports a failed status and does not throw.
  EXPECT_FALSE(store.write("/dev4/raw/system/sampleclk", 1.0).ok());
}

TEST(SweeperProfiles, FilterWritesReadBackClamped) {
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev1234:VTRLI")}});
  auto& store = core.store();
  // Looks the node up again on each call, so the checks see the value the store kept, not the one
  // that was written.
  auto tc = [&] { return std::get<double>(store.find("/dev1234/demods/2/timeconstant")->value); };
  auto order = [&] { return std::get<std::int64_t>(store.find("/dev1234/demods/2/order")->value); };
  // A value out of range is not an error: the write succeeds and the nearest limit is stored. Here
  // 1e-12 becomes 1e-7, and below 1e6 becomes 4.8e3, while 0.01 stays as it is.
  ASSERT_TRUE(store.write("/dev1234/demods/2/timeconstant", 1e-12).ok());
  EXPECT_EQ(tc(), 1e-7);
  ASSERT_TRUE(store.write("/dev1234/demods/2/timeconstant", 1e6).ok());
  EXPECT_EQ(tc(), 4.8e3);
  ASSERT_TRUE(store.write("/dev1234/demods/2/timeconstant", 0.01).ok());
  EXPECT_EQ(tc(), 0.01);
  // The order is held between 1 and 8, so 9 reads back as 8 and 0 as 1.
  ASSERT_TRUE(store.write("/dev1234/demods/2/order", std::int64_t{9}).ok());
  EXPECT_EQ(order(), 8);
  ASSERT_TRUE(store.write("/dev1234/demods/2/order", std::int64_t{0}).ok());
  EXPECT_EQ(order(), 1);
  ASSERT_TRUE(store.write("/dev1234/demods/2/order", std::int64_t{3}).ok());
  EXPECT_EQ(order(), 3);
}

TEST(SweeperProfiles, HooksSetReadOnlyPropertiesAndRemoveBranches) {
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev1234:VTRLI")}});
  auto& store = core.store();
  store.set("/dev1234/system/properties/maxfreq", 5e8);
  EXPECT_EQ(std::get<double>(store.find("/dev1234/system/properties/maxfreq")->value), 5e8);
  // Removing a branch takes everything below it along; neighbours such as fwrevision stay.
  store.remove("/dev1234/system/properties");
  EXPECT_FALSE(store.contains("/dev1234/system/properties/maxfreq"));
  EXPECT_FALSE(store.contains("/dev1234/system/properties"));
  EXPECT_TRUE(store.contains("/dev1234/system/fwrevision"));
  // A wildcard over a removed branch gives an empty list.
  EXPECT_TRUE(store.leaves("/dev1234/system/properties/*").empty());
  // Removing what is no longer there throws, and so does removing the root.
  EXPECT_THROW(store.remove("/dev1234/system/properties"), std::invalid_argument);
  EXPECT_THROW(store.remove("/"), std::invalid_argument);
}

}  // namespace
}  // namespace tolva::sim
