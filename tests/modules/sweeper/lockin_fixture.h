#pragma once

// The lock-in engine's parts against the simulated data server: two RHVLI and one VTRLI in-process.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "connection/additional_session_config.h"
#include "modules/sweeper/grid_sequence.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "session/client_session.h"
#include "session/node_data.h"
#include "sim/sim_server.h"

namespace tolva::testing {

struct LockinFixture : ::testing::Test {
  static sim::SimOptions simOptions() {
    sim::SimOptions options;
    for (char const* spec : {"dev2345:RHVLI", "dev2346:RHVLI", "dev1234:VTRLI"}) {
      options.devices.push_back(sim::parseDeviceSpec(spec));
    }
    return options;
  }

  LockinFixture() : server(simOptions()), ports(server.start()) { session.connect(); }

  // A configuration of `grid` on the node `gridNode` for the given devices.
  void configure(std::vector<double> grid, std::string const& gridNode, std::vector<DeviceSerial> const& devices) {
    config.gridPoints = grid;
    config.gridSequence = detail::makeSweeperGridSequence(grid, gridNode, detail::getRhvliBands());
    config.devices.clear();
    for (auto const& serial : devices) config.devices.insert(serial);
  }

  sim::SimServer server;
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  detail::ConstSweeperParameters config{session};
  detail::SweeperParameters state;
};

// A demodulator sample event of `count` samples, one tick per `step` from `t0`, x = the sample's number.
struct DemodEvent {
  DemodEvent(std::uint64_t t0, std::uint32_t count, std::uint64_t step = 1) : event(std::make_unique<QXEvent>()) {
    std::memset(event.get(), 0, offsetof(QXEvent, data));
    event->valueType = QXVT_DEMOD_SAMPLE;
    event->count = count;
    event->value.demodSample = reinterpret_cast<QXDemodSample*>(event->data);
    for (std::uint32_t i = 0; i < count; ++i) {
      QXDemodSample sample{};
      sample.timestamp = t0 + i * step;
      sample.x = static_cast<double>(i);
      sample.y = 1.0;
      std::memcpy(event->data + i * sizeof(QXDemodSample), &sample, sizeof(sample));
    }
  }
  std::unique_ptr<NodeData> record(std::string const& path) const {
    return std::make_unique<detail::QxEventHolder>(path, *event);
  }
  std::unique_ptr<QXEvent> event;
};

// An event of plain doubles (no sample timestamp).
inline std::unique_ptr<QXEvent> doubleEvent() {
  auto event = std::make_unique<QXEvent>();
  std::memset(event.get(), 0, offsetof(QXEvent, data));
  event->valueType = QXVT_DOUBLE_DATA;
  event->count = 1;
  event->value.doubleData = reinterpret_cast<double*>(event->data);
  return event;
}

inline std::string lockinFailure(auto&& call) {
  try {
    call();
  } catch (Exception const& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace tolva::testing
