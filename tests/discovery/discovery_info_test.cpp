#include "discovery/discovery_info.h"

#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "device/device_serial.h"
#include "device/device_type.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

DiscoveredDevice deviceFrom(char const* json) { return DiscoveredDevice(boost::json::parse(json).as_object()); }

std::string printed(auto const& record) {
  std::ostringstream out;
  record.print(out);
  return out.str();
}

TEST(DiscoveredDevice, ReadsAnAnswerObjectTolerantly) {
  auto const device = deviceFrom(R"({
    "serial":"DEV3005","type":"JV7","address":"10.0.0.5",
    "interfaces":["usb"," PCIe ","none","fibre"],
    "connected":"1GbE","connectedServerUid":"srv-1","available":"01",
    "owner":"NONE","status":"free","statusFlags":"-1","options":"MF\nPID",
    "firmwareRev":71234,"minServRev":12345,"qxComVersion":"9","lastRefresh":18446744073709551615})");
  EXPECT_EQ(device.serial(), "DEV3005");
  EXPECT_EQ(device.type(), "JV7");
  EXPECT_EQ(device.address(), "10.0.0.5");
  EXPECT_EQ(device.interfaces(), (std::set<DeviceInterface>{DeviceInterface::usb, DeviceInterface::pcie,
                                                            DeviceInterface::fromRawValue(0xFFFFFFFF)}));
  EXPECT_EQ(device.connected(), DeviceInterface::ip);
  EXPECT_EQ(device.connectedServerUid(), "srv-1");
  EXPECT_TRUE(device.available());
  EXPECT_EQ(device.owner(), "");
  EXPECT_EQ(device.status(), "Available");
  EXPECT_EQ(device.statusFlags(), 0xFFFFFFFFu);
  EXPECT_EQ(device.options(), "MF\nPID");
  EXPECT_EQ(device.firmwareRev(), 71234u);
  EXPECT_EQ(device.minServRev(), 12345u);
  EXPECT_EQ(device.qxComVersion(), 9u);
  EXPECT_EQ(device.lastRefresh(), 0u) << "beyond the signed range: default";

  auto const written = device.toJsonObject();
  EXPECT_EQ(boost::json::serialize(written.at("interfaces")), R"(["USB","PCIe","unknown"])");
  EXPECT_EQ(written.at("available"), 1);
}

TEST(DiscoveredDevice, ValueRepairsAndDefaults) {
  EXPECT_EQ(deviceFrom(R"({"minServRev":0})").minServRev(), 0xFFFFFFFFu);
  EXPECT_EQ(deviceFrom(R"({})").minServRev(), 0xFFFFFFFFu);
  EXPECT_EQ(deviceFrom(R"({"status":"Free"})").status(), "Free");
  EXPECT_EQ(deviceFrom(R"({"owner":"alice"})").owner(), "alice");
  EXPECT_FALSE(deviceFrom(R"({"available":true})").available());
  EXPECT_FALSE(deviceFrom(R"({"available":"-1"})").available());
  EXPECT_EQ(deviceFrom(R"({"statusFlags":" 7"})").statusFlags(), 0u);
  EXPECT_TRUE(deviceFrom(R"({"interfaces":"USB"})").interfaces().empty());
  EXPECT_EQ(deviceFrom(R"({"connected":5})").connected(), DeviceInterface::none);
}

TEST(DiscoveredDevice, WritesConnectedServerOnlyWhenConnectedAndRoundTrips) {
  auto device = deviceFrom(R"({"serial":"DEV2","connectedServerUid":"srv"})");
  auto const unconnected = boost::json::serialize(device.toJsonObject());
  EXPECT_EQ(unconnected,
            R"({"serial":"DEV2","type":"","address":"","interfaces":[],"connected":"none","available":0,)"
            R"("owner":"","status":"","statusFlags":0,"options":"","firmwareRev":0,"minServRev":4294967295,)"
            R"("qxComVersion":0,"lastRefresh":0})");

  device.setConnected(DeviceInterface::ethUsb);
  device.addInterface(DeviceInterface::ethUsb);
  device.addInterface(DeviceInterface::none);
  auto const again = DiscoveredDevice(device.toJsonObject());
  EXPECT_EQ(again.connected(), DeviceInterface::ethUsb);
  EXPECT_EQ(again.connectedServerUid(), "srv");
  EXPECT_EQ(again.interfaces(), std::set<DeviceInterface>{DeviceInterface::ethUsb});
}

