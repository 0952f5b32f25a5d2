#include "discovery/core_default_device_connectivity.h"

#include <optional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// The failure's result code and text, or nothing when the call succeeds.
template <class F>
std::optional<std::pair<QXResult_enum, std::string>> failure(F&& call) {
  try {
    call();
  } catch (Exception const& e) {
    return std::pair{special::toApiCode(e), std::string(e.what())};
  }
  return std::nullopt;
}

DiscoveredDevice device(char const* json) { return DiscoveredDevice(boost::json::parse(json).as_object()); }
DiscoveredServer server(char const* json) { return DiscoveredServer(boost::json::parse(json).as_object()); }

TEST(DeviceAddress, ParsedFormsAndWhatTheyTell) {
  struct Case {
    char const* address;
    std::uint64_t known;
    DeviceFamily family;
    std::uint32_t number;
    char const* host;
    std::uint16_t port;
  };
  Case const cases[] = {
      {"dev2005", 0x3, DeviceFamily::VTR, 2005, "", 0},
      {"DeV02005", 0x3, DeviceFamily::VTR, 2005, "", 0},
      {"dev18005", 0x3, DeviceFamily::KX4, 18005, "", 0},
      {"dev14000", 0x2, DeviceFamily::NONE, 14000, "", 0},
      {"VTR-dev3005", 0x3, DeviceFamily::VTR, 3005, "", 0},
      {"tqawg-dev2005", 0x3, DeviceFamily::TQAWG, 2005, "", 0},
      {"rhvacc-dev1:9000", 0xB, DeviceFamily::RHVACC, 1, "", 9000},
      {"JV-Dev3005.Lab.example:8010", 0xF, DeviceFamily::JV, 3005, "JV-Dev3005.Lab.example", 8010},
      {"10.0.0.1:8004", 0xC, DeviceFamily::NONE, 0, "10.0.0.1", 8004},
      {"999.1.2.3:1", 0xC, DeviceFamily::NONE, 0, "999.1.2.3", 1},
      {"myhost", 0x4, DeviceFamily::NONE, 0, "myhost", 0},
      {"my.host:65535", 0xC, DeviceFamily::NONE, 0, "my.host", 65535},
      {"my.host:000000000000000000080", 0xC, DeviceFamily::NONE, 0, "my.host", 80},
      {"dev0000000000004294967295", 0x2, DeviceFamily::NONE, 4294967295u, "", 0},
      {"1.2.3:80", 0xC, DeviceFamily::NONE, 0, "1.2.3", 80},
  };
  for (auto const& c : cases) {
    auto const info = CoreDefaultDeviceConnectivity::parseDeviceAddress(c.address);
    EXPECT_EQ(info.known, c.known) << c.address;
    EXPECT_EQ(info.family, c.family) << c.address;
    EXPECT_EQ(info.deviceNumber, c.number) << c.address;
    EXPECT_EQ(info.host, c.host) << c.address;
    EXPECT_EQ(info.port, c.port) << c.address;
  }
}

TEST(DeviceAddress, RejectedForms) {
  struct Case {
    char const* address;
    char const* message;
  };
  Case const cases[] = {
      {"1.2.3.4", "Plain IP should be provided with explicit port number."},
      {"dev3005.lab", "Use prefixed device name (e.g. 'jv-devNNN') in hostname context."},
      {":8004", "No valid device serial string."},
      {"", "No valid device serial string."},
      {"host:port", "No valid device serial string."},
      {"10.0.0.1:65536", "Port 65536 is out of range (0 to 65535)."},
      {"dev1:70000", "Port 70000 is out of range (0 to 65535)."},
      {"host:99999", "Port 99999 is out of range (0 to 65535)."},
      {"host:000000000000000000000000099999", "Port 000000000000000000000000099999 is out of range (0 to 65535)."},
      {"host:184467440737095516160", "Port 184467440737095516160 is out of range (0 to 65535)."},
      {"dev99999999999", "Device number 99999999999 is out of range (0 to 4294967295)."},
      {"jv-dev4294967296.lab", "Device number 4294967296 is out of range (0 to 4294967295)."},
  };
  for (auto const& c : cases) {
    auto const failed = failure([&] { CoreDefaultDeviceConnectivity::parseDeviceAddress(c.address); });
    ASSERT_TRUE(failed) << c.address;
    EXPECT_EQ(failed->first, QX_ERROR_DEVICE_NOT_FOUND) << c.address;
    EXPECT_EQ(failed->second, c.message) << c.address;
  }
}

