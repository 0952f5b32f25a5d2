#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "discovery/discovery_info.h"

namespace tolva {

// Discovery is a question sent to a multicast group and answers sent back by
// unicast, one JSON object per UDP datagram.

// The group the requests go to; a socket on a loopback address asks 127.0.0.1.
inline constexpr char discoveryMulticastGroup[] = "239.253.1.1";
// The most a receiver takes of one datagram.
inline constexpr std::size_t discoveryMaxDatagramSize = 4096;
// The protocol version this library speaks.
inline constexpr std::uint32_t protocolVersion = 3;

// Where instruments and data servers listen: every kind of device, and the
// JV instruments alone.
extern std::vector<std::uint16_t> const& allDevicesDiscoveryPorts;
extern std::vector<std::uint16_t> const& jvDevicesDiscoveryPorts;

enum class DiscoveryMessageType : std::uint32_t {
  none = 0,
  request = 1,
  answer = 2,
  identify = 3,
};

// What a request asks for, as bits.
enum class DiscoveryType : std::uint32_t {
  devices = 1,
  servers = 2,
  all = 3,
};

// True when `type` holds every bit of `wanted`.
constexpr bool hasType(DiscoveryType type, DiscoveryType wanted) noexcept {
  return (static_cast<std::uint32_t>(type) & static_cast<std::uint32_t>(wanted)) ==
         static_cast<std::uint32_t>(wanted);
}

// The keys every message starts with.
class DiscoveryHeader {
 public:
  DiscoveryHeader(DiscoveryMessageType messageType, std::uint32_t version, std::string id);
  // Reads the header keys tolerantly; any unusable value gives its default.
  explicit DiscoveryHeader(boost::json::object const& object);

  std::string const& id() const { return id_; }
  DiscoveryMessageType messageType() const { return messageType_; }
  std::uint32_t version() const { return version_; }
  std::uint32_t minDiscoveryVersion() const { return minDiscoveryVersion_; }
  std::string const& origin() const { return origin_; }
  void setMinDiscoveryVersion(std::uint32_t version) { minDiscoveryVersion_ = version; }

  bool isValidForType(DiscoveryMessageType messageType) const;
  // "request", "version", "id" and, when not 0, "minDiscoveryVersion". The
  // origin is only ever read.
  boost::json::object toJsonObject() const;

 private:
  DiscoveryMessageType messageType_;
  std::uint32_t version_;
  std::string id_;
  std::uint32_t minDiscoveryVersion_ = 0;
  std::string origin_;
};

class DiscoveryRequest {
 public:
  DiscoveryRequest(std::uint32_t version, std::string id, std::vector<std::string> devices,
                   std::vector<std::string> servers);
  DiscoveryRequest(std::uint32_t version, std::string id, DiscoveryType type, std::vector<std::string> devices,
                   std::vector<std::string> servers);
  explicit DiscoveryRequest(boost::json::object const& object);

  DiscoveryHeader const& header() const { return header_; }
  DiscoveryHeader& header() { return header_; }
  DiscoveryType type() const { return type_; }
  std::vector<std::string> const& devices() const { return devices_; }
  std::vector<std::string> const& servers() const { return servers_; }

  bool isValid() const;
  std::string toJson() const;

 private:
  DiscoveryHeader header_;
  DiscoveryType type_;
  std::vector<std::string> devices_;
  std::vector<std::string> servers_;
};

class DiscoveryAnswer {
 public:
  DiscoveryAnswer();
  // The answer to `request`: same id and kind, this library's version.
  DiscoveryAnswer(DiscoveryRequest const& request, std::vector<DiscoveredDevice> devices,
                  std::vector<DiscoveredServer> servers);
  // Both lists are read whatever the kind says; list elements that are not
  // objects are skipped.
  explicit DiscoveryAnswer(boost::json::object const& object);

  DiscoveryHeader const& header() const { return header_; }
  DiscoveryType type() const { return type_; }
  std::vector<DiscoveredDevice> const& devices() const { return devices_; }
  std::vector<DiscoveredServer> const& servers() const { return servers_; }

  bool isValid() const;
  std::string toJson() const;

 private:
  DiscoveryHeader header_;
  DiscoveryType type_;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredServer> servers_;
};

// Asks the named devices to make themselves seen (a blinking light); nobody
// answers it.
class DiscoveryIdentify {
 public:
  DiscoveryIdentify(std::uint32_t version, std::string id, std::vector<std::string> devices);
  explicit DiscoveryIdentify(boost::json::object const& object);

  DiscoveryHeader const& header() const { return header_; }
  std::vector<std::string> const& devices() const { return devices_; }

  bool isValid() const;
  std::string toJson() const;

 private:
  DiscoveryHeader header_;
  std::vector<std::string> devices_;
};

}  // namespace tolva
