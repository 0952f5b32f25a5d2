#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/device_option.h"
#include "device/device_option_set.h"

namespace tolva {
namespace {

using Names = std::vector<std::string>;

TEST(DeviceOption, Names) {
  EXPECT_EQ(toDeviceOption("JV"), DeviceOption::JV);
  EXPECT_EQ(toDeviceOption("JVK"), DeviceOption::JV);
  EXPECT_EQ(toDeviceOption("RTK"), DeviceOption::RT);
  EXPECT_EQ(toDeviceOption("16W"), DeviceOption::W16);
  EXPECT_EQ(toString(DeviceOption::RT, DeviceFamily::KX4), "RTK");
  EXPECT_EQ(toString(DeviceOption::RT, DeviceFamily::VTR), "RT");
  EXPECT_EQ(toString(DeviceOption::RT, DeviceFamily::NONE), "RT");
  EXPECT_EQ(toString(DeviceOption::E10G, DeviceFamily::VTR), "10G");
  EXPECT_EQ(toString(static_cast<DeviceOption>(30), DeviceFamily::VTR), "");
  for (std::uint32_t i = 0; i < 30; ++i) {
    const auto option = static_cast<DeviceOption>(i);
    EXPECT_EQ(toDeviceOption(toString(option, DeviceFamily::KX4)), option);
  }
}

TEST(DeviceOption, BadNamesThrow) {
  try {
    toDeviceOption("jv");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown device option 'jv'.");
  }
  try {
    toDeviceOption("");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Empty device option string.");
  }
}

TEST(DeviceOption, SplitLines) {
  const std::pair<const char*, Names> cases[] = {
      {" \n\t\n ", {}},
      {"AWG\nDIG\n", {"AWG", "DIG"}},
      {"AWG\n\nDIG", {"AWG", "DIG"}},
      {"AWG\n \nDIG", {"AWG", " ", "DIG"}},
      {"AWG\r\nDIG", {"AWG\r", "DIG"}},
      {"  IA  ", {"IA"}},
  };
  for (const auto& [text, names] : cases) {
    EXPECT_EQ(splitDeviceOptions(text), names) << text;
  }
}

TEST(DeviceOptionSet, FromNamesSkipsUnknown) {
  auto set = toDeviceOptions({"AWG", "XYZ", "", "DIG"}, DeviceFamily::VTR);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(DeviceOption::AWG));
  EXPECT_TRUE(set.contains(DeviceOption::DIG));
  set.insert(DeviceOption::AWG);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.family(), DeviceFamily::VTR);
}

TEST(DeviceOptionSet, OrderFollowsOwnFamilyNames) {
  DeviceOptionSet kx4({DeviceOption::PID, DeviceOption::JV}, DeviceFamily::KX4);
  EXPECT_EQ(*kx4.begin(), DeviceOption::JV);
  EXPECT_EQ(toString(kx4, DeviceFamily::KX4, ", "), "JVK, PID");
  EXPECT_EQ(toString(kx4, DeviceFamily::VTR, ", "), "JV, PID");

  // Insertion order does not matter, names do.
  DeviceOptionSet many({DeviceOption::W16, DeviceOption::PLUS, DeviceOption::AWG}, DeviceFamily::RHV);
  EXPECT_EQ(toString(many, DeviceFamily::RHV, ","), "16W,AWG,PLUS");
  EXPECT_EQ(toString(DeviceOptionSet(DeviceFamily::VTR), DeviceFamily::VTR, ","), "");
}

TEST(DeviceOptionSet, EqualityIgnoresFamily) {
  EXPECT_EQ(DeviceOptionSet({DeviceOption::JV}, DeviceFamily::KX4), DeviceOptionSet({DeviceOption::JV}, DeviceFamily::VTR));
  EXPECT_FALSE(DeviceOptionSet({DeviceOption::JV}, DeviceFamily::KX4) == DeviceOptionSet(DeviceFamily::KX4));
}

}  // namespace
}  // namespace tolva