TEST(DeviceAddress, DefaultConnectivityByFamily) {
  struct Case {
    char const* address;
    char const* host;
    std::uint16_t port;
    QXAPIVersion_enum level;
    std::vector<std::string> interfaces;
  };
  Case const cases[] = {
      {"dev3005", "jv-dev3005", 8004, QX_API_VERSION_6, {"PCIe"}},
      {"dev18005", "127.0.0.1", 8005, QX_API_VERSION_1, {"USB"}},
      {"dev2005", "127.0.0.1", 8004, QX_API_VERSION_6, {"USB", "1GbE"}},
      {"dev14000", "127.0.0.1", 8004, QX_API_VERSION_6, {}},
      {"kx4-dev2005:9000", "127.0.0.1", 9000, QX_API_VERSION_1, {"USB"}},
      {"jv-dev3005.lab", "jv-dev3005.lab", 8004, QX_API_VERSION_6, {"PCIe"}},
      {"somehost", "somehost", 8004, QX_API_VERSION_6, {}},
  };
  for (auto const& c : cases) {
    auto const info = CoreDefaultDeviceConnectivity::parseDeviceAddress(c.address);
    EXPECT_EQ(CoreDefaultDeviceConnectivity::getHost(info), c.host) << c.address;
    EXPECT_EQ(CoreDefaultDeviceConnectivity::getPort(info), c.port) << c.address;
    EXPECT_EQ(CoreDefaultDeviceConnectivity::getAPILevel(info), c.level) << c.address;
    EXPECT_EQ(CoreDefaultDeviceConnectivity::getInterfaces(info), c.interfaces) << c.address;
  }
}

TEST(DeviceRequestInfo, FilledFromDiscovery) {
  auto const seen = device(R"({"serial":"DEV3005","type":"JVLI","address":"10.0.0.9","interfaces":["PCIe"],
      "connected":"USB","connectedServerUid":"s2","available":1,"owner":"bob","status":"busy","statusFlags":4,
      "options":"\nMF\n\nPID\n","firmwareRev":7,"minServRev":8})");
  std::vector<DiscoveredServer> const servers{
      server(R"({"uid":"s1","serverVersion":"1.0","minClientRev":1,
                 "devices":[{"serial":"DEV3005","interfaces":["1GbE","EoUSB"]},{"serial":"dev3005","interfaces":["PCIe"]}]})"),
      server(R"({"uid":"s2","serverVersion":"2.0","minClientRev":2,"devices":[{"serial":"DEV3005","interfaces":["USB"]}]})"),
      server(R"({"uid":"s2","serverVersion":"2.1","minClientRev":3})"),
  };
  Info const info(seen, servers);
  EXPECT_EQ(info.known, 0x15u) << "no port and no device number";
  EXPECT_EQ(info.family, DeviceFamily::JV);
  EXPECT_EQ(info.deviceType, "JVLI");
  EXPECT_EQ(info.host, "10.0.0.9");
  // The links every server sees, best first, one per rank; the record's own
  // set does not count for a JV instrument.
  EXPECT_EQ(info.interfaces, (std::vector<std::string>{"USB", "USB", "1GbE"}));
  EXPECT_EQ(info.connected, "USB");
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.owner, "bob");
  EXPECT_EQ(info.statusFlags, 4u);
  EXPECT_EQ(info.options, (std::vector<std::string>{"MF", "", "PID"}));
  EXPECT_EQ(info.serverVersion, "2.1") << "the last server of that uid wins";
  EXPECT_EQ(info.minClientRev, 3u);
  EXPECT_EQ(info.firmwareRev, 7u);
  EXPECT_EQ(info.minServerRev, 8u);

  Info const other(device(R"({"serial":"DEV2005","type":"VTRLI","interfaces":["EoUSB","USB"],"options":""})"), servers);
  EXPECT_EQ(other.family, DeviceFamily::VTR);
  EXPECT_EQ(other.interfaces, (std::vector<std::string>{"USB", "USB"})) << "set order, names not merged";
  EXPECT_EQ(other.options, std::vector<std::string>{""});
  EXPECT_EQ(other.connected, "");
  EXPECT_EQ(other.serverVersion, "");
}

