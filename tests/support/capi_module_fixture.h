#pragma once

// A module made by name through the C functions, on a handle connected to the
// simulated data server in-process on 127.0.0.1, port 0.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "capi/sim_fixture.h"
#include "sim/sim_server.h"
#include "tolva/qxapi.h"

namespace tolva::testing {

// A C handle and the module it made. It ends as a program should: the module
// cleared, the handle disconnected, then destroyed, whatever a failed
// assertion left undone. The server it is connected to must outlive it.
class CapiModule {
 public:
  CapiModule() = default;
  CapiModule(CapiModule const&) = delete;
  CapiModule& operator=(CapiModule const&) = delete;
  ~CapiModule() { close(); }

  // Inits the handle and connects it to the server's binary message port.
  ::testing::AssertionResult connect(std::uint16_t port) {
    if (auto const result = qxAPIInit(&conn); result != QX_SUCCESS) {
      return ::testing::AssertionFailure() << "qxAPIInit returned " << result;
    }
    if (auto const result = qxAPIConnectEx(conn, "127.0.0.1", port, QX_API_VERSION_6, "qxAPI_Core");
        result != QX_SUCCESS) {
      return ::testing::AssertionFailure() << "qxAPIConnectEx returned " << result << ": " << lastError(conn);
    }
    connected = true;
    return ::testing::AssertionSuccess();
  }
  // Makes a module of `kind` (its name in the C interface) as `handle`; one
  // made before must have been cleared.
  ::testing::AssertionResult create(char const* kind) {
    if (made) return ::testing::AssertionFailure() << "a module is held still: clear it first";
    if (auto const result = qxAPIModCreate(conn, &handle, kind); result != QX_SUCCESS) {
      return ::testing::AssertionFailure()
             << "qxAPIModCreate(\"" << kind << "\") returned " << result << ": " << lastError(conn);
    }
    made = true;
    return ::testing::AssertionSuccess();
  }
  // Clears the module; `handle` keeps its value, so that a test can try it
  // afterwards.
  QXResult_enum clear() {
    made = false;
    return qxAPIModClear(conn, handle);
  }
  // Whether a module made is not cleared yet.
  bool holds() const { return made; }
  void close() {
    if (conn == nullptr) return;
    if (made) clear();
    if (connected) qxAPIDisconnect(conn);
    connected = false;
    qxAPIDestroy(conn);
    conn = nullptr;
  }

  QXConnectionProxy* conn = nullptr;
  QXModuleHandle handle = 0;

 private:
  bool connected = false;
  bool made = false;
};

// The simulated server, started before and stopped after the handle on it.
struct SimOnLoopback {
  explicit SimOnLoopback(sim::SimOptions options = {}) : server(std::move(options)), ports(server.start()) {}

  sim::SimServer server;
  sim::SimPorts ports;
};

// A test whose handle is connected to the simulated server before the body
// runs; `create(kind)` makes its module. `Base` is the test's other fixture
// (a temporary folder, say). The bases go in reverse order: the module and
// the handle before the server.
template <class Base = ::testing::Test>
class CapiModuleTest : public Base, protected SimOnLoopback, protected CapiModule {
 protected:
  explicit CapiModuleTest(sim::SimOptions options = {}) : SimOnLoopback(std::move(options)) {}

  void SetUp() override {
    Base::SetUp();
    ASSERT_TRUE(connect(ports.binmsg));
  }
  void TearDown() override {
    close();
    Base::TearDown();
  }
};

using CapiModuleOnSim = CapiModuleTest<>;

}  // namespace tolva::testing
