#pragma once

// A lock-in engine sweeping a simulated RF lock-in, started by the test, whose passes the test counts (and may
// hold); the device clock moves by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "modules/sweeper/lockin_sweeper.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "session/core_module.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"
#include "tests/modules/sweeper/lockin_fixture.h"

namespace tolva::testing {

inline constexpr char const* kLockinDemod = "/dev2345/demods/0/sample";
inline constexpr std::uint64_t kLockinStep = 20000000;  // 10 ms of the RF lock-in's 2 GHz clock

struct LockinSweepFixture : LockinFixture {
  LockinSweepFixture() {
    // A short filter, so that a point settles within a few steps.
    session.setDouble(NodePath("/dev2345/demods/0/timeconstant"), 1e-4);
  }
  ~LockinSweepFixture() override {
    for (auto const& engine : engines) engine->stop();
  }

  // A started engine on dev2345 sweeping oscs/0/freq over three points, manual bandwidth.
  // `clock`, when given, is the module's clock from its start on.
  std::shared_ptr<detail::LockinSweeper> makeEngine(std::function<void()> passHook = {},
                                                    ManualClock const* clock = nullptr) {
    auto engine = detail::LockinSweeper::makeShared("sweep", carrier, session, "/tmp", "");
    if (clock) engine->setSteadyClock(clock->function());
    engine->setPassHook([this, passHook] {
      ++passes;
      if (passHook) passHook();
    });
    engines.push_back(engine);
    engine->start();
    engine->set("gridnode", "/dev2345/oscs/0/freq");
    engine->set("start", 90e3);
    engine->set("stop", 110e3);
    engine->set("samplecount", std::int64_t{3});
    engine->set("bandwidthcontrol", std::int64_t{0});
    engine->set("averaging/sample", std::int64_t{5});
    engine->set("averaging/time", 0.0);
    engine->set("averaging/tc", 0.0);
    return engine;
  }

  // Moves the device clock one step at a time, each after the engine's thread made a few passes (each takes an
  // event or waits for one), until `done` holds; false after `maxSteps` steps.
  template <class Done>
  bool stepUntil(Done&& done, int maxSteps = 400) {
    for (int step = 0; step < maxSteps; ++step) {
      if (done()) return true;
      server.advance(kLockinStep);
      auto const target = passes.load() + 4;
      EXPECT_TRUE(waitUntil("the engine's passes", [&] { return passes.load() >= target || done(); }));
    }
    return done();
  }

  static CoreModule& api(detail::LockinSweeper& engine) { return engine; }

  static std::vector<CoreSweeperWave> recordings(CoreNodeTree const& tree, std::string const& path) {
    std::vector<CoreSweeperWave> out;
    auto const found = tree.find(path);
    if (found == tree.end()) return out;
    for (auto const& chunk : dynamic_cast<QxData<CoreSweeperWave> const&>(*found->second)) {
      for (auto const& wave : chunk->data) out.push_back(wave);
    }
    return out;
  }

  threading::ExceptionCarrier carrier{16};
  std::atomic<std::uint64_t> passes{0};
  std::vector<std::shared_ptr<detail::LockinSweeper>> engines;
};

}  // namespace tolva::testing
