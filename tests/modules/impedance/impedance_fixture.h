#pragma once

// An impedance module on a simulated JVIA (dev7000) and KX4LI (dev2000): the module's own state is reached
// through the inspector; tests that call its operations directly leave its thread unstarted, the others start
// it and make every sleep of the module short.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/impedance/impedance_module.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

namespace tolva {
namespace detail {

struct ImpedanceModuleInspector {
  static ImpedanceParams& params(ImpedanceModule& m) { return m.params; }
  static CalibTraces& traces(ImpedanceModule& m) { return m.traces; }
  static Messages& messages(ImpedanceModule& m) { return m.messages; }
  static std::vector<CalibRange>& internalRanges(ImpedanceModule& m) { return m.internalCalibRanges; }
  static std::vector<CalibRange>& userRanges(ImpedanceModule& m) { return m.userCalibRanges; }
  static std::vector<CalibRange>& highLoadRanges(ImpedanceModule& m) { return m.highLoadCalibRanges; }
  static DeviceFamily family(ImpedanceModule& m) { return m.deviceFamily; }
  static double maxFrequency(ImpedanceModule& m) { return m.maxFrequency; }
  static std::atomic<bool>& interrupt(ImpedanceModule& m) { return m.interruptRequested; }
  static double progress(ImpedanceModule& m) { return m.progress; }
  static float& lastCurrentRange(ImpedanceModule& m) { return m.lastCurrentRange; }
  static float& lastVoltageRange(ImpedanceModule& m) { return m.lastVoltageRange; }
  static void fileParams(ImpedanceModule& m, std::string const& directory, std::string const& name) {
    m.pathParam->set(directory);
    m.filenameParam->set(name);
  }
  // The device handler as a set of "device" runs it, on the caller's thread.
  static void setDevice(ImpedanceModule& m, std::string const& device) {
    m.params.device = device;
    m.onChangeDevice();
  }
};

}  // namespace detail

namespace testing {

using Inspect = detail::ImpedanceModuleInspector;

struct ImpedanceFixture : ::testing::Test {
  static sim::SimOptions options() {
    sim::SimOptions o;
    for (char const* spec : {"dev7000:JVIA", "dev2000:KX4LI"}) o.devices.push_back(sim::parseDeviceSpec(spec));
    return o;
  }

  ImpedanceFixture() {
    session.connect();
    setup.connect();
  }
  ~ImpedanceFixture() override {
    for (auto const& module : modules) module->stop();
  }

  // A module whose thread has not started: its operations run on the test's thread.
  std::shared_ptr<ImpedanceModule> makeModule() {
    auto module = ImpedanceModule::makeShared(carrier, session, "/tmp", "");
    modules.push_back(module);
    return module;
  }
  // A running module whose sleeps last 1 ms.
  std::shared_ptr<ImpedanceModule> startModule() {
    auto module = makeModule();
    module->setSleepFunction([](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    module->start();
    return module;
  }

  std::int64_t integer(std::string const& path) { return setup.getInt(NodePath(path)); }
  double real(std::string const& path) { return setup.getDouble(NodePath(path)); }

  sim::SimServer server{options()};
  sim::SimPorts ports = server.start();
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession setup{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{16};
  std::vector<std::shared_ptr<ImpedanceModule>> modules;
};

}  // namespace testing
}  // namespace tolva
