#include <sstream>

#include <gtest/gtest.h>

#include "device/device_family.h"

namespace tolva {
namespace {

TEST(DeviceFamily, NamesAndPrefixes) {
  const std::pair<const char*, DeviceFamily> cases[] = {
      {"", DeviceFamily::NONE},          {"none", DeviceFamily::NONE},       {"NONE", DeviceFamily::UNKNOWN},
      {"None", DeviceFamily::UNKNOWN},   {" none", DeviceFamily::UNKNOWN},   {"KX4LI", DeviceFamily::KX4},
      {"TQAWG8", DeviceFamily::TQAWG},   {"RHVQC", DeviceFamily::RHV},       {"OSTREL", DeviceFamily::WOBN},
      {"RHVPPC4", DeviceFamily::RHVACC}, {"RHVACC", DeviceFamily::RHVACC},   {"RHVACCX", DeviceFamily::RHV},
      {"DEFAULT", DeviceFamily::KX4},    {"kx4li", DeviceFamily::UNKNOWN},   {"unknown", DeviceFamily::UNKNOWN},
      {"JV", DeviceFamily::JV},
  };
  for (const auto& [text, family] : cases) {
    EXPECT_EQ(toDeviceFamily(std::string(text)), family) << text;
  }
}

TEST(DeviceFamily, FromValueAcceptsSingleFamiliesOnly) {
  EXPECT_EQ(toDeviceFamily(0u), DeviceFamily::NONE);
  EXPECT_EQ(toDeviceFamily(512u), DeviceFamily::WOBN);
  EXPECT_EQ(toDeviceFamily(3u), DeviceFamily::UNKNOWN);
  EXPECT_EQ(toDeviceFamily(1024u), DeviceFamily::UNKNOWN);
}

TEST(DeviceFamily, Printing) {
  EXPECT_EQ(toString(DeviceFamily::NONE), "");
  EXPECT_EQ(toString(DeviceFamily::WOBN), "OSTREL");
  EXPECT_EQ(toString(DeviceFamily::KX4 | DeviceFamily::VTR), "unknown");
  EXPECT_EQ(toString(DeviceFamily::UNKNOWN), "unknown");
  EXPECT_EQ(toStrings({DeviceFamily::RHV, DeviceFamily::KX4}), (std::vector<std::string>{"RHV", "KX4"}));
  std::ostringstream out;
  out << DeviceFamily::RHVACC;
  EXPECT_EQ(out.str(), "RHVACC");
}

TEST(DeviceFamily, Expand) {
  using V = std::vector<DeviceFamily>;
  EXPECT_EQ(expand(DeviceFamily::NONE), V{});
  EXPECT_EQ(expand(DeviceFamily::KX4), V{DeviceFamily::KX4});
  EXPECT_EQ(expand(DeviceFamily::VTR | DeviceFamily::RHV), (V{DeviceFamily::VTR, DeviceFamily::RHV}));
  EXPECT_EQ(expand(DeviceFamily::UNKNOWN), V{DeviceFamily::UNKNOWN});
  EXPECT_EQ(expand(static_cast<DeviceFamily>(2048)), V{DeviceFamily::UNKNOWN});
  EXPECT_EQ(expand(DeviceFamily::KX4 | static_cast<DeviceFamily>(4096)), (V{DeviceFamily::KX4, DeviceFamily::UNKNOWN}));
  EXPECT_EQ(expand(static_cast<DeviceFamily>(0xFFFFFFFFu)).size(), 11u);
}

TEST(DeviceFamily, SerialRanges) {
  EXPECT_TRUE(isKx4Serial(0));
  EXPECT_TRUE(isKx4Serial(19999));
  EXPECT_FALSE(isKx4Serial(2000));
  EXPECT_TRUE(isVtrSerial(2999));
  EXPECT_TRUE(isJvSerial(3000));
  EXPECT_TRUE(isWobnSerial(25999));
  EXPECT_FALSE(isWobnSerial(26000));
  for (auto test : {isKx4Serial, isVtrSerial, isJvSerial, isTqawgSerial, isBqtrSerial, isRhvSerial, isRhvaccSerial,
                    isWrnSerial, isWobnSerial}) {
    EXPECT_FALSE(test(14000));
  }
}

}  // namespace
}  // namespace tolva
