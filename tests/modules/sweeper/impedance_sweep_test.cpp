// The general engine sweeping the impedance unit of a simulated analyzer (R ∥ C of 1 kΩ and 100 nF): the
// impedance channel follows the oscillator, the current-range limits come from the instrument or, on a
// firmware without them, from the fallback table; and the bad inputs of a sweep: an instrument whose
// connection drops mid-sweep and a grid node the instrument lacks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/exception.h"
#include "modules/sweeper/general_sweep_fixture.h"
#include "sim/impedance_model.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using SweepIn = detail::GeneralSweepInspector;
constexpr char const* kImp = "/dev7000/imps/0/sample";
constexpr std::uint64_t kJvTicksPerSample = 60000;  // 1000 Sa/s at the analyzer's 60 MHz

std::complex<double> parallelRc(double f) { return 1e3 / std::complex<double>(1.0, 2.0 * std::numbers::pi * f * 1e3 * 100e-9); }

struct ImpedanceSweepTest : GeneralSweepFixture {
  ImpedanceSweepTest() {
    setup.setInt(NodePath("/dev7000/imps/0/enable"), 1);
    setup.setDouble(NodePath("/dev7000/imps/0/demod/rate"), 1000.0);
    for (char const* demod : {"/dev7000/demods/0", "/dev7000/demods/2"}) {
      setup.setInt(NodePath(std::string(demod) + "/enable"), 1);
      setup.setDouble(NodePath(std::string(demod) + "/rate"), 1000.0);
    }
    setup.setDouble(NodePath("/dev7000/sigouts/0/amplitudes/0"), 0.5);
  }

  // An engine on the analyzer sweeping its oscillator 0 over 4, 7 and 10 kHz.
  std::shared_ptr<detail::GeneralSweeper> makeImpedanceEngine() {
    auto engine = makeEngine();
    engine->set("device", "dev7000");
    engine->set("start", 4e3);
    engine->set("stop", 10e3);
    engine->set("samplecount", std::int64_t{3});
    engine->set("averaging/sample", std::int64_t{20});
    return engine;
  }

  // Moves the clocks by 10 samples of the analyzer at a time, each after the engine has polled what was made,
  // until `done` holds; false after `maxSteps` steps or when the engine has failed.
  template <class Done>
  bool stepAnalyzerUntil(detail::GeneralSweeper& engine, Done&& done, int maxSteps = 4000,
                         char const* device = "dev7000", std::uint64_t ticksPerSample = kJvTicksPerSample) {
    for (int step = 0; step < maxSteps; ++step) {
      if (done()) return true;
      auto const idleBefore = idlePasses.load();
      server.advance(10 * ticksPerSample);
      auto const now = server.core().instruments().now(device);
      EXPECT_TRUE(waitUntil("the engine to poll up to the clock", [&] {
        return SweepIn::polledUpTo(engine) + ticksPerSample > now || idlePasses.load() > idleBefore ||
               SweepIn::finished(engine) || engine.hasThrown();
      }));
      if (engine.hasThrown()) return false;
    }
    return done();
  }
  bool sweepAnalyzerUntilFinished(detail::GeneralSweeper& engine) {
    return stepAnalyzerUntil(engine, [&] { return SweepIn::finished(engine); });
  }

  double minRange() { return setup.getDouble(NodePath("/dev7000/raw/currins/0/rangestep/minrange")); }
};

