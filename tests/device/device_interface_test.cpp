#include <sstream>

#include <gtest/gtest.h>

#include "device/device_interface.h"

namespace tolva {
namespace {

using Set = std::set<DeviceInterface>;
const auto unknown = DeviceInterface::fromRawValue(0xFFFFFFFFu);

TEST(DeviceInterface, FromString) {
  EXPECT_EQ(DeviceInterface::fromString("usb"), DeviceInterface::usb);
  EXPECT_EQ(DeviceInterface::fromString("EOUSB"), DeviceInterface::ethUsb);
  EXPECT_EQ(DeviceInterface::fromString(" PCIe\t"), DeviceInterface::pcie);
  EXPECT_EQ(DeviceInterface::fromString("1gbe"), DeviceInterface::ip);
  EXPECT_EQ(DeviceInterface::fromString(""), DeviceInterface::none);
  EXPECT_EQ(DeviceInterface::fromString("   "), unknown);
  EXPECT_EQ(DeviceInterface::fromString("NativeUSB"), unknown);
  EXPECT_EQ(unknown.toInternalString(), "unknown");
  EXPECT_EQ(unknown.toUserFacingString(), "unknown");
}

TEST(DeviceInterface, Texts) {
  EXPECT_EQ(DeviceInterface::ethUsb.toInternalString(), "EoUSB");
  EXPECT_EQ(DeviceInterface::ethUsb.toUserFacingString(), "USB");
  EXPECT_EQ(DeviceInterface::none.toInternalString(), "none");
  EXPECT_EQ(DeviceInterface::none.toUserFacingString(), "");
  EXPECT_FALSE(DeviceInterface::none.isKnown());
  EXPECT_FALSE(DeviceInterface::fromRawValue(4).isKnown());
  for (auto i : knownDeviceInterfaces()) {
    EXPECT_TRUE(i.isKnown());
    EXPECT_EQ(DeviceInterface::fromString(i.toInternalString()), i);
  }
  std::ostringstream out;
  out << Set{DeviceInterface::none, DeviceInterface::ip} << "|" << Set{DeviceInterface::usb, DeviceInterface::ethUsb}
      << "|" << Set{} << "|" << UnparsedDeviceInterface(" Usb ");
  EXPECT_EQ(out.str(), ",1GbE|USB,USB|| Usb ");
}

TEST(DeviceInterface, Sets) {
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("uSb")),
            (Set{DeviceInterface::usb, DeviceInterface::ethUsb}));
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("nativeusb")), Set{DeviceInterface::usb});
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("")), Set{});
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("serial")), Set{unknown});
  EXPECT_EQ(toDeviceInterfaces(0x13), (Set{DeviceInterface::usb, DeviceInterface::ip, DeviceInterface::ethUsb}));
  EXPECT_EQ(toDeviceInterfaces(4), Set{DeviceInterface::fromRawValue(4)});
  EXPECT_EQ(toDeviceInterfaces(0), Set{});
  EXPECT_EQ(toDeviceInterfaces(0x80000000u).size(), 1u);
  EXPECT_TRUE(isValidCombination({}));
  EXPECT_TRUE(isValidCombination({DeviceInterface::usb, DeviceInterface::pcie}));
  EXPECT_FALSE(isValidCombination({DeviceInterface::none}));
  EXPECT_FALSE(isValidCombination({DeviceInterface::usb, unknown}));
}

TEST(DeviceInterface, Priority) {
  EXPECT_TRUE(comparePriority(DeviceInterface::pcie, DeviceInterface::usb));
  EXPECT_FALSE(comparePriority(DeviceInterface::usb, DeviceInterface::pcie));
  EXPECT_FALSE(comparePriority(DeviceInterface::none, unknown));
  EXPECT_FALSE(comparePriority(unknown, DeviceInterface::none));
  std::vector<DeviceInterface> list{DeviceInterface::ip, unknown, DeviceInterface::usb, DeviceInterface::ethUsb,
                                    DeviceInterface::pcie};
  std::stable_sort(list.begin(), list.end(), comparePriority);
  EXPECT_EQ(list, (std::vector<DeviceInterface>{DeviceInterface::pcie, DeviceInterface::ethUsb, DeviceInterface::usb,
                                                DeviceInterface::ip, unknown}));
}

}  // namespace
}  // namespace tolva
