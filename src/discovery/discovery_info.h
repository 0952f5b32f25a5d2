#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "device/device_interface.h"

namespace tolva {

class DeviceSerial;
class DeviceType;

// One instrument as an answer describes it. Plain value; identity is the
// serial alone (two records of one device seen at two addresses are equal).
class DiscoveredDevice {
 public:
  // What an answer that names no minimum server revision means: any server.
  static constexpr std::uint32_t defaultMinServerVersion = 0xFFFFFFFFu;

  DiscoveredDevice() = default;
  DiscoveredDevice(DeviceSerial const& serial, DeviceType const& type, DeviceInterface interface,
                   DeviceInterface connected, bool available, std::string owner, std::string status,
                   std::uint32_t statusFlags, std::string const& options, std::uint32_t firmwareRev,
                   std::uint32_t minServRev, std::uint32_t qxComVersion, std::uint64_t lastRefresh);
  // Reads every key tolerantly: a missing or unusable value gives its default.
  explicit DiscoveredDevice(boost::json::object const& object);

  std::string const& serial() const { return serial_; }
  std::string const& type() const { return type_; }
  std::string const& address() const { return address_; }
  std::set<DeviceInterface> const& interfaces() const { return interfaces_; }
  DeviceInterface connected() const { return connected_; }
  std::string const& connectedServerUid() const { return connectedServerUid_; }
  bool available() const { return available_; }
  std::string const& owner() const { return owner_; }
  std::string const& status() const { return status_; }
  std::uint32_t statusFlags() const { return statusFlags_; }
  std::string const& options() const { return options_; }
  std::uint32_t firmwareRev() const { return firmwareRev_; }
  std::uint32_t minServRev() const { return minServRev_; }
  std::uint32_t qxComVersion() const { return qxComVersion_; }
  std::uint64_t lastRefresh() const { return lastRefresh_; }

  // `none` never enters the set.
  void addInterface(DeviceInterface interface);
  void setInterfaces(std::set<DeviceInterface> const& interfaces);
  void setAddress(std::string address) { address_ = std::move(address); }
  void setConnected(DeviceInterface connected) { connected_ = connected; }
  void setConnectedServerUid(std::string uid);
  void setAvailable(bool available) { available_ = available; }
  void setOwner(std::string owner) { owner_ = std::move(owner); }
  void setStatus(std::string status) { status_ = std::move(status); }
  void setStatusFlags(std::uint32_t flags) { statusFlags_ = flags; }
  void setOptions(std::string options) { options_ = std::move(options); }
  void setLastRefresh(std::uint64_t value) { lastRefresh_ = value; }

  boost::json::object toJsonObject() const;
  void print(std::ostream& out) const;

  friend bool operator<(DiscoveredDevice const& a, DiscoveredDevice const& b) { return a.serial_ < b.serial_; }
  friend bool operator==(DiscoveredDevice const& a, DiscoveredDevice const& b) { return a.serial_ == b.serial_; }

 private:
  std::string serial_;
  std::string type_;
  std::string address_;
  std::set<DeviceInterface> interfaces_;
  DeviceInterface connected_ = DeviceInterface::none;
  std::string connectedServerUid_;
  bool available_ = false;
  std::string owner_;
  std::string status_;
  std::uint32_t statusFlags_ = 0;
  std::string options_;
  std::uint32_t firmwareRev_ = 0;
  std::uint32_t minServRev_ = defaultMinServerVersion;
  std::uint32_t qxComVersion_ = 0;
  std::uint64_t lastRefresh_ = 0;
};

// One data server or web server as an answer describes it, with the devices it
// sees.
class DiscoveredServer {
 public:
  DiscoveredServer() = default;
  DiscoveredServer(std::string uid, std::string type, std::vector<std::string> addresses, std::uint16_t port,
                   std::uint32_t apiVersion, std::string serverVersion, std::uint32_t minClientRev,
                   std::vector<DiscoveredDevice> devices);
  explicit DiscoveredServer(boost::json::object const& object);

  std::string const& uid() const { return uid_; }
  std::string const& type() const { return type_; }
  std::vector<std::string> const& addresses() const { return addresses_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t apiVersion() const { return apiVersion_; }
  std::string const& serverVersion() const { return serverVersion_; }
  std::uint32_t minClientRev() const { return minClientRev_; }
  std::vector<DiscoveredDevice> const& devices() const { return devices_; }

  bool isDataServer() const;
  bool isWebServer() const;

  void setAddresses(std::vector<std::string> addresses) { addresses_ = std::move(addresses); }
  void clearAddresses() { addresses_.clear(); }
  void addAddress(std::string address) { addresses_.push_back(std::move(address)); }
  void setDevices(std::vector<DiscoveredDevice> devices) { devices_ = std::move(devices); }

  boost::json::object toJsonObject() const;
  void print(std::ostream& out) const;

 private:
  std::string uid_;
  std::string type_;
  std::vector<std::string> addresses_;
  std::uint16_t port_ = 0;
  std::uint32_t apiVersion_ = 0;
  std::string serverVersion_;
  std::uint32_t minClientRev_ = 0;
  std::vector<DiscoveredDevice> devices_;
};

// The name users read for an interface ("" for none).
std::string toDiscoveryString(DeviceInterface interface);

std::ostream& operator<<(std::ostream& out, DiscoveredDevice const& device);
std::ostream& operator<<(std::ostream& out, DiscoveredServer const& server);

}  // namespace tolva
