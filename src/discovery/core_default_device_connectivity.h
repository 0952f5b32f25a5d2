#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/device_family.h"
#include "device/device_interface.h"
#include "discovery/discovery_info.h"
#include "tolva/qx_api_version.h"

namespace tolva {

class MulticastDiscovery;

// How one device is reached, as the lookup records it under the device id.
struct CoreDiscoveryProperty {
  std::uint64_t timestamp = 0;
  std::string deviceid;
  std::string devicetype;
  std::string serveraddress;
  std::uint16_t serverport = 0;
  QXAPIVersion_enum apilevel = QX_API_VERSION_0;
  std::string serverversion;
  std::uint32_t minclientrev = 0;
  bool discoverable = false;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusflags = 0;
  std::vector<std::string> options;
  std::uint32_t firmwarerev = 0;
  std::uint32_t minserverrev = 0;
};

// Tells how an instrument is reached: resolves what a user typed (a device id
// such as "dev3005" or "jv-dev3005.lab", a host name, an IP address with port)
// into a device id, asking the data servers on the local network where the
// address alone does not say, and records the connectivity per id. Records
// are only added or replaced. One thread at a time; a lookup that searches
// blocks for the discovery window.
class CoreDefaultDeviceConnectivity {
 public:
  // What is known of one device while it is resolved.
  struct DeviceRequestInfo {
    enum Known : std::uint64_t {
      knownFamily = 0x1,
      knownDeviceNumber = 0x2,
      knownHost = 0x4,
      knownPort = 0x8,
      knownDiscovery = 0x10,
    };

    DeviceRequestInfo() = default;
    // Fills the request from what discovery reported of `device`.
    DeviceRequestInfo(DiscoveredDevice const& device, std::vector<DiscoveredServer> const& servers);

    bool has(Known field) const { return (known & field) != 0; }

    std::uint64_t known = 0;
    DeviceFamily family = DeviceFamily::NONE;
    std::string deviceType;
    std::uint32_t deviceNumber = 0;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> interfaces;
    std::string connected;
    bool available = false;
    std::string owner;
    std::string status;
    std::uint32_t statusFlags = 0;
    std::vector<std::string> options;
    std::string serverVersion;
    std::uint32_t minClientRev = 0;
    std::uint32_t firmwareRev = 0;
    std::uint32_t minServerRev = 0;
  };

  CoreDefaultDeviceConnectivity();
  ~CoreDefaultDeviceConnectivity();

  CoreDefaultDeviceConnectivity(CoreDefaultDeviceConnectivity const&) = delete;
  CoreDefaultDeviceConnectivity& operator=(CoreDefaultDeviceConnectivity const&) = delete;

  // Every device the data servers report, recorded, in natural order.
  std::vector<std::string> findAll();
  // The device id that `address` denotes, recorded.
  std::string find(std::string const& address);
  // A copy of the record of `id` (any letter case); 0x801B when none exists.
  CoreDiscoveryProperty get(std::string const& id) const;

  // The record as an indented JSON document, every scalar as a string.
  std::string getJson(std::string const& id) const;
  std::int64_t getPropInteger(std::string const& id, std::string const& name) const;
  std::string getPropString(std::string const& id, std::string const& name) const;

  // What the address says by itself; fails with 0x801B for text that names no
  // device, or a port or device number out of its range.
  static DeviceRequestInfo parseDeviceAddress(std::string const& address);
  // True when candidate `a` is the better way to reach a device than `b`.
  static bool deviceConnectPrioCompare(DiscoveredDevice const& a, DiscoveredDevice const& b);
  // The connectivity that the request implies where discovery said nothing.
  static std::string getHost(DeviceRequestInfo const& info);
  static std::uint16_t getPort(DeviceRequestInfo const& info);
  static QXAPIVersion_enum getAPILevel(DeviceRequestInfo const& info);
  static std::vector<std::string> getInterfaces(DeviceRequestInfo const& info);
  static std::vector<std::string> toDiscoveryStrings(std::set<DeviceInterface> const& interfaces);

 private:
  void addPropertyToLookup(std::string const& id, DeviceRequestInfo const& info);

  std::map<std::string, CoreDiscoveryProperty> lookup_;
  std::unique_ptr<MulticastDiscovery> discovery_;
};

}  // namespace tolva
