#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "capi/module_stub.h"
#include "capi/sim_fixture.h"
#include "session/module_factory.h"
#include "sim/sim_server.h"
#include "tolva/qxapi.h"

namespace tolva::testing {

// The value of type T at `offset` of a record's data area.
template <class T>
T at(QXModuleEvent const* event, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<unsigned char const*>(event) + sizeof(QXModuleEvent) + offset, sizeof value);
  return value;
}

// A connected handle whose modules are stubs serving `results`. The first
// qxAPIInit of the process installs the library's factory; the stub factory
// replaces it for the test's lifetime.
class ModuleOnSim : public ::testing::Test {
 protected:
  ModuleOnSim() : ports(server.start()) {
    EXPECT_EQ(qxAPIInit(&conn), QX_SUCCESS);
    previous = installedModuleFactory();
    installModuleFactory(std::make_shared<StubModuleFactory>(results));
    EXPECT_EQ(qxAPIConnectEx(conn, "127.0.0.1", ports.binmsg, QX_API_VERSION_6, "qxAPI_Core"), QX_SUCCESS);
  }
  ~ModuleOnSim() override {
    qxAPIDestroy(conn);
    installModuleFactory(previous);
  }

  QXModuleHandle create(char const* name = "sweep") {
    QXModuleHandle handle = 0;
    EXPECT_EQ(qxAPIModCreate(conn, &handle, name), QX_SUCCESS) << lastError(conn);
    return handle;
  }

  sim::SimServer server;
  sim::SimPorts ports;
  QXConnectionProxy* conn = nullptr;
  std::shared_ptr<FixtureResults> results = std::make_shared<FixtureResults>();
  std::shared_ptr<ModuleFactory> previous;
};

}  // namespace tolva::testing