TEST_F(ImpedanceSweepTest, TheImpedanceChannelRecordsTheLoadAtEachFrequency) {
  // The instrument's own limit for the 10 µA range differs from the fallback table's.
  setup.setDouble(NodePath("/dev7000/raw/impedance/calib/freqlimit4T/2/range"), 2e-5);
  auto engine = makeImpedanceEngine();
  engine->subscribe(kImp);
  engine->execute();
  ASSERT_TRUE(sweepAnalyzerUntilFinished(*engine));
  EXPECT_TRUE(SweepIn::fastMode(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  auto const found = waves(result, kImp);
  ASSERT_EQ(found.size(), 1u);
  auto const& wave = found.front();
  std::vector<double> const grid{4e3, 7e3, 10e3};
  ASSERT_EQ(wave.doubleSignal("grid"), grid);
  for (size_t i = 0; i < grid.size(); ++i) {
    auto const z = parallelRc(grid[i]);
    EXPECT_NEAR(wave.doubleSignal("frequency")[i], grid[i], 1e-6) << i;
    EXPECT_NEAR(wave.doubleSignal("realz")[i], z.real(), 1e-5 * std::abs(z)) << i;
    EXPECT_NEAR(wave.doubleSignal("imagz")[i], z.imag(), 1e-5 * std::abs(z)) << i;
    EXPECT_NEAR(wave.doubleSignal("drive")[i], 0.5, 1e-12) << i;
    EXPECT_EQ(wave.uint64Signal("count")[i], 20u) << i;
  }
  // Every point lies above the 1 kHz limit of the 10 µA entry: its range is the sweep's minimum range.
  EXPECT_EQ(minRange(), 2e-5);
}

TEST_F(ImpedanceSweepTest, AFirmwareWithoutFrequencyLimitsSweepsWithTheFallbackTable) {
  setup.setDouble(NodePath("/dev7000/raw/impedance/calib/freqlimit4T/2/range"), 2e-5);
  server.removeImpedanceFrequencyLimits("dev7000");
  LogCapture log;
  auto engine = makeImpedanceEngine();
  engine->subscribe(kImp);
  engine->execute();
  ASSERT_TRUE(sweepAnalyzerUntilFinished(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  ASSERT_EQ(waves(result, kImp).size(), 1u);
  EXPECT_EQ(minRange(), 1e-5);
  bool warned = false, wrote = false;
  for (auto const& m : log.messages()) {
    warned = warned || m == "Cannot access frequency limit registers. Use Fallback values.";
    wrote = wrote || m == "Sweeper: wrote standard frequency limits.";
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(wrote);
}

TEST_F(ImpedanceSweepTest, ALoadChangedMidSweepShowsInTheLaterPoints) {
  auto engine = makeImpedanceEngine();
  engine->subscribe(kImp);
  engine->execute();
  // Once the first point is recorded the load becomes a 10 Ω short.
  ASSERT_TRUE(stepAnalyzerUntil(*engine, [&] { return engine->progress() > 0.3; }));
  server.setImpedanceLoad("dev7000", sim::ImpedanceLoad{sim::ImpedanceLoad::Kind::shortCircuit, 10.0, 0.0});
  ASSERT_TRUE(sweepAnalyzerUntilFinished(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  auto const found = waves(result, kImp);
  ASSERT_EQ(found.size(), 1u);
  auto const& realz = found.front().doubleSignal("realz");
  ASSERT_EQ(realz.size(), 3u);
  EXPECT_NEAR(realz[0], parallelRc(4e3).real(), 1e-5 * std::abs(parallelRc(4e3)));
  EXPECT_NEAR(realz[2], 10.0, 1e-3);
}

TEST_F(ImpedanceSweepTest, AConnectionDroppedMidSweepFailsTheNextCallWithoutHanging) {
  auto engine = makeImpedanceEngine();
  engine->subscribe(kImp);
  engine->execute();
  server.advance(10 * kJvTicksPerSample);
  server.stop();
  EXPECT_TRUE(waitUntil(
      "the engine's failure", [&] { return engine->hasThrown(); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  EXPECT_FALSE(SweepIn::finished(*engine));
}

TEST_F(ImpedanceSweepTest, AGridNodeTheInstrumentLacksFailsTheSweep) {
  // Fast mode on an oscillator the lock-in does not have (it has four); slow mode on a demodulator it lacks.
  for (char const* node : {"oscs/7/freq", "demods/9/phaseshift"}) {
    auto engine = makeEngine();
    engine->set("gridnode", node);
    engine->set("start", 1.0);
    engine->set("stop", 2.0);
    engine->subscribe("/dev1234/demods/0/sample");
    bool refused = false;
    try {
      engine->execute();
    } catch (Exception const&) {
      refused = true;
    }
    if (!refused) {
      stepAnalyzerUntil(*engine, [&] { return SweepIn::finished(*engine); }, 200, "dev1234", kTicksPerSample);
    }
    EXPECT_TRUE(refused || engine->hasThrown()) << node;
    EXPECT_FALSE(SweepIn::finished(*engine)) << node;
    engine->stop();
  }
}

}  // namespace
}  // namespace tolva::testing