TEST(DeviceRequestInfo, CandidatePriority) {
  struct Case {
    char const* a;
    char const* b;
    bool aFirst;
    bool bFirst;
  };
  Case const cases[] = {
      // A device that names its server beats one that does not.
      {R"({"connectedServerUid":"s","connected":"USB"})", R"({"address":"127.0.0.1"})", true, false},
      // Then the free device beats the connected one.
      {R"({"address":"x"})", R"({"connected":"PCIe","interfaces":["PCIe"]})", true, false},
      // Both connected: the best link decides.
      {R"({"connected":"USB","interfaces":["1GbE","PCIe"]})", R"({"connected":"USB","interfaces":["EoUSB"]})", true,
       false},
      {R"({"connected":"USB","interfaces":["USB"]})", R"({"connected":"1GbE","interfaces":["USB","1GbE"]})", false,
       false},
      // A connected device without links ranks behind any real link.
      {R"({"connected":"USB","interfaces":[]})", R"({"connected":"USB","interfaces":["1GbE"]})", false, true},
      {R"({"connected":"USB","interfaces":[]})", R"({"connected":"USB","interfaces":["bogus"]})", false, false},
      // Neither connected: the local address, then an empty one, then any other.
      {R"({"address":"127.0.0.1"})", R"({"address":"10.0.0.1"})", true, false},
      {R"({"address":"10.0.0.1"})", R"({"address":""})", false, true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(CoreDefaultDeviceConnectivity::deviceConnectPrioCompare(device(c.a), device(c.b)), c.aFirst)
        << c.a << " vs " << c.b;
    EXPECT_EQ(CoreDefaultDeviceConnectivity::deviceConnectPrioCompare(device(c.b), device(c.a)), c.bFirst)
        << c.b << " vs " << c.a;
  }
}

// Addresses that carry a host resolve without any network traffic.
TEST(DeviceLookup, AddressesWithAHostAreRecordedWithoutSearching) {
  testing::LogCapture log;
  CoreDefaultDeviceConnectivity lookup;
  EXPECT_EQ(lookup.find("jv-dev03005.lab"), "DEV3005");
  EXPECT_EQ(lookup.find("10.0.0.1:8010"), "10.0.0.1");
  EXPECT_EQ(lookup.find("myHost:9000"), "MYHOST");
  EXPECT_EQ(lookup.find("vtr-dev2005.lab:8123"), "DEV2005");
  auto const messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Port is specified. Will force port."), 1);

  auto const jv = lookup.get("dev3005");
  EXPECT_EQ(jv.deviceid, "DEV3005");
  EXPECT_EQ(jv.serveraddress, "jv-dev03005.lab");
  EXPECT_EQ(jv.serverport, 8004);
  EXPECT_EQ(jv.apilevel, QX_API_VERSION_6);
  EXPECT_EQ(jv.interfaces, std::vector<std::string>{"PCIe"});
  EXPECT_FALSE(jv.discoverable);
  EXPECT_EQ(lookup.get("myhost").serveraddress, "myHost");
  EXPECT_EQ(lookup.get("myhost").serverport, 9000);

  auto const missing = failure([&] { lookup.get("DEV9"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, QX_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(missing->second, "Device not found.");
  EXPECT_TRUE(failure([&] { lookup.find("1.2.3.4"); }));
  EXPECT_TRUE(failure([&] { lookup.find("10.0.0.1:70000"); }));
  EXPECT_EQ(lookup.get("10.0.0.1").serverport, 8010) << "a failed find changes nothing";
}

TEST(DeviceLookup, PropertyQueries) {
  CoreDefaultDeviceConnectivity lookup;
  lookup.find("vtr-dev2005.lab");
  lookup.find("10.0.0.1:8004");

  EXPECT_EQ(lookup.getPropInteger("dev2005", "serverport"), 8004);
  EXPECT_EQ(lookup.getPropInteger("dev2005", "apilevel"), 6);
  EXPECT_EQ(lookup.getPropInteger("dev2005", "discoverable"), 0);
  EXPECT_EQ(lookup.getPropInteger("dev2005", "timestamp"), 0);
  EXPECT_EQ(lookup.getPropString("dev2005", "interfaces"), "USB\n1GbE");
  EXPECT_EQ(lookup.getPropString("10.0.0.1", "interfaces"), "");
  EXPECT_EQ(lookup.getPropString("dev2005", "serveraddress"), "vtr-dev2005.lab");

  struct Case {
    std::function<void()> call;
    QXResult_enum code;
    char const* message;
  };
  Case const cases[] = {
      {[&] { lookup.getPropInteger("dev2005", "ServerPort"); }, QX_ERROR_COMMAND,
       "Property 'ServerPort' of type Integer not found."},
      {[&] { lookup.getPropString("dev2005", "serverport"); }, QX_ERROR_COMMAND,
       "Property 'serverport' of type String not found."},
      {[&] { lookup.getPropInteger("dev2005", "deviceid"); }, QX_ERROR_COMMAND,
       "Property 'deviceid' of type Integer not found."},
      {[&] { lookup.getPropString("DEV9", "nonsense"); }, QX_ERROR_DEVICE_NOT_FOUND, "Device not found."},
      {[&] { lookup.getJson("DEV9"); }, QX_ERROR_DEVICE_NOT_FOUND, "Device not found."},
  };
  for (auto const& c : cases) {
    auto const failed = failure(c.call);
    ASSERT_TRUE(failed) << c.message;
    EXPECT_EQ(failed->first, c.code);
    EXPECT_EQ(failed->second, c.message);
  }

  EXPECT_EQ(lookup.getJson("10.0.0.1"), R"({
    "timestamp": "0",
    "deviceid": "10.0.0.1",
    "devicetype": "",
    "serveraddress": "10.0.0.1",
    "serverport": "8004",
    "apilevel": "6",
    "serverversion": "",
    "minclientrev": "0",
    "discoverable": "false",
    "interfaces": "",
    "connected": "",
    "available": "false",
    "owner": "",
    "status": "",
    "statusflags": "0",
    "options": "",
    "firmwarerev": "0",
    "minserverrev": "0"
}
)");
  auto const vtr = lookup.getJson("DEV2005");
  EXPECT_NE(vtr.find(R"("interfaces": [
        "USB",
        "1GbE"
    ],)"),
            std::string::npos)
      << vtr;
}

}  // namespace
}  // namespace tolva
