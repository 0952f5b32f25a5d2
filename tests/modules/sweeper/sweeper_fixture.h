/*
 * Runs a simulated data server inside the test process, connects one client session to it and
 * hands out sweep engines that share this session and one exception carrier. Construction goes
 * from server to ports to session, and teardown first stops the engines made here. A log helper
 * for counting messages completes it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/sweeper/general_sweeper.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva::testing {

// The simulated data server in-process with instruments of every family the sweeper meets, and a session.
struct SweeperFixture : ::testing::Test {
  // Static because the constructor calls it in its initializer list, before any member exists.
  static sim::SimOptions simOptions() {
    sim::SimOptions options;
    for (char const* spec : {"dev1234:VTRLI", "dev5678:VTRLI", "dev2000:KX4LI", "dev3000:RHVLI", "dev4000:BQTR",
                             "dev6000:TQAWG8"}) {
      options.devices.push_back(sim::parseDeviceSpec(spec));
    }
    return options;
  }

  SweeperFixture() : server(simOptions()), ports(server.start()) { session.connect(); }

  // A started engine; the fixture stops it.
  std::shared_ptr<detail::GeneralSweeper> makeEngine() {
    auto engine = detail::GeneralSweeper::makeShared("sweep", carrier, session, "/tmp", "");
    engine->start();
    engines.push_back(engine);
    return engine;
  }

  // Engines are stopped in the body, while the session, carrier and server they use are still
  // alive; members are destroyed after it.
  ~SweeperFixture() override {
    for (auto const& engine : engines) engine->stop();
  }

  // The order of these members matters: ports is filled by server.start(), and the session's
  // initializer reads ports.binmsg.
  sim::SimServer server;
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{16};
  std::vector<std::shared_ptr<detail::GeneralSweeper>> engines;
};

// Counts messages equal to the whole text; one that merely contains it is not counted.
inline int countLogged(LogCapture const& log, std::string const& text) {
  int n = 0;
  for (auto const& m : log.messages()) n += m == text ? 1 : 0;
  return n;
}

}  // namespace tolva::testing
