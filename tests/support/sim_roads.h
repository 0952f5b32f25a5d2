#pragma once

// The ways a client reaches the simulated data server in-process: its binary
// message listener, or one of the orchestrator's fronts (through the broker).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "sim/sim_server.h"

namespace tolva::testing {

enum class Road { binmsg, capnp, http };

inline std::string roadName(::testing::TestParamInfo<Road> const& info) {
  switch (info.param) {
    case Road::binmsg:
      return "binmsg";
    case Road::capnp:
      return "capnp";
    default:
      return "http";
  }
}

// The orchestrator's roads keep the default lock-in on a Cap'n Proto kernel of
// its own: they are the roads of that kernel's values and records.
inline sim::SimOptions optionsFor(Road road) {
  sim::SimOptions options;
  if (road == Road::capnp) options.orchestrator.front = sim::Front::capnp;
  if (road == Road::http) options.orchestrator.front = sim::Front::http;
  if (road != Road::binmsg) options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  return options;
}

// A port nobody listens on: bound once, then closed.
inline std::uint16_t closedPort() {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tolva::testing
