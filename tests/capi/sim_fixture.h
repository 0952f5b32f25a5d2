#pragma once

// A handle against the simulated data server, in-process on 127.0.0.1, port
// 0, over the binary message listener or over one of the orchestrator's
// fronts (the broker).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/sim_server.h"
#include "tolva/qxapi.h"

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

inline sim::SimOptions optionsFor(Road road) {
  sim::SimOptions options;
  if (road == Road::capnp) options.orchestrator.front = sim::Front::capnp;
  if (road == Road::http) options.orchestrator.front = sim::Front::http;
  return options;
}

// The text of the handle's last error.
inline std::string lastError(QXConnectionProxy* conn) {
  char buffer[4096];
  if (qxAPIGetLastError(conn, buffer, sizeof buffer) != QX_SUCCESS) return "<unreadable>";
  return buffer;
}

class CapiOnSim : public ::testing::TestWithParam<Road> {
 protected:
  CapiOnSim() : server(optionsFor(GetParam())), ports(server.start()) {
    EXPECT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  }
  // The handle goes before the server it is connected to.
  ~CapiOnSim() override { qxAPIDestroy(conn); }

  std::uint16_t port() const { return GetParam() == Road::binmsg ? ports.binmsg : ports.orchestrator; }
  QXResult_enum connect() { return qxAPIConnectEx(conn, "127.0.0.1", port(), QX_API_VERSION_6, "qxAPI_Core"); }

  sim::SimServer server;
  sim::SimPorts ports;
  QXConnectionProxy* conn = nullptr;
};

}  // namespace tolva::testing