TEST(DiscoveredDevice, ConstructorTrimsLineFeedsOfOptionsAndDropsNone) {
  DiscoveredDevice const device(DeviceSerial(2345), DeviceType("VTRLI", std::vector<std::string>{}),
                                DeviceInterface::none, DeviceInterface::none, true, "me", "busy", 3,
                                "\n\nMF\nPID\n", 1, 2, 3, 4);
  EXPECT_EQ(device.serial(), "DEV2345");
  EXPECT_EQ(device.options(), "MF\nPID");
  EXPECT_TRUE(device.interfaces().empty());
  EXPECT_EQ(printed(device), "VTRLI DEV2345 (, [],1,me,busy)");
}

TEST(DiscoveredDevice, IdentityIsTheSerial) {
  auto a = deviceFrom(R"({"serial":"DEV10","address":"a"})");
  auto const b = deviceFrom(R"({"serial":"DEV10","address":"b"})");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(deviceFrom(R"({"serial":"DEV1"})") < a) << "byte order: DEV1 is a prefix of DEV10";

  a.setInterfaces({DeviceInterface::usb, DeviceInterface::none});
  a.setInterfaces({DeviceInterface::pcie});
  a.setConnected(DeviceInterface::ethUsb);
  EXPECT_EQ(printed(a), " DEV10 (a,USB [ USB PCIe],0,,)");
}

TEST(DiscoveredDevice, ResettingTheServerUidIsLoggedOnlyWhenOneWasSet) {
  testing::LogCapture log;
  DiscoveredDevice device;
  device.setConnectedServerUid("");
  device.setConnectedServerUid("srv-1");
  EXPECT_TRUE(log.messages().empty());
  device.setConnectedServerUid("");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Resetting connected server UID for , was previously srv-1"});
}

TEST(DiscoveredServer, ReadsWritesAndPrints) {
  DiscoveredServer const server(boost::json::parse(R"({
    "uid":"srv-1","type":"DataServer","addresses":["10.0.0.1","",7],"port":70000,"serverVersion":"24.1",
    "minClientRev":"5","devices":[{"serial":"DEV1","type":"KX4"},"junk",3,{"serial":"DEV2","type":"VTR"}]})")
                                    .as_object());
  EXPECT_TRUE(server.isDataServer());
  EXPECT_FALSE(server.isWebServer());
  EXPECT_EQ(server.port(), 4464);
  EXPECT_EQ(server.apiVersion(), 0u);
  EXPECT_EQ(server.minClientRev(), 5u);
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{"10.0.0.1", "", ""}));
  ASSERT_EQ(server.devices().size(), 2u) << "list elements that are not objects are skipped";

  auto const written = server.toJsonObject();
  auto const text = boost::json::serialize(written);
  EXPECT_TRUE(text.starts_with(
      R"({"uid":"srv-1","type":"DataServer","addresses":["10.0.0.1"],"port":4464,"serverVersion":"24.1",)"))
      << text;
  EXPECT_FALSE(written.contains("apiVersion"));
  EXPECT_EQ(written.at("devices").as_array().size(), 2u);
  EXPECT_EQ(printed(server),
            "UID srv-1, type DataServer, port 4464, API version 0, server version 24.1, min client revision 5, "
            "3 addresses, 2 visible devices [ KX4 DEV1; VTR DEV2 ]");

  DiscoveredServer web("w", "WEBSERVER", {}, 80, 7, "", 0, {});
  EXPECT_TRUE(web.isWebServer());
  EXPECT_EQ(web.toJsonObject().at("apiVersion"), 7);
  web.addAddress("a");
  web.addAddress("a");
  EXPECT_EQ(web.addresses().size(), 2u);
}

}  // namespace
}  // namespace tolva
