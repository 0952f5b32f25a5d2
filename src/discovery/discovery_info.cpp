#include "discovery/discovery_info.h"

#include <ostream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/array.hpp>

#include "base/logging/log_record.h"
#include "device/device_serial.h"
#include "device/device_type.h"
#include "discovery/json_util.h"

namespace tolva {

namespace {

std::string trimLineFeeds(std::string const& text) {
  auto const first = text.find_first_not_of('\n');
  if (first == std::string::npos) {
    return {};
  }
  auto const last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

boost::json::array nonEmptyStrings(std::vector<std::string> const& texts) {
  boost::json::array result;
  for (auto const& text : texts) {
    if (!text.empty()) {
      result.emplace_back(text);
    }
  }
  return result;
}

}  // namespace

DiscoveredDevice::DiscoveredDevice(DeviceSerial const& serial, DeviceType const& type, DeviceInterface interface,
                                   DeviceInterface connected, bool available, std::string owner, std::string status,
                                   std::uint32_t statusFlags, std::string const& options, std::uint32_t firmwareRev,
                                   std::uint32_t minServRev, std::uint32_t qxComVersion, std::uint64_t lastRefresh)
    : serial_(serial.toString()),
      type_(type.toString()),
      connected_(connected),
      available_(available),
      owner_(std::move(owner)),
      status_(std::move(status)),
      statusFlags_(statusFlags),
      options_(trimLineFeeds(options)),
      firmwareRev_(firmwareRev),
      minServRev_(minServRev),
      qxComVersion_(qxComVersion),
      lastRefresh_(lastRefresh) {
  addInterface(interface);
}

DiscoveredDevice::DiscoveredDevice(boost::json::object const& object)
    : serial_(getStringFromJson(object, "serial")),
      type_(getStringFromJson(object, "type")),
      address_(getStringFromJson(object, "address")) {
  for (auto const& name : getVectorFromJson<std::string>(object, "interfaces", {})) {
    addInterface(DeviceInterface::fromString(name));
  }
  connected_ = DeviceInterface::fromString(getStringFromJson(object, "connected"));
  connectedServerUid_ = getStringFromJson(object, "connectedServerUid");
  available_ = getValueFromJson<bool>(object, "available", false);
  owner_ = getStringFromJson(object, "owner");
  if (boost::algorithm::iequals(owner_, "none")) {
    owner_.clear();
  }
  status_ = getStringFromJson(object, "status");
  if (status_ == "free") {
    status_ = "Available";
  }
  statusFlags_ = getValueFromJson<std::uint32_t>(object, "statusFlags", 0);
  options_ = getStringFromJson(object, "options");
  firmwareRev_ = getValueFromJson<std::uint32_t>(object, "firmwareRev", 0);
  minServRev_ = getValueFromJson<std::uint32_t>(object, "minServRev", defaultMinServerVersion);
  if (minServRev_ == 0) {
    minServRev_ = defaultMinServerVersion;
  }
  qxComVersion_ = getValueFromJson<std::uint32_t>(object, "qxComVersion", 0);
  lastRefresh_ = getValueFromJson<std::uint64_t>(object, "lastRefresh", 0);
}

void DiscoveredDevice::addInterface(DeviceInterface interface) {
  if (interface != DeviceInterface::none) {
    interfaces_.insert(interface);
  }
}

void DiscoveredDevice::setInterfaces(std::set<DeviceInterface> const& interfaces) {
  for (auto const interface : interfaces) {
    addInterface(interface);
  }
}

void DiscoveredDevice::setConnectedServerUid(std::string uid) {
  if (!connectedServerUid_.empty() && uid.empty()) {
    TOLVA_LOG(debug) << "Resetting connected server UID for " << serial_ << ", was previously "
                     << connectedServerUid_;
  }
  connectedServerUid_ = std::move(uid);
}

boost::json::object DiscoveredDevice::toJsonObject() const {
  boost::json::object object;
  object["serial"] = serial_;
  object["type"] = type_;
  object["address"] = address_;
  boost::json::array interfaces;
  for (auto const interface : interfaces_) {
    interfaces.emplace_back(interface.toInternalString());
  }
  object["interfaces"] = std::move(interfaces);
  object["connected"] = connected_.toInternalString();
  if (connected_ != DeviceInterface::none) {
    object["connectedServerUid"] = connectedServerUid_;
  }
  object["available"] = available_ ? 1 : 0;
  object["owner"] = owner_;
  object["status"] = status_;
  object["statusFlags"] = statusFlags_;
  object["options"] = options_;
  object["firmwareRev"] = firmwareRev_;
  object["minServRev"] = minServRev_;
  object["qxComVersion"] = qxComVersion_;
  object["lastRefresh"] = lastRefresh_;
  return object;
}

void DiscoveredDevice::print(std::ostream& out) const {
  out << type_ << ' ' << serial_ << " (" << address_ << ',' << connected_ << " [";
  for (auto const interface : interfaces_) {
    out << ' ' << interface;
  }
  out << "]," << available_ << ',' << owner_ << ',' << status_ << ')';
}

DiscoveredServer::DiscoveredServer(std::string uid, std::string type, std::vector<std::string> addresses,
                                   std::uint16_t port, std::uint32_t apiVersion, std::string serverVersion,
                                   std::uint32_t minClientRev, std::vector<DiscoveredDevice> devices)
    : uid_(std::move(uid)),
      type_(std::move(type)),
      addresses_(std::move(addresses)),
      port_(port),
      apiVersion_(apiVersion),
      serverVersion_(std::move(serverVersion)),
      minClientRev_(minClientRev),
      devices_(std::move(devices)) {}

DiscoveredServer::DiscoveredServer(boost::json::object const& object)
    : uid_(getStringFromJson(object, "uid")),
      type_(getStringFromJson(object, "type")),
      addresses_(getVectorFromJson<std::string>(object, "addresses", {})),
      port_(getValueFromJson<std::uint16_t>(object, "port", 0)),
      apiVersion_(getValueFromJson<std::uint32_t>(object, "apiVersion", 0)),
      serverVersion_(getStringFromJson(object, "serverVersion")),
      minClientRev_(getValueFromJson<std::uint32_t>(object, "minClientRev", 0)) {
  if (auto const* devices = object.if_contains("devices"); devices != nullptr && devices->is_array()) {
    for (auto const& element : devices->get_array()) {
      // Only objects describe devices; anything else in the list is noise.
      if (auto const* device = element.if_object()) {
        devices_.emplace_back(*device);
      }
    }
  }
}

bool DiscoveredServer::isDataServer() const { return boost::algorithm::iequals(type_, "dataserver"); }

bool DiscoveredServer::isWebServer() const { return boost::algorithm::iequals(type_, "webserver"); }

boost::json::object DiscoveredServer::toJsonObject() const {
  boost::json::object object;
  object["uid"] = uid_;
  object["type"] = type_;
  object["addresses"] = nonEmptyStrings(addresses_);
  object["port"] = port_;
  if (apiVersion_ != 0) {
    object["apiVersion"] = apiVersion_;
  }
  object["serverVersion"] = serverVersion_;
  object["minClientRev"] = minClientRev_;
  boost::json::array devices;
  for (auto const& device : devices_) {
    devices.emplace_back(device.toJsonObject());
  }
  object["devices"] = std::move(devices);
  return object;
}

void DiscoveredServer::print(std::ostream& out) const {
  out << "UID " << uid_ << ", type " << type_ << ", port " << port_ << ", API version " << apiVersion_
      << ", server version " << serverVersion_ << ", min client revision " << minClientRev_ << ", "
      << addresses_.size() << " addresses" << ", " << devices_.size() << " visible devices [";
  bool first = true;
  for (auto const& device : devices_) {
    if (!first) {
      out << ';';
    }
    first = false;
    out << ' ' << device.type() << ' ' << device.serial();
  }
  out << " ]";
}

std::string toDiscoveryString(DeviceInterface interface) { return interface.toUserFacingString(); }

std::ostream& operator<<(std::ostream& out, DiscoveredDevice const& device) {
  device.print(out);
  return out;
}

std::ostream& operator<<(std::ostream& out, DiscoveredServer const& server) {
  server.print(out);
  return out;
}

}  // namespace tolva
