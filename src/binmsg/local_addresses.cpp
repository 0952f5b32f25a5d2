/*
 * Lists the addresses of the machine's network interfaces, and on request the names they resolve
 * to, as distinct pairs of kind and text. getLocalAddresses walks the list from getifaddrs,
 * filters the entries by the option bits, gives each a kind and has nameInfo turn it into text.
 */
#include "binmsg/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

namespace {

std::string nameInfo(sockaddr const* address, int flags) {
  char buffer[1025] = {};
  socklen_t const size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // A failed lookup becomes an empty string, for which the caller adds nothing.
  if (getnameinfo(address, size, buffer, sizeof(buffer), nullptr, 0, flags) != 0) {
    return {};
  }
  return buffer;
}

}  // namespace

std::vector<std::pair<InterfaceType, std::string>> getLocalAddresses(InterfaceType types, AddressType options) {
  std::set<std::pair<InterfaceType, std::string>> found;
  // One common bit is enough: a multicast-capable address of kind 16 | 2 = 18 is listed even when
  // just interfaceMulticast is asked for.
  auto const wanted = [&](std::uint32_t type) { return (type & types) != 0; };
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    static Regex const& numeric = neverDestroyed<Regex>("[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}");
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr) {
        continue;
      }
      bool const loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      if (loopback && (options & addressLoopback) == 0) {
        continue;
      }
      auto const family = entry->ifa_addr->sa_family;
      if (family != AF_INET && !(family == AF_INET6 && (options & addressIpv6) != 0)) {
        continue;
      }
      std::uint32_t type = loopback ? interfaceLoopback : interfaceOther;
      std::uint32_t const multicast = (entry->ifa_flags & IFF_MULTICAST) != 0 ? interfaceMulticast : 0;
      type |= multicast;
      if ((options & addressResolveNames) != 0) {
        auto const name = nameInfo(entry->ifa_addr, 0);
        if (!name.empty()) {
          // With flags 0, getnameinfo answers with the numeric text when it finds no name; such an
          // answer, like a .local name, leaves the entry's kind as it was.
          if (!boost::regex_match(name, numeric) && !boost::algorithm::ends_with(name, ".local")) {
            type = interfaceHostName | multicast;
          }
          if (wanted(type)) {
            found.emplace(static_cast<InterfaceType>(type), name);
          }
        }
      }
      // The numeric text is filed under the kind as it stands now, so an address that resolved to
      // a host name is listed as interfaceHostName too.
      auto const text = nameInfo(entry->ifa_addr, NI_NUMERICHOST);
      if (wanted(type) && !text.empty()) {
        found.emplace(static_cast<InterfaceType>(type), text);
      }
    }
    freeifaddrs(list);
  }
  if (wanted(interfaceOther) && (options & addressLocalHostName) != 0) {
    found.emplace(interfaceOther, getHostName() + ".local");
  }
  return {found.begin(), found.end()};
}

std::string getHostName() { return boost::asio::ip::host_name(); }

}  // namespace tolva
