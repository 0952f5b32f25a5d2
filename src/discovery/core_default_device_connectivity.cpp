#include "discovery/core_default_device_connectivity.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/alphanum_compare.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"
#include "discovery/multicast_discovery.h"

namespace tolva {

namespace {

using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// Searches from every kind of local address, one hop only: instruments and
// their data servers sit on the local network.
constexpr std::uint64_t lookupMulticastHops = 1;
constexpr std::chrono::milliseconds lookupTimeout{2000};

[[noreturn]] void deviceNotFound(std::string message) {
  BOOST_THROW_EXCEPTION(QXAPIException(std::move(message), QX_ERROR_DEVICE_NOT_FOUND));
}

// The number that a run of decimal digits typed in an address spells, when
// it is at most `limit`; else a failure that names `what` and its range.
std::uint64_t parsedNumber(std::string const& digits, std::uint64_t limit, char const* what) {
  std::uint64_t value = 0;
  for (char const digit : digits) {
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    if (value > limit) {
      deviceNotFound(std::string(what) + " " + digits + " is out of range (0 to " + std::to_string(limit) + ").");
    }
  }
  return value;
}

std::uint16_t parsedPort(std::string const& digits) {
  return static_cast<std::uint16_t>(parsedNumber(digits, std::numeric_limits<std::uint16_t>::max(), "Port"));
}

bool isFamily(Info const& info, DeviceFamily family) {
  return info.has(Info::knownFamily) && info.family == family;
}

DeviceFamily familyOfPrefix(std::string const& prefix) {
  using boost::algorithm::iequals;
  if (iequals(prefix, "jv-")) return DeviceFamily::JV;
  if (iequals(prefix, "tqawg-")) return DeviceFamily::TQAWG;
  if (iequals(prefix, "kx4-")) return DeviceFamily::KX4;
  if (iequals(prefix, "rhv-")) return DeviceFamily::RHV;
  if (iequals(prefix, "bqtr-")) return DeviceFamily::BQTR;
  if (iequals(prefix, "rhvacc-")) return DeviceFamily::RHVACC;
  if (iequals(prefix, "wrn-")) return DeviceFamily::WRN;
  return DeviceFamily::VTR;
}

DeviceFamily familyOfSerial(std::uint32_t number) {
  if (isKx4Serial(number)) return DeviceFamily::KX4;
  if (isVtrSerial(number)) return DeviceFamily::VTR;
  if (isJvSerial(number)) return DeviceFamily::JV;
  if (isTqawgSerial(number)) return DeviceFamily::TQAWG;
  if (isBqtrSerial(number)) return DeviceFamily::BQTR;
  if (isRhvSerial(number)) return DeviceFamily::RHV;
  if (isRhvaccSerial(number)) return DeviceFamily::RHVACC;
  if (isWrnSerial(number)) return DeviceFamily::WRN;
  return DeviceFamily::NONE;
}

// The interface a device would best be reached by; a device that names none
// ranks with `none`, behind every real interface.
DeviceInterface bestInterface(DiscoveredDevice const& device) {
  auto const& interfaces = device.interfaces();
  if (interfaces.empty()) {
    return DeviceInterface::none;
  }
  return *std::min_element(interfaces.begin(), interfaces.end(), comparePriority);
}

int addressRank(std::string const& address) {
  if (address == "127.0.0.1") return 1;
  if (address.empty()) return 200;
  return 255;
}

std::vector<std::string> splitOptions(std::string const& text) {
  auto const first = text.find_first_not_of('\n');
  auto const last = text.find_last_not_of('\n');
  auto const trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  std::vector<std::string> options;
  std::size_t position = 0;
  while (true) {
    auto const next = trimmed.find('\n', position);
    options.push_back(trimmed.substr(position, next - position));
    if (next == std::string::npos) {
      break;
    }
    position = next + 1;
  }
  return options;
}

}  // namespace

CoreDefaultDeviceConnectivity::DeviceRequestInfo::DeviceRequestInfo(DiscoveredDevice const& device,
                                                                     std::vector<DiscoveredServer> const& servers) {
  known = knownFamily | knownHost | knownDiscovery;
  host = device.address();
  deviceType = device.type();
  family = toDeviceFamily(device.type());
  if (family == DeviceFamily::JV) {
    // A JV instrument may be seen through several servers: offer every link
    // any of them reports, best first, one per rank.
    std::set<DeviceInterface, decltype(&comparePriority)> links(&comparePriority);
    for (auto const& server : servers) {
      for (auto const& seen : server.devices()) {
        if (seen.serial() == device.serial()) {
          links.insert(seen.interfaces().begin(), seen.interfaces().end());
        }
      }
    }
    for (auto const link : links) {
      interfaces.push_back(toDiscoveryString(link));
    }
  } else {
    interfaces = toDiscoveryStrings(device.interfaces());
  }
  connected = toDiscoveryString(device.connected());
  available = device.available();
  owner = device.owner();
  status = device.status();
  statusFlags = device.statusFlags();
  options = splitOptions(device.options());
  for (auto const& server : servers) {
    if (!server.uid().empty() && server.uid() == device.connectedServerUid()) {
      serverVersion = server.serverVersion();
      minClientRev = server.minClientRev();
    }
  }
  firmwareRev = device.firmwareRev();
  minServerRev = device.minServRev();
}

CoreDefaultDeviceConnectivity::CoreDefaultDeviceConnectivity()
    : discovery_(std::make_unique<MulticastDiscovery>(interfaceAll, allDevicesDiscoveryPorts, lookupMulticastHops)) {}

CoreDefaultDeviceConnectivity::~CoreDefaultDeviceConnectivity() = default;

CoreDefaultDeviceConnectivity::DeviceRequestInfo CoreDefaultDeviceConnectivity::parseDeviceAddress(
    std::string const& address) {
  static Regex const& ipAndPort =
      neverDestroyed<Regex>(R"(^(?<ip>(?:[0-9]{1,3}\.){3}[0-9]{1,3})(?::(?<port>[0-9]+))?$)", Regex::perl);
  static Regex const& deviceId = neverDestroyed<Regex>(
      R"(^(?<prefix>(kx4-|vtr-|jv-|tqawg-|rhv-|bqtr-|rhvacc-|wrn-))?(?<dev>(dev))(?<serial>([0-9]+)))"
      R"((?<domain>(\.[^:]*))?(?::(?<port>([0-9]+)))?$)",
      Regex::perl | Regex::icase);
  static Regex const& hostAndPort =
      neverDestroyed<Regex>(R"(^(?<host>([^:]+))(?::(?<port>([0-9]+)))?$)", Regex::perl | Regex::icase);

  Info info;
  boost::smatch match;
  if (boost::regex_match(address, match, ipAndPort)) {
    if (!match["port"].matched) {
      deviceNotFound("Plain IP should be provided with explicit port number.");
    }
    info.known = Info::knownHost | Info::knownPort;
    info.host = match["ip"].str();
    info.port = parsedPort(match["port"].str());
    return info;
  }
  if (boost::regex_match(address, match, deviceId)) {
    info.known = Info::knownFamily | Info::knownDeviceNumber;
    info.deviceNumber = static_cast<std::uint32_t>(
        parsedNumber(match["serial"].str(), std::numeric_limits<std::uint32_t>::max(), "Device number"));
    if (match["prefix"].matched) {
      info.family = familyOfPrefix(match["prefix"].str());
    } else {
      info.family = familyOfSerial(info.deviceNumber);
      if (info.family == DeviceFamily::NONE) {
        info.known &= ~std::uint64_t{Info::knownFamily};
      }
    }
    if (match["domain"].matched) {
      if (!match["prefix"].matched) {
        deviceNotFound("Use prefixed device name (e.g. 'jv-devNNN') in hostname context.");
      }
      info.known |= Info::knownHost;
      info.host = match["prefix"].str() + match["dev"].str() + match["serial"].str() + match["domain"].str();
    }
    if (match["port"].matched) {
      info.known |= Info::knownPort;
      info.port = parsedPort(match["port"].str());
    }
    return info;
  }
  if (boost::regex_match(address, match, hostAndPort)) {
    info.known = Info::knownHost;
    info.host = match["host"].str();
    if (match["port"].matched) {
      TOLVA_LOG(debug) << "Port is specified. Will force port.";
      info.known |= Info::knownPort;
      info.port = parsedPort(match["port"].str());
    }
    return info;
  }
  deviceNotFound("No valid device serial string.");
}

bool CoreDefaultDeviceConnectivity::deviceConnectPrioCompare(DiscoveredDevice const& a, DiscoveredDevice const& b) {
  bool const aServed = !a.connectedServerUid().empty();
  bool const bServed = !b.connectedServerUid().empty();
  if (aServed != bServed) {
    return aServed;
  }
  bool const aConnected = a.connected() != DeviceInterface::none;
  bool const bConnected = b.connected() != DeviceInterface::none;
  if (aConnected != bConnected) {
    return !aConnected;
  }
  if (aConnected) {
    return comparePriority(bestInterface(a), bestInterface(b));
  }
  return addressRank(a.address()) < addressRank(b.address());
}

std::string CoreDefaultDeviceConnectivity::getHost(DeviceRequestInfo const& info) {
  if (info.has(Info::knownHost)) {
    return info.host;
  }
  if (isFamily(info, DeviceFamily::JV)) {
    // A JV instrument answers to its own name.
    return "jv-dev" + std::to_string(info.deviceNumber);
  }
  return "127.0.0.1";
}

std::uint16_t CoreDefaultDeviceConnectivity::getPort(DeviceRequestInfo const& info) {
  if (info.has(Info::knownPort)) {
    return info.port;
  }
  return isFamily(info, DeviceFamily::KX4) ? 8005 : 8004;
}

QXAPIVersion_enum CoreDefaultDeviceConnectivity::getAPILevel(DeviceRequestInfo const& info) {
  return isFamily(info, DeviceFamily::KX4) ? QX_API_VERSION_1 : QX_API_VERSION_6;
}

std::vector<std::string> CoreDefaultDeviceConnectivity::getInterfaces(DeviceRequestInfo const& info) {
  if (info.has(Info::knownDiscovery)) {
    return info.interfaces;
  }
  if (!info.has(Info::knownFamily)) {
    return {};
  }
  switch (info.family) {
    case DeviceFamily::KX4:
      return {"USB"};
    case DeviceFamily::JV:
      return {"PCIe"};
    case DeviceFamily::VTR:
    case DeviceFamily::TQAWG:
    case DeviceFamily::RHV:
    case DeviceFamily::BQTR:
    case DeviceFamily::RHVACC:
    case DeviceFamily::WRN:
      return {"USB", "1GbE"};
    case DeviceFamily::NONE:
    case DeviceFamily::SIMDV:
    case DeviceFamily::WOBN:
    case DeviceFamily::UNKNOWN:
      break;
  }
  return {};  // also for a mask of several families or stray bits
}

std::vector<std::string> CoreDefaultDeviceConnectivity::toDiscoveryStrings(
    std::set<DeviceInterface> const& interfaces) {
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (auto const interface : interfaces) {
    names.push_back(toDiscoveryString(interface));
  }
  return names;
}

void CoreDefaultDeviceConnectivity::addPropertyToLookup(std::string const& id, DeviceRequestInfo const& info) {
  CoreDiscoveryProperty property;
  property.deviceid = id;
  property.serveraddress = getHost(info);
  property.serverport = getPort(info);
  property.apilevel = getAPILevel(info);
  property.interfaces = getInterfaces(info);
  if (info.has(Info::knownDiscovery)) {
    property.serverversion = info.serverVersion;
    property.minclientrev = info.minClientRev;
    property.discoverable = true;
    property.devicetype = info.deviceType;
    property.connected = info.connected;
    property.available = info.available;
    property.owner = info.owner;
    property.status = info.status;
    property.statusflags = info.statusFlags;
    property.options = info.options;
    property.firmwarerev = info.firmwareRev;
    property.minserverrev = info.minServerRev;
  }
  lookup_.insert_or_assign(id, std::move(property));
}

std::string CoreDefaultDeviceConnectivity::find(std::string const& address) {
  auto info = parseDeviceAddress(address);
  auto const id = info.has(Info::knownDeviceNumber) ? "DEV" + std::to_string(info.deviceNumber)
                                                    : boost::algorithm::to_upper_copy(info.host);
  if (!info.has(Info::knownHost)) {
    try {
      discovery_->discoverServersForDevice(id, lookupTimeout);
      auto const servers = discovery_->serversFound();
      std::vector<DiscoveredDevice> candidates;
      bool settled = false;
      for (auto const& server : servers) {
        if (!server.isDataServer()) {
          continue;
        }
        for (auto const& device : server.devices()) {
          if (!boost::algorithm::iequals(device.serial(), id)) {
            continue;
          }
          auto const& uid = device.connectedServerUid();
          auto const connectedServer = uid.empty() ? servers.end()
                                                   : std::find_if(servers.begin(), servers.end(),
                                                                  [&](auto const& s) { return s.uid() == uid; });
          // The server the device is connected to settles where it is
          // reached; until one is found, every server that sees it offers
          // its addresses.
          auto const* addresses = &server.addresses();
          if (connectedServer != servers.end()) {
            candidates.clear();
            addresses = &connectedServer->addresses();
            settled = true;
          } else if (settled) {
            continue;
          }
          for (auto const& entry : *addresses) {
            auto& candidate = candidates.emplace_back(device);
            candidate.setAddress(entry);
          }
        }
        if (settled) {
          break;
        }
      }
      if (!candidates.empty()) {
        std::stable_sort(candidates.begin(), candidates.end(), deviceConnectPrioCompare);
        info = DeviceRequestInfo(candidates.front(), servers);
      }
    } catch (std::exception const& e) {
      TOLVA_LOG(warning) << "Discovery failed. Will fall back to access device by name resolution. " << e.what();
    }
  }
  addPropertyToLookup(id, info);
  return id;
}

std::vector<std::string> CoreDefaultDeviceConnectivity::findAll() {
  discovery_->discoverServers(lookupTimeout);
  auto const servers = discovery_->serversFound();
  std::vector<DiscoveredDevice> collected;
  for (auto const& server : servers) {
    if (!server.isDataServer()) {
      continue;
    }
    for (auto const& device : server.devices()) {
      auto known = std::find_if(collected.begin(), collected.end(),
                                [&](auto const& c) { return c.serial() == device.serial(); });
      if (known == collected.end()) {
        known = collected.insert(collected.end(), device);
      }
      auto const& uid = device.connectedServerUid();
      if (uid.empty()) {
        continue;
      }
      auto const connectedServer = std::find_if(servers.begin(), servers.end(), [&](auto const& s) {
        return s.uid() == uid && !s.addresses().empty();
      });
      if (connectedServer != servers.end()) {
        known->setAddress(connectedServer->addresses().front());
      }
    }
  }
  std::vector<std::string> ids;
  ids.reserve(collected.size());
  for (auto const& device : collected) {
    addPropertyToLookup(device.serial(), DeviceRequestInfo(device, servers));
    ids.push_back(device.serial());
  }
  std::sort(ids.begin(), ids.end(), [](auto const& a, auto const& b) { return alphanumCompare(a, b) < 0; });
  return ids;
}

CoreDiscoveryProperty CoreDefaultDeviceConnectivity::get(std::string const& id) const {
  auto const found = lookup_.find(boost::algorithm::to_upper_copy(id));
  if (found == lookup_.end()) {
    deviceNotFound("Device not found.");
  }
  return found->second;
}

}  // namespace tolva
