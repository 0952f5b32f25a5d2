// The synchronisation firmware's model sees a client's reads on either front:
// a get through a Cap'n Proto kernel runs the read hooks as a get of the
// binary message front does.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "session/client_session.h"
#include "sim/mds_firmware.h"
#include "sim/sim_server.h"

namespace tolva::testing {
namespace {

TEST(MdsFirmwareFronts, ReadsThroughAKernelCompleteAnOperationAsBinaryReadsDo) {
  sim::SimOptions options;
  options.orchestrator.front = sim::Front::capnp;
  options.devices = {sim::parseDeviceSpec("dev2001:VTRLI:capnp"), sim::parseDeviceSpec("dev2002:VTRLI:binmsg"),
                     sim::parseDeviceSpec("dev3001:JVIA:capnp")};
  sim::SimServer server(options);
  auto const ports = server.start();
  sim::MdsFirmware firmware(server.store(), {"dev2001", "dev2002", "dev3001"});
  firmware.setReadsUntilReady(2);
  ClientSession session("127.0.0.1", ports.orchestrator, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  for (std::string device : {"/dev2001", "/dev2002"}) {
    SCOPED_TRACE(device);
    session.setInt(device + "/raw/mds/start", 3);
    EXPECT_EQ(session.getInt(device + "/raw/mds/ready") & 4, 0);
    EXPECT_EQ(session.getInt(device + "/raw/mds/ready") & 4, 0);
    EXPECT_EQ(session.getInt(device + "/raw/mds/ready") & 4, 4);
    EXPECT_EQ(firmware.readyReadsSinceStart(device.substr(1)), 3);
  }
  // The JV family's sync signal shows on a read while the synchronisation is enabled.
  session.setInt("/dev3001/raw/mds/enable", 1);
  EXPECT_EQ(session.getInt("/dev3001/raw/mds/syncvalid"), 1);
}

}  // namespace
}  // namespace tolva::testing
