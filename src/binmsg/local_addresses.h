#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolva {

// Kinds of interface address, as a bit set; as an argument, the kinds wanted.
enum InterfaceType : std::uint32_t {
  interfaceLoopback = 1,
  interfaceMulticast = 2,  // added to one of the others
  interfaceHostName = 8,
  interfaceOther = 16,
  interfaceAll = 31,
};

// What getLocalAddresses lists besides the IPv4 addresses.
enum AddressType : std::uint32_t {
  addressDefault = 1,
  addressIpv6 = 2,
  addressResolveNames = 4,
  addressLocalHostName = 8,
  addressLoopback = 16,
};

// The local interface addresses of the wanted kinds, distinct, ordered by type
// and then text. A failed enumeration gives an empty list.
std::vector<std::pair<InterfaceType, std::string>> getLocalAddresses(InterfaceType types, AddressType options);

// The host name as the operating system reports it; throws Boost's
// system_error on failure.
std::string getHostName();

}  // namespace tolva
