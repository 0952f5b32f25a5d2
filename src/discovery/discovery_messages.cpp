#include "discovery/discovery_messages.h"

#include <cerrno>
#include <cstdlib>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/platform.h"
#include "discovery/json_util.h"

namespace tolva {

std::vector<std::uint16_t> const& allDevicesDiscoveryPorts =
    neverDestroyed<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{8019, 8017, 8018});
std::vector<std::uint16_t> const& jvDevicesDiscoveryPorts =
    neverDestroyed<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{8017, 8018});

namespace {

char const* messageTypeName(DiscoveryMessageType type) {
  switch (type) {
    case DiscoveryMessageType::request:
      return "qx-discovery-request";
    case DiscoveryMessageType::answer:
      return "qx-discovery-answer";
    case DiscoveryMessageType::identify:
      return "qx-discovery-identify";
    case DiscoveryMessageType::none:
      break;
  }
  return "";
}

DiscoveryMessageType readMessageType(boost::json::object const& object) {
  auto const text = getStringFromJson(object, "request");
  for (auto const type :
       {DiscoveryMessageType::request, DiscoveryMessageType::answer, DiscoveryMessageType::identify}) {
    if (text == messageTypeName(type)) {
      return type;
    }
  }
  return DiscoveryMessageType::none;
}

// Versions travel as decimal text. The text is read as strtoull reads it
// (leading blanks skipped, stopping at the first non-digit) and cut to 32
// bits; no number, or one beyond 64 bits, is 0. A JSON number is no version.
std::uint32_t readVersion(boost::json::object const& object, char const* key) {
  auto const text = getStringFromJson(object, key, "0");
  errno = 0;
  char* end = nullptr;
  auto const value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) {
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

DiscoveryType readType(boost::json::object const& object) {
  std::uint32_t type = 0;
  if (object.contains("devices") && runningOnJvDevice()) {
    type |= static_cast<std::uint32_t>(DiscoveryType::devices);
  }
  if (object.contains("servers")) {
    type |= static_cast<std::uint32_t>(DiscoveryType::servers);
  }
  return static_cast<DiscoveryType>(type);
}

boost::json::array nonEmptyNames(std::vector<std::string> const& names) {
  boost::json::array result;
  for (auto const& name : names) {
    if (!name.empty()) {
      result.emplace_back(name);
    }
  }
  return result;
}

}  // namespace

DiscoveryHeader::DiscoveryHeader(DiscoveryMessageType messageType, std::uint32_t version, std::string id)
    : messageType_(messageType), version_(version), id_(std::move(id)) {}

DiscoveryHeader::DiscoveryHeader(boost::json::object const& object)
    : messageType_(readMessageType(object)),
      version_(readVersion(object, "version")),
      id_(getStringFromJson(object, "id")),
      minDiscoveryVersion_(readVersion(object, "minDiscoveryVersion")),
      origin_(getStringFromJson(object, "origin")) {}

bool DiscoveryHeader::isValidForType(DiscoveryMessageType messageType) const {
  return messageType_ == messageType && !id_.empty();
}

boost::json::object DiscoveryHeader::toJsonObject() const {
  boost::json::object object;
  object["request"] = messageTypeName(messageType_);
  object["version"] = std::to_string(version_);
  object["id"] = id_;
  if (minDiscoveryVersion_ != 0) {
    object["minDiscoveryVersion"] = std::to_string(minDiscoveryVersion_);
  }
  return object;
}

DiscoveryRequest::DiscoveryRequest(std::uint32_t version, std::string id, std::vector<std::string> devices,
                                   std::vector<std::string> servers)
    : DiscoveryRequest(version, std::move(id), DiscoveryType::all, std::move(devices), std::move(servers)) {}

DiscoveryRequest::DiscoveryRequest(std::uint32_t version, std::string id, DiscoveryType type,
                                   std::vector<std::string> devices, std::vector<std::string> servers)
    : header_(DiscoveryMessageType::request, version, std::move(id)),
      type_(type),
      devices_(std::move(devices)),
      servers_(std::move(servers)) {}

DiscoveryRequest::DiscoveryRequest(boost::json::object const& object)
    : header_(object),
      type_(readType(object)),
      devices_(getVectorFromJson<std::string>(object, "devices", {})),
      servers_(getVectorFromJson<std::string>(object, "servers", {})) {}

bool DiscoveryRequest::isValid() const { return header_.isValidForType(DiscoveryMessageType::request); }

std::string DiscoveryRequest::toJson() const {
  auto object = header_.toJsonObject();
  if (hasType(type_, DiscoveryType::devices)) {
    object["devices"] = nonEmptyNames(devices_);
  }
  if (hasType(type_, DiscoveryType::servers)) {
    object["servers"] = nonEmptyNames(servers_);
  }
  return boost::json::serialize(object);
}

DiscoveryAnswer::DiscoveryAnswer()
    : header_(DiscoveryMessageType::answer, 0, {}), type_(static_cast<DiscoveryType>(0)) {}

DiscoveryAnswer::DiscoveryAnswer(DiscoveryRequest const& request, std::vector<DiscoveredDevice> devices,
                                 std::vector<DiscoveredServer> servers)
    : header_(DiscoveryMessageType::answer, protocolVersion, request.header().id()),
      type_(request.type()),
      devices_(std::move(devices)),
      servers_(std::move(servers)) {}

DiscoveryAnswer::DiscoveryAnswer(boost::json::object const& object) : header_(object), type_(readType(object)) {
  // Elements that are not objects describe nothing and are left out rather
  // than read as records of defaults.
  if (auto const* devices = object.if_contains("devices"); devices != nullptr && devices->is_array()) {
    for (auto const& element : devices->get_array()) {
      if (auto const* device = element.if_object()) {
        devices_.emplace_back(*device);
      }
    }
  }
  if (auto const* servers = object.if_contains("servers"); servers != nullptr && servers->is_array()) {
    for (auto const& element : servers->get_array()) {
      if (auto const* server = element.if_object()) {
        servers_.emplace_back(*server);
      }
    }
  }
}

bool DiscoveryAnswer::isValid() const {
  return header_.isValidForType(DiscoveryMessageType::answer) && (!devices_.empty() || !servers_.empty());
}

std::string DiscoveryAnswer::toJson() const {
  auto object = header_.toJsonObject();
  if (hasType(type_, DiscoveryType::devices)) {
    boost::json::array devices;
    for (auto const& device : devices_) {
      devices.emplace_back(device.toJsonObject());
    }
    object["devices"] = std::move(devices);
  }
  if (hasType(type_, DiscoveryType::servers)) {
    boost::json::array servers;
    for (auto const& server : servers_) {
      servers.emplace_back(server.toJsonObject());
    }
    object["servers"] = std::move(servers);
  }
  return boost::json::serialize(object);
}

DiscoveryIdentify::DiscoveryIdentify(std::uint32_t version, std::string id, std::vector<std::string> devices)
    : header_(DiscoveryMessageType::identify, version, std::move(id)), devices_(std::move(devices)) {}

DiscoveryIdentify::DiscoveryIdentify(boost::json::object const& object)
    : header_(object), devices_(getVectorFromJson<std::string>(object, "devices", {})) {}

bool DiscoveryIdentify::isValid() const {
  return header_.isValidForType(DiscoveryMessageType::identify) && !devices_.empty();
}

std::string DiscoveryIdentify::toJson() const {
  auto object = header_.toJsonObject();
  object["devices"] = nonEmptyNames(devices_);
  return boost::json::serialize(object);
}

}  // namespace tolva
