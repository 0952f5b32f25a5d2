#pragma once

// A handle against the simulated data server, in-process on 127.0.0.1, port
// 0, over the binary message listener or over one of the orchestrator's
// fronts (the broker).

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/sim_server.h"
#include "support/sim_roads.h"
#include "tolva/qxapi.h"

namespace tolva::testing {

// Writable nodes of the kinds the simulated instrument has none of.
inline constexpr char const* kTestText = "/dev1234/capitest/text";
inline constexpr char const* kTestBytes = "/dev1234/capitest/bytes";
inline constexpr char const* kTestComplex = "/dev1234/capitest/complex";
inline constexpr char const* kTestVector = "/dev1234/capitest/vector";

inline sim::SimPorts startWithTestNodes(sim::SimServer& server) {
  auto& store = server.store();
  store.add(sim::NodeSpec{kTestText, sim::NodeType::string, sim::propRead | sim::propWrite | sim::propSetting,
                          std::string()});
  store.add(sim::NodeSpec{kTestBytes, sim::NodeType::bytes, sim::propRead | sim::propWrite | sim::propSetting,
                          sim::Bytes{}});
  store.add(sim::NodeSpec{kTestComplex, sim::NodeType::complex, sim::propRead | sim::propWrite | sim::propSetting,
                          std::complex<double>()});
  store.add(sim::NodeSpec{kTestVector, sim::NodeType::vector, sim::propRead | sim::propWrite,
                          sim::VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT32, {}}});
  return server.start();
}

// The text of the handle's last error.
inline std::string lastError(QXConnectionProxy* conn) {
  char buffer[4096];
  if (qxAPIGetLastError(conn, buffer, sizeof buffer) != QX_SUCCESS) return "<unreadable>";
  return buffer;
}

class CapiOnSim : public ::testing::TestWithParam<Road> {
 protected:
  CapiOnSim() : server(optionsFor(GetParam())), ports(startWithTestNodes(server)) {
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
