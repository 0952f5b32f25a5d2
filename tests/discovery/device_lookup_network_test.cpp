// Lookups that search with the fixed discovery ports from every local
// interface. Each runs alone in a private network namespace where the
// loopback interface is the only one and the test's responder the only peer.

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "discovery/core_default_device_connectivity.h"
#include "discovery/discovery_messages.h"
#include "private_network.h"
#include "udp_responder.h"

namespace tolva {
namespace {

using testing::UdpResponder;

TEST(DeviceLookupNetwork, NothingAnswers) {
  TOLVA_IN_PRIVATE_NETWORK();
  CoreDefaultDeviceConnectivity lookup;
  EXPECT_TRUE(lookup.findAll().empty());
  EXPECT_EQ(lookup.find("dev3005"), "DEV3005");
  auto const record = lookup.get("DEV3005");
  EXPECT_EQ(record.serveraddress, "jv-dev3005");
  EXPECT_EQ(record.serverport, 8004);
  EXPECT_EQ(record.apilevel, QX_API_VERSION_6);
  EXPECT_EQ(record.interfaces, std::vector<std::string>{"PCIe"});
  EXPECT_FALSE(record.discoverable);
}

TEST(DeviceLookupNetwork, TwoDataServers) {
  TOLVA_IN_PRIVATE_NETWORK();
  // Two servers answer through one responder: "east" names its own address,
  // "west" is reached where its answer came from, and answers first, so it
  // is listed last. Both see DEV10 and DEV2; DEV2 is connected to east. A web
  // server's devices never count.
  UdpResponder responder(
      {
          R"({"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[
              {"uid":"web","type":"webserver","devices":[{"serial":"DEV77"}]}]})",
          R"({"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[
              {"uid":"west","type":"DataServer","devices":[
                {"serial":"DEV2","type":"JVLI","interfaces":["1GbE"]},
                {"serial":"DEV10","type":"VTRLI","interfaces":["1GbE"]}]}]})",
          R"({"request":"qx-discovery-answer","version":"3","id":"$ID","origin":"10.0.0.2","servers":[
              {"uid":"east","type":"dataserver","port":8004,"serverVersion":"24.10","minClientRev":5,"devices":[
                {"serial":"DEV10","type":"VTRLI","address":"10.0.0.3","interfaces":["USB"],"options":""},
                {"serial":"DEV2","type":"JVLI","interfaces":["PCIe"],"connected":"PCIe",
                 "connectedServerUid":"east","owner":"ann","status":"free","options":"MF\nPID"}]}]})",
      },
      allDevicesDiscoveryPorts.front());
  CoreDefaultDeviceConnectivity lookup;
  EXPECT_EQ(lookup.findAll(), (std::vector<std::string>{"DEV2", "DEV10"}));

  // Each once, as east lists it; DEV2 at the address of its server.
  auto const dev2 = lookup.get("dev2");
  EXPECT_TRUE(dev2.discoverable);
  EXPECT_EQ(dev2.serveraddress, "10.0.0.2");
  EXPECT_EQ(dev2.interfaces, (std::vector<std::string>{"PCIe", "1GbE"}));
  EXPECT_EQ(dev2.connected, "PCIe");
  EXPECT_EQ(dev2.status, "Available");
  EXPECT_EQ(dev2.owner, "ann");
  EXPECT_EQ(dev2.serverversion, "24.10");
  EXPECT_EQ(dev2.minclientrev, 5u);
  EXPECT_EQ(dev2.options, (std::vector<std::string>{"MF", "PID"}));
  EXPECT_EQ(dev2.devicetype, "JVLI");
  auto const dev10 = lookup.get("DEV10");
  EXPECT_EQ(dev10.serveraddress, "10.0.0.3");
  EXPECT_EQ(dev10.interfaces, std::vector<std::string>{"USB"});

  auto const json = lookup.getJson("DEV10");
  EXPECT_NE(json.find(R"("options": [
        ""
    ],)"),
            std::string::npos)
      << json;
  EXPECT_EQ(lookup.getPropString("DEV10", "options"), "");
  EXPECT_EQ(lookup.getPropInteger("DEV10", "discoverable"), 1);
  try {
    lookup.get("DEV77");
    ADD_FAILURE() << "DEV77 found";
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Device not found.");
    EXPECT_EQ(special::toApiCode(e), QX_ERROR_DEVICE_NOT_FOUND);
  }

  // The connected server settles where DEV2 is reached.
  EXPECT_EQ(lookup.find("dev2:9999"), "DEV2");
  auto const found = lookup.get("DEV2");
  EXPECT_EQ(found.serveraddress, "10.0.0.2");
  EXPECT_EQ(found.serverport, 8004) << "a found device drops the typed port";
  EXPECT_EQ(found.connected, "PCIe");
  EXPECT_EQ(found.serverversion, "24.10");

  // DEV10 is free: of east's address and west's local one, the local wins
  // although east is listed first.
  EXPECT_EQ(lookup.find("DEV10"), "DEV10");
  EXPECT_EQ(lookup.get("DEV10").serveraddress, "127.0.0.1");
  EXPECT_EQ(lookup.get("DEV10").interfaces, std::vector<std::string>{"1GbE"});
}

}  // namespace
}  // namespace tolva
