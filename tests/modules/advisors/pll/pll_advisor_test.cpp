// The PLL advisor end to end: made by the module factory (it touches no
// instrument node, so its session never connects) and through the C module
// functions against the simulated server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <thread>

#include "base/errors/exception.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/factory/module_factory.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_result_waves.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "sim/sim_server.h"
#include "support/capi_module_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The advice for the defaults (order 1 at 10 kHz): the table's row fit, plus 2 %.
constexpr double kAdvisedDemodBw = 1.02 * (2.847526e-05 * 1e8 + 1.389166 * 1e4 + 288.0282);

bool loggedText(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

class PllAdvisorModule : public ::testing::Test {
 protected:
  PllAdvisorModule()
      : session("127.0.0.1", 1, QX_API_VERSION_6, AdditionalSessionConfig{}),
        module(modules::makeModule(CoreModuleType::PllAdvisor, carrier, session, "", "")) {}
  ~PllAdvisorModule() override {
    try {
      module->stop();
    } catch (std::exception const& e) {
      ADD_FAILURE() << "stop: " << e.what();
    }
  }

  double value(char const* path) { return module->getDouble(path); }

  CoreAdvisorWave bode() {
    auto nodes = module->getNodes("bode");
    for (auto const& [path, node] : nodes) {
      if (auto const* data = dynamic_cast<QxData<CoreAdvisorWave> const*>(node.get())) return data->getLast();
    }
    ADD_FAILURE() << "no bode wave";
    return CoreAdvisorWave();
  }

  // Waits until a publication shows `path` at `expected`: "calculate" is
  // back at 0 and the bandwidth differs from `before` (the results of the
  // pass are set together, the bandwidth among the last).
  ::testing::AssertionResult publishes(char const* path, double expected, double before) {
    return waitUntil(std::string(path) + " = " + std::to_string(expected),
                     [&] {
                       return value(path) == expected && module->getInt("calculate") == 0 &&
                              value("pllbw") != before;
                     },
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  }
  // The same once the value is there, whatever the bandwidth.
  ::testing::AssertionResult reads(char const* path, double expected) {
    return waitUntil(std::string(path) + " = " + std::to_string(expected),
                     [&] { return value(path) == expected && module->getInt("calculate") == 0; },
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  }
  ::testing::AssertionResult firstResponse() {
    module->execute();
    return publishes("rate", 14062500.0, 0.0);
  }

  threading::ExceptionCarrier carrier{4};
  LogCapture log;
  ClientSession session;
  std::shared_ptr<CoreModule> module;
};

// The loop of the defaults written out: integrator, 27 samples of delay, one
// filter stage and kp = -180, closed.
std::complex<double> defaultClosedLoop(double f) {
  double const fs = 14062500.0;
  double const tc = 1.0 / (2 * std::numbers::pi * 20000.0);
  double const e = std::exp(-1.0 / (tc * fs));
  auto const zInv = std::polar(1.0, -2 * std::numbers::pi * f / fs);
  auto const open = (2.0 / fs) / (1.0 - zInv) * std::pow(zInv, 27) * ((1 - e) / (1.0 - e * zInv)) * -180.0;
  return open / (1.0 + open);
}

TEST_F(PllAdvisorModule, ComputesTheDefaultsOnlyAfterExecute) {
  // Before execute a request is stored and nothing is calculated.
  module->set("calculate", std::int64_t{1});
  EXPECT_EQ(module->getInt("calculate"), 1);
  EXPECT_EQ(value("pllbw"), 0.0);
  EXPECT_EQ(value("rate"), 0.0);
  EXPECT_EQ(module->progress(), 0.0);
  module->set("calculate", std::int64_t{0});

  ASSERT_TRUE(firstResponse());
  EXPECT_EQ(value("p"), 1.0);
  EXPECT_EQ(value("i"), 0.0);
  EXPECT_EQ(value("d"), 0.0);
  EXPECT_EQ(module->getInt("order"), 1);
  EXPECT_EQ(value("demodbw"), 20000.0);
  double const pllBw = value("pllbw");
  EXPECT_GT(pllBw, 0.0);
  EXPECT_EQ(module->getInt("stable"), value("pm") >= 60.0 ? 1 : 0);
  EXPECT_EQ(module->getInt("targetfail"), 10000.0 > pllBw ? 1 : 0);
  EXPECT_EQ(module->progress(), 0.0);

  auto const wave = bode();
  auto const& grid = wave.doubleSignal("grid");
  auto const& x = wave.doubleSignal("x");
  auto const& y = wave.doubleSignal("y");
  ASSERT_EQ(grid.size(), 250u);
  ASSERT_EQ(x.size(), 250u);
  EXPECT_DOUBLE_EQ(grid.front(), 0.1);
  EXPECT_NEAR(grid.back(), 2e5, 1e-6);
  for (std::size_t k = 0; k < grid.size(); k += 7) {
    auto const want = defaultClosedLoop(grid[k]);
    EXPECT_NEAR(x[k], want.real(), 1e-7) << grid[k];
    EXPECT_NEAR(y[k], want.imag(), 1e-7) << grid[k];
  }
  // The closed loop falls through -3 dB at the published bandwidth.
  EXPECT_LT(std::abs(defaultClosedLoop(pllBw)), 0.7079457843841379);
  EXPECT_GT(std::abs(defaultClosedLoop(pllBw - 1e-3)), 0.7079457843841379);
}

TEST_F(PllAdvisorModule, SnapsTheRateAndLimitsTheDemodulatorBandwidth) {
  ASSERT_TRUE(firstResponse());
  struct Snap {
    double set;
    double snapped;
  };
  for (auto const& c : {Snap{1e6, 878906.25}, Snap{100.0, 109863.28125}, Snap{-5.0, 14062500.0}}) {
    double const before = value("pllbw");
    module->set("rate", c.set);
    ASSERT_TRUE(publishes("rate", c.snapped, before));
  }

  double const before = value("pllbw");
  module->set("demodbw", 2e6);
  module->set("p", 2.0);
  ASSERT_TRUE(publishes("demodbw", 1e6, before));
  EXPECT_EQ(value("p"), 2.0);
  EXPECT_TRUE(loggedText(log, "Demodulator bandwidth larger than 1MHz is not supported for PLL."));
}

// A NaN or infinite gain is refused: its working value stays and nothing
// non-finite is published.
TEST_F(PllAdvisorModule, RefusesNonFiniteGains) {
  ASSERT_TRUE(firstResponse());
  double const pllBw = value("pllbw");
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    module->set("i", bad);
    ASSERT_TRUE(reads("i", 0.0));
    EXPECT_EQ(value("pllbw"), pllBw);
    EXPECT_TRUE(std::isfinite(value("pm")));
  }
  EXPECT_TRUE(loggedText(log, "PLL gains and demodulator bandwidth must be finite numbers"));
  // Only the unusable value is refused: a usable gain set beside it is taken and calculated.
  struct Beside {
    char const* bad;
    double working;
    double p;
  };
  for (auto const& c : {Beside{"demodbw", 20000.0, 1.5}, Beside{"d", 0.0, 2.5}, Beside{"i", 0.0, 1.25}}) {
    double const before = value("pllbw");
    module->set(c.bad, kNaN);
    module->set("p", c.p);
    ASSERT_TRUE(publishes("p", c.p, before)) << c.bad;
    EXPECT_EQ(value(c.bad), c.working) << c.bad;
    EXPECT_TRUE(std::isfinite(value("pm"))) << c.bad;
  }
}

// A target bandwidth that is none is refused at the set; the one before stays and a request is served with it.
TEST_F(PllAdvisorModule, RefusesATargetBandwidthThatIsNone) {
  ASSERT_TRUE(firstResponse());
  module->set("targetbw", 5000.0);
  for (double bad : {kNaN, std::numeric_limits<double>::infinity(), -1.0, 0.0}) {
    try {
      module->set("targetbw", bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (QXAPIException const& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("of the module parameter /targetbw is no bandwidth: it takes a "
                                                 "finite number above 0."))
          << bad;
    }
    EXPECT_EQ(value("targetbw"), 5000.0) << bad;
  }
  double const before = value("pllbw");
  module->set("calculate", std::int64_t{1});
  ASSERT_TRUE(waitUntil(
      "the advice", [&] { return module->getInt("calculate") == 0 && value("pllbw") != before; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  EXPECT_EQ(value("targetbw"), 5000.0);
}

// A gain refused before anything was calculated falls back to its default,
// and the first response is that of the defaults.
TEST_F(PllAdvisorModule, AGainRefusedBeforeTheFirstResponseKeepsItsDefault) {
  module->set("p", kNaN);
  ASSERT_TRUE(firstResponse());
  EXPECT_EQ(value("p"), 1.0);
  auto const wave = bode();
  auto const& grid = wave.doubleSignal("grid");
  auto const& x = wave.doubleSignal("x");
  ASSERT_EQ(grid.size(), 250u);
  EXPECT_NEAR(x[100], defaultClosedLoop(grid[100]).real(), 1e-7);
}

TEST_F(PllAdvisorModule, AdviceReachesTheTargetWithTheRequiredMargin) {
  ASSERT_TRUE(firstResponse());
  module->set("calculate", std::int64_t{1});
  ASSERT_TRUE(waitUntil("advice", [&] { return module->getInt("calculate") == 0; },
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  double const demodBw = value("demodbw");
  EXPECT_NEAR(demodBw, kAdvisedDemodBw, 1e-6);
  EXPECT_EQ(value("d"), 0.0);
  EXPECT_EQ(value("rate"), 14062500.0 / 4);
  double const pm = value("pm");
  double const pllBw = value("pllbw");
  EXPECT_EQ(module->getInt("stable"), pm >= 60.0 ? 1 : 0);
  EXPECT_EQ(module->getInt("targetfail"), 10000.0 > pllBw ? 1 : 0);
  EXPECT_NE(value("p"), 1.0);
  EXPECT_NE(value("i"), 0.0);
  EXPECT_GT(pm, 55.0) << pllBw;
  EXPECT_GT(pllBw, 5000.0);
  EXPECT_LT(pllBw, 20000.0);
}

TEST_F(PllAdvisorModule, AdviceReplacesAnIllegalOrder) {
  ASSERT_TRUE(firstResponse());
  module->set("order", std::int64_t{9});
  module->set("calculate", std::int64_t{1});
  ASSERT_TRUE(waitUntil("advice", [&] { return module->getInt("calculate") == 0; },
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  EXPECT_EQ(module->getInt("order"), 1);
  EXPECT_TRUE(loggedText(log, "Illegal demodulator order 9."));
  EXPECT_TRUE(std::isfinite(value("pm")));
}

// An order outside 0 to 8 that reaches the response through a gain change is
// replaced by order 1 with a warning, as the advice does; the thread goes on
// and applies the sets that follow.
TEST_F(PllAdvisorModule, AnIllegalOrderInAResponseIsReplacedAndTheThreadGoesOn) {
  ASSERT_TRUE(firstResponse());
  double p = 1.0;
  for (std::int64_t const illegal : {std::int64_t{12}, std::int64_t{-1}}) {
    SCOPED_TRACE(illegal);
    std::string const warning = "Illegal demodulator order " + std::to_string(illegal) + ".";
    module->set("order", illegal);
    p += 1.0;
    module->set("p", p);
    ASSERT_TRUE(waitUntil("the warning", [&] { return loggedText(log, warning); },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    ASSERT_TRUE(reads("order", 1.0));
    EXPECT_TRUE(std::isfinite(value("pllbw")));
    // A later change is served: the thread is alive.
    double const before = value("pllbw");
    p += 1.0;
    module->set("p", p);
    ASSERT_TRUE(publishes("p", p, before));
    EXPECT_EQ(carrier.popException(), nullptr);
  }
}

// A "pllAdvisor" made by name through the C functions on a connection to the simulated server.
class PllAdvisorThroughC : public CapiModuleOnSim {
 protected:
  void SetUp() override {
    CapiModuleOnSim::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(create("pllAdvisor"));
  }
  void TearDown() override {
    if (holds()) EXPECT_EQ(clear(), QX_SUCCESS);
    CapiModuleOnSim::TearDown();
  }
};

TEST_F(PllAdvisorThroughC, CreatedByNameAndServedByItsThread) {
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  QXDoubleData rate = 0;
  ASSERT_TRUE(waitUntil(
      "the first response",
      [&] { return qxAPIModGetDouble(conn, handle, "rate", &rate) == QX_SUCCESS && rate == 14062500.0; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "rate", 1e6), QX_SUCCESS);
  ASSERT_TRUE(waitUntil(
      "the snapped rate",
      [&] { return qxAPIModGetDouble(conn, handle, "rate", &rate) == QX_SUCCESS && rate == 878906.25; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  QXDoubleData pllBw = 0;
  ASSERT_EQ(qxAPIModGetDouble(conn, handle, "pllbw", &pllBw), QX_SUCCESS);
  EXPECT_GT(pllBw, 0.0);
  QXDoubleData progress = -1;
  ASSERT_EQ(qxAPIModProgress(conn, handle, &progress), QX_SUCCESS);
  EXPECT_EQ(progress, 0.0);
  EXPECT_NE(qxAPIModSetDoubleData(conn, handle, "pm", 1.0), QX_SUCCESS);
}

// A request set right after execute arrives while the response to the defaults
// is computed; that publication does not mark it done, and the advice follows.
TEST_F(PllAdvisorThroughC, ARequestDuringTheFirstResponseIsServed) {
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "calculate", 1), QX_SUCCESS) << lastError(conn);
  QXIntegerData calculate = 1;
  ASSERT_TRUE(waitUntil(
      "the request done",
      [&] { return qxAPIModGetInteger(conn, handle, "calculate", &calculate) == QX_SUCCESS && calculate == 0; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  // The advice's rate and demodulator bandwidth for order 1 at 10 kHz, not the defaults.
  QXDoubleData rate = 0;
  QXDoubleData demodBw = 0;
  ASSERT_EQ(qxAPIModGetDouble(conn, handle, "rate", &rate), QX_SUCCESS);
  ASSERT_EQ(qxAPIModGetDouble(conn, handle, "demodbw", &demodBw), QX_SUCCESS);
  EXPECT_EQ(rate, 14062500.0 / 4);
  EXPECT_NEAR(demodBw, kAdvisedDemodBw, 1e-6);
}

}  // namespace
}  // namespace tolva::testing
