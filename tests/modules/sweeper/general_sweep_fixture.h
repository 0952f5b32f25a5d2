#pragma once

// A general engine sweeping a simulated lock-in whose demodulators show the response model: the clocks move
// by hand, one step after the engine has taken every sample made so far.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/utils/steady_sleep.h"
#include "connection/additional_session_config.h"
#include "modules/sweeper/general_sweeper.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

namespace tolva {
namespace detail {

// What the sweep tests read of the engine while its thread idles or waits for data.
struct GeneralSweepInspector {
  static uint64_t polledUpTo(GeneralSweeper const& s) { return s.polledUpTo; }
  static bool finished(GeneralSweeper const& s) { return s.finished; }
  static bool readWaiting(GeneralSweeper const& s) { return s.transferRequested; }
  static bool fastMode(GeneralSweeper const& s) { return s.fastMode; }
  static std::vector<uint64_t> const& sequence(GeneralSweeper const& s) { return s.sequence; }
  static std::vector<double> const& pointSettlingTimes(GeneralSweeper const& s) { return s.pointSettlingTimes; }
  static void executeFullAutoRange(GeneralSweeper& s, bool current, bool voltage) {
    s.currentInputAutoRange = current;
    s.voltageInputAutoRange = voltage;
    s.executeFullAutoRange();
  }
  static void syncSetDoubleAllDevices(GeneralSweeper& s, std::string const& path, double value) {
    s.syncSetDoubleAllDevices(path, value);
  }
};

}  // namespace detail

namespace testing {

inline constexpr std::uint64_t kTicksPerSample = 1800000;  // 1000 Sa/s at the lock-in's 1.8 GHz

struct GeneralSweepFixture : ::testing::Test {
  static sim::SimOptions simOptions() {
    sim::SimOptions options;
    for (char const* spec : {"dev1234:VTRLI", "dev2000:KX4LI", "dev7000:JVIA"}) {
      options.devices.push_back(sim::parseDeviceSpec(spec));
    }
    sim::ResponseOptions response;
    response.seed = 0;
    options.responseModels.emplace_back("dev1234", response);
    return options;
  }

  GeneralSweepFixture() : server(simOptions()), ports(server.start()) {
    session.connect();
    setup.connect();
    setup.setDouble(NodePath("/dev1234/demods/0/rate"), 1000.0);
    setup.setDouble(NodePath("/dev1234/oscs/0/freq"), 80e3);
  }

  ~GeneralSweepFixture() override {
    for (auto const& engine : engines) engine->stop();
  }

  // A started engine on dev1234 with the settings of the fast-mode sweep.
  // `beforeStart` sets what the module thread reads from its start on (clock, sleep function).
  std::shared_ptr<detail::GeneralSweeper> makeEngine(
      std::function<void(detail::GeneralSweeper&)> const& beforeStart = {}) {
    auto engine = detail::GeneralSweeper::makeShared("sweep", carrier, session, "/tmp", "");
    // Every pass that found no data (or of a finished engine) sleeps: counted, the engine has taken all there was.
    engine->setSleepFunction([this](std::chrono::milliseconds duration) {
      ++idlePasses;
      steadySleep(duration);
    });
    if (beforeStart) beforeStart(*engine);
    engine->start();
    engines.push_back(engine);
    engine->set("device", "dev1234");
    engine->set("gridnode", "oscs/0/freq");
    engine->set("start", 90e3);
    engine->set("stop", 110e3);
    engine->set("samplecount", std::int64_t{5});
    engine->set("averaging/sample", std::int64_t{50});
    engine->set("averaging/time", 0.0);
    engine->set("averaging/tc", 0.0);
    engine->set("settling/inaccuracy", 1e-6);
    return engine;
  }

  // Moves the clocks one step at a time, each after the engine has polled every demodulator sample made so far
  // (or found nothing more: a synchronisation drops the data before it), until `done` holds; false after
  // `maxSteps` steps.
  template <class Done>
  bool stepUntil(detail::GeneralSweeper& engine, Done&& done, int maxSteps = 2000,
                 std::uint64_t ticks = 10 * kTicksPerSample) {
    for (int step = 0; step < maxSteps; ++step) {
      if (done()) return true;
      auto const idleBefore = idlePasses.load();
      server.advance(ticks);
      auto const now = server.core().instruments().now("dev1234");
      EXPECT_TRUE(waitUntil("the engine to poll up to the clock", [&] {
        return detail::GeneralSweepInspector::polledUpTo(engine) + kTicksPerSample > now ||
               idlePasses.load() > idleBefore || detail::GeneralSweepInspector::finished(engine);
      }));
    }
    return done();
  }
  bool sweepUntilFinished(detail::GeneralSweeper& engine, int maxSteps = 2000) {
    return stepUntil(engine, [&] { return detail::GeneralSweepInspector::finished(engine); }, maxSteps);
  }

  // The module interface: the engine's own members `finished` and `save` hide its operations of those names.
  static CoreModule& api(detail::GeneralSweeper& engine) { return engine; }

  // The sweep waves of one result node of a read.
  static std::vector<CoreSweeperWave> waves(CoreNodeTree const& tree, std::string const& path) {
    std::vector<CoreSweeperWave> out;
    auto const found = tree.find(path);
    if (found == tree.end()) return out;
    auto const& node = dynamic_cast<QxData<CoreSweeperWave> const&>(*found->second);
    for (auto const& chunk : node) {
      for (auto const& wave : chunk->data) out.push_back(wave);
    }
    return out;
  }

  sim::SimServer server;
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession setup{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{16};
  std::atomic<std::uint64_t> idlePasses{0};
  std::vector<std::shared_ptr<detail::GeneralSweeper>> engines;
};

// The model's demodulator response at f with the given phase shift (f0 100 kHz, Q 10, A 0.01).
inline std::complex<double> modelResponse(double f, double phaseShiftDegrees = 0.0) {
  if (f == 0.0) return {};
  auto const h = 1.0 / std::complex<double>(1.0, 10.0 * (f / 100e3 - 100e3 / f));
  return 0.01 * h * std::polar(1.0, -M_PI * phaseShiftDegrees / 180.0);
}

}  // namespace testing
}  // namespace tolva
