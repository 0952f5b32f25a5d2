#pragma once

// A handle connected to the simulated server in-process, whose modules are
// the library's own: made by name, read through the C module functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capi/sim_fixture.h"
#include "sim/sim_server.h"
#include "tolva/qxapi.h"

namespace tolva::testing {

// The options of a server with one VTRLI instrument per serial.
inline sim::SimOptions vtrInstruments(std::vector<std::string> const& serials) {
  sim::SimOptions options;
  for (auto const& serial : serials) {
    sim::DeviceSpec spec;
    spec.serial = serial;
    spec.model = DeviceTypeCode::VTRLI;
    options.devices.push_back(spec);
  }
  return options;
}

class LibraryModulesOnSim : public ::testing::Test {
 protected:
  explicit LibraryModulesOnSim(std::vector<std::string> const& serials)
      : server(vtrInstruments(serials)), ports(server.start()) {
    EXPECT_EQ(qxAPIInit(&conn), QX_SUCCESS);
    EXPECT_EQ(qxAPIConnectEx(conn, "127.0.0.1", ports.binmsg, QX_API_VERSION_6, "qxAPI_Core"), QX_SUCCESS);
  }
  // The handle goes before the server it is connected to.
  ~LibraryModulesOnSim() override { qxAPIDestroy(conn); }

  QXModuleHandle create(char const* name) {
    QXModuleHandle handle = 0;
    EXPECT_EQ(qxAPIModCreate(conn, &handle, name), QX_SUCCESS) << lastError(conn);
    return handle;
  }
  std::string text(QXModuleHandle handle, char const* path) {
    std::vector<char> buffer(4096);
    std::uint32_t length = 0;
    EXPECT_EQ(qxAPIModGetString(conn, handle, path, buffer.data(), &length, static_cast<std::uint32_t>(buffer.size())),
              QX_SUCCESS)
        << lastError(conn);
    return std::string(buffer.data(), length == 0 ? 0 : length - 1);
  }
  QXIntegerData integer(QXModuleHandle handle, char const* path) {
    QXIntegerData value = -99;
    EXPECT_EQ(qxAPIModGetInteger(conn, handle, path, &value), QX_SUCCESS) << lastError(conn);
    return value;
  }
  // The paths of the nodes a read of the module hands over, in order.
  std::vector<std::string> readPaths(QXModuleHandle handle) {
    std::vector<std::string> paths;
    EXPECT_EQ(qxAPIModRead(conn, handle, ""), QX_SUCCESS) << lastError(conn);
    char path[1024];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    while (qxAPIModNextNode(conn, handle, path, sizeof path, &valueType, &chunks) == QX_SUCCESS) {
      paths.emplace_back(path);
    }
    return paths;
  }
  QXDoubleData nodeDouble(char const* path) {
    QXDoubleData value = 0;
    EXPECT_EQ(qxAPIGetValueD(conn, path, &value), QX_SUCCESS) << lastError(conn);
    return value;
  }

  sim::SimServer server;
  sim::SimPorts ports;
  QXConnectionProxy* conn = nullptr;
};

}  // namespace tolva::testing
