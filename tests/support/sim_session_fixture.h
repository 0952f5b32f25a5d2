#pragma once

// What the module suites' fixtures share: the simulated data server in-process,
// a session to it, the carrier a module reports its thread's failure to, and
// the count of a logged message.

#include <gtest/gtest.h>

#include <string>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva::testing {

// The simulated data server with its default instruments on 127.0.0.1, a free
// port, and a session connected to it before the test body runs.
struct SimSessionFixture : ::testing::Test {
  SimSessionFixture() : ports(server.start()) { session.connect(); }

  sim::SimServer server;
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{16};
};

// How many of the captured records carry exactly `text`.
inline int countLogged(LogCapture const& log, std::string const& text) {
  int n = 0;
  for (auto const& m : log.messages()) n += m == text ? 1 : 0;
  return n;
}

}  // namespace tolva::testing
