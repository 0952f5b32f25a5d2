// The PID advisor end to end on a simulated lock-in: the request cycle and
// its publication, the display grids, the KX4 PLL quantisation, the device
// rows and transfer, bad input, and tuning against the simulated PID's toy
// loop (whose clock the tests move by hand).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/exception.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/advisors/pid/pid_advisor.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "modules/factory/module_factory.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_result_waves.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

// Drives the PID advisor module through its parameter tree against a simulated lock-in on the
// loopback address, and checks what it publishes, logs and writes to the device. The fixture opens
// two sessions to one server: the module works on the first, while the tests read device nodes
// back through the second. A typical test sets inputs, calls execute, raises a request such as
// calculate or response, and polls until the module has put that request back to 0 before it reads
// results. Tests that need stream samples also keep a ClockPump alive, because simulated time has
// to be advanced for samples to arrive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr char const* kDevice = "dev1234";

struct Wave {
  std::vector<double> grid;
  std::vector<double> x;
  std::vector<double> y;
};

// Matches on a substring, so callers can pass just the part of a message that matters. The capture
// holds the whole test's messages: an earlier match still counts later on.
bool loggedPid(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts messages that contain the text, not occurrences within a message.
int countLogged(LogCapture const& log, std::string const& text) {
  int count = 0;
  for (auto const& m : log.messages()) count += m.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Moves the simulated clock about as fast as the wall clock while it lives,
// so that streams deliver and syncs complete while a module waits for them.
class ClockPump {
 public:
  // The thread keeps a reference to the server, so the server must outlive the pump. The tests
  // hold the pump as a local, which ends before TearDown destroys the server.
  explicit ClockPump(sim::SimServer& server) : thread_([this, &server] {
      while (!stop_) {
        // The sleep below lasts at least 1 ms, so simulated time tends to lag the wall clock a
        // little rather than run ahead of it.
        server.advance(60000);  // 1 ms of the lock-in's clock
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~ClockPump() {
    // The flag has to be set before the join, or the loop would never end and join would block for
    // good.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in declaration order and the new
  // thread reads this flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PidAdvisorTest : public ::testing::Test {
 protected:
  // The server has to start first, as it hands out the port, and the module's session is connected
  // before the module is built on it.
  void SetUp() override {
    server = std::make_unique<sim::SimServer>();
    auto const ports = server->start();
    moduleSession = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6,
                                                    AdditionalSessionConfig{});
    moduleSession->connect();
    session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    // The module keeps its own pauses between passes: a module spinning on
    // yields would take a core from every suite that runs beside this one.
    module = modules::makeModule(CoreModuleType::PidAdvisor, carrier, *moduleSession, "", "");
  }
  void TearDown() override {
    // Teardown runs against the order of construction: the module is stopped and released while
    // its session still exists, and the server goes last.
    module->stop();
    module.reset();
    session.reset();
    moduleSession.reset();
    server.reset();
  }

  // Takes the first node under the path that holds advisor waves and copies out its latest one.
  Wave wave(char const* path) {
    for (auto const& [name, node] : module->getNodes(path)) {
      if (auto const* data = dynamic_cast<QxData<CoreAdvisorWave> const*>(node.get())) {
        auto const& w = data->getLast();
        return Wave{w.doubleSignal("grid"), w.doubleSignal("x"), w.doubleSignal("y")};
      }
    }
    // With no wave node the three vectors are empty, which the tests read as "nothing published".
    return {};
  }
  double value(char const* path) { return module->getDouble(path); }
  std::int64_t integer(char const* path) { return module->getInt(path); }
  void set(char const* path, double v) { module->set(path, v); }
  void set(char const* path, std::int64_t v) { module->set(path, v); }
  void set(char const* path, char const* v) { module->set(path, std::string(v)); }
  double deviceValue(std::string const& path) { return session->getDouble(NodePath("/dev1234/" + path)); }

  ::testing::AssertionResult waitFor(std::string const& what, std::function<bool()> const& done) {
    // Sleeps 2 ms as the step between checks; the interruption test passes a set as that step
    // instead.
    return waitUntil(what, done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  }
  // Runs a "calculate" request on the simulated lock-in to its end.
  ::testing::AssertionResult calculate() {
    set("calculate", std::int64_t{1});
    // The module must be executing by now, otherwise the request stays pending and the wait fails.
    return waitFor("calculate back at 0", [&] { return integer("calculate") == 0; });
  }

  LogCapture log;
  threading::ExceptionCarrier carrier{4};
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<ClientSession> moduleSession;
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<CoreModule> module;
};

TEST_F(PidAdvisorTest, CalculatesOnlyAfterExecuteAndPublishes) {
  set("device", kDevice);
  set("calculate", std::int64_t{2});
  EXPECT_EQ(integer("calculate"), 1);  // clamped
  // The request is stored but nothing has run yet: no progress, no wave, and the P gain still at
  // its initial 1.0.
  EXPECT_EQ(module->progress(), 0.0);
  EXPECT_TRUE(wave("bode").grid.empty());
  EXPECT_EQ(value("pid/p"), 1.0);

  // Starting the module is enough to serve the request that was already pending.
  module->execute();
  ASSERT_TRUE(waitFor("the calculation's end", [&] { return integer("calculate") == 0; }));
  EXPECT_EQ(module->progress(), 1.0);
  EXPECT_EQ(value("pid/rate"), 14062500.0);
  EXPECT_NE(value("pid/p"), 1.0);
  EXPECT_EQ(value("pid/d"), 0.0);  // mode 3 fits P and I only
  EXPECT_EQ(value("pid/dlimittimeconstant"), 0.0);
  auto const bode = wave("bode");
  auto const step = wave("step");
  ASSERT_EQ(bode.grid.size(), 500u);
  ASSERT_EQ(step.grid.size(), 250u);
  // The loop closed around an integrating PID follows slow changes exactly.
  EXPECT_NEAR(std::abs(std::complex<double>(bode.x.front(), bode.y.front())), 1.0, 1e-3);
  EXPECT_NEAR(step.x.back(), 1.0, 0.05);
  EXPECT_EQ(step.y, std::vector<double>(250, 0.0));
  double const bw = value("bw");
  EXPECT_GT(bw, 0.0);
  // The test sets no target bandwidth, so the flag is judged against 10000: a bandwidth of 9500
  // gives 1, exactly 10000 gives 0.
  EXPECT_EQ(integer("targetfail"), 10000.0 > bw ? 1 : 0);
  // The phase margin limit is inclusive: 60.0 degrees counts as stable, 59.9 does not.
  EXPECT_EQ(integer("stable"), value("pm") >= 60.0 ? 1 : 0);
  // The derived display limits are published with the grids.
  EXPECT_EQ(value("display/freqstart"), bode.grid.front());
  EXPECT_EQ(value("display/timestop"), step.grid.back());
  // The frequency grid ends at 100 times the bandwidth, with the bandwidth capped at 6e6: 12 kHz
  // ends at 1.2 MHz, and anything from 6 MHz up ends at 600 MHz.
  EXPECT_DOUBLE_EQ(bode.grid.back(), 100.0 * std::min(bw, 6e6));
}

TEST_F(PidAdvisorTest, ASetDuringTheCalculationInterruptsIt) {
  set("device", kDevice);
  set("auto", std::int64_t{0});
  // Started before the request, so that the sets made during the wait can land in a running
  // calculation.
  module->execute();
  set("calculate", std::int64_t{1});
  // Every API set raises the interrupt flag; one lands while the fit runs.
  ASSERT_TRUE(waitUntil("calculate back at 0", [&] { return integer("calculate") == 0; },
                        [&] { set("display/timestart", 0.0); }));
  EXPECT_TRUE(loggedPid(log, "PID Advisor: calculation interrupted"));
  // An interrupted pass publishes neither wave, not even a partial one. Automatic mode is off, so
  // no follow-up response fills them in.
  EXPECT_TRUE(wave("bode").grid.empty());
  EXPECT_TRUE(wave("step").grid.empty());
}

TEST_F(PidAdvisorTest, UserDisplayLimits) {
  set("auto", std::int64_t{0});
  set("device", kDevice);
  set("advancedmode", std::int64_t{1});
  set("display/freqstart", 100.0);
  set("display/freqstop", 100.0);
  set("display/timestart", 2e-3);
  set("display/timestop", 1e-3);
  module->execute();
  set("response", std::int64_t{1});
  ASSERT_TRUE(waitFor("the response", [&] { return integer("response") == 0; }));
  auto const bode = wave("bode");
  ASSERT_EQ(bode.grid.size(), 500u);
  EXPECT_EQ(bode.grid.front(), 100.0);
  // Equal start and stop would leave a grid without width, so the stop moves 10 % above the start:
  // 100 becomes 110, and the setting reads back the same.
  EXPECT_DOUBLE_EQ(bode.grid.back(), 110.0);
  EXPECT_DOUBLE_EQ(value("display/freqstop"), 110.0);
  // Start above stop: swapped, and read back swapped.
  auto const step = wave("step");
  EXPECT_EQ(step.grid.front(), 1e-3);
  EXPECT_DOUBLE_EQ(step.grid.back(), 2e-3);
  EXPECT_EQ(value("display/timestart"), 1e-3);
}

TEST_F(PidAdvisorTest, KX4PllQuantisation) {
  set("pid/p", 1.0);
  set("pid/type", "pll");
  struct Case {
    char const* path;
    double set;
    double stored;
  };
  // The P gain is stored in counts of 1/920.35. 1.0 is 920.35 counts, rounds to 920 and reads back
  // as about 0.99962; 1e-3 is 0.92 counts and rounds up to 1. Larger gains use coarser steps: 1000
  // is rounded to a multiple of 256 counts. 1e6 saturates at 131071 * 256 counts, and a negative
  // gain becomes 0.
  for (auto const& c :
       {Case{"pid/p", 1.0, 920.0 / 920.35}, Case{"pid/p", 1e6, 36458.06052045417}, Case{"pid/p", -5.0, 0.0},
        Case{"pid/p", 1e-3, 0.0010865431629271472},
        Case{"pid/p", 1000.0, std::round(1000.0 * 920.35 / 256.0) * 256.0 / 920.35},
        Case{"pid/i", 1.0, std::round(1.02322 * 65536.0) / 67057.74592}, Case{"pid/i", 1e9, 8198182.209104591},
        Case{"pid/d", 1e-6, std::round(6781.5271) / 6781527100.0}}) {
    set(c.path, c.set);
    // Compared exactly, so the module has to compute the stored value with the same rounding as
    // the table's expressions.
    EXPECT_EQ(value(c.path), c.stored) << c.path << " " << c.set;
  }
  // A NaN is refused before it is quantised: the gain keeps its value.
  EXPECT_THROW(set("pid/d", kNaN), QXAPIException);
  EXPECT_EQ(value("pid/d"), std::round(6781.5271) / 6781527100.0);
  set("pid/type", "pid");
  set("pid/p", 1.0);
  // Back on the "pid" type the same 1.0 is stored unchanged, so the rounding depends on the type.
  EXPECT_EQ(value("pid/p"), 1.0);
}

TEST_F(PidAdvisorTest, DeviceRowsAndClamps) {
  set("device", kDevice);
  set("pid/dlimittimeconstant", 1e-12);
  // The limits are counted in PID clock periods: about 1.44 periods, or 0.103 us, at the bottom
  // and about 32767.5 periods, or 2.33 ms, at the top.
  EXPECT_EQ(value("pid/dlimittimeconstant"), 1.4426950408889 / 14062500.0);
  set("pid/dlimittimeconstant", 1.0);
  EXPECT_EQ(value("pid/dlimittimeconstant"), 32767.499997457 / 14062500.0);
  // Target 0 with automatic bandwidth: the slowest demodulator the parameter allows.
  set("auto", std::int64_t{0});
  set("pid/targetbw", 0.0);
  module->execute();
  set("calculate", std::int64_t{1});
  // A calculation with target 0 publishes no response, as the next test checks, so the wait is on
  // the two derived settings. The rate is the PID clock divided by 128, about 109863 Hz.
  ASSERT_TRUE(waitFor("the demodulator time constant and the rate", [&] {
    return value("demod/timeconstant") == 1e6 && value("pid/rate") == 14062500.0 / 128.0;
  }));
}

TEST_F(PidAdvisorTest, AFailingCalculationPublishesNothing) {
  set("auto", std::int64_t{0});
  struct Case {
    char const* device;
    char const* path;
    double value;
    char const* logged;
  };
  // Each case puts its value back at the end of the loop body, so the next one fails for its own
  // reason. In the first case the gain of 1.0 is valid and the unknown device is what fails.
  for (auto const& c :
       {Case{"dev9999", "dut/gain", 1.0, "PID Advisor: calculation was incomplete - no result produced."},
        Case{kDevice, "pid/targetbw", 0.0, "pid/targetbw must be above 0."},
        Case{kDevice, "dut/gain", 0.0, "dut/gain must not be 0: a loop without gain has nothing to tune."}}) {
    set("device", c.device);
    set(c.path, c.value);
    // Starts the module if it has finished, and leaves a running one alone.
    if (module->finished()) module->execute();
    ASSERT_TRUE(calculate());
    EXPECT_TRUE(loggedPid(log, c.logged)) << c.logged;
    EXPECT_TRUE(wave("bode").grid.empty()) << c.logged;
    EXPECT_EQ(integer("response"), 0);
    EXPECT_EQ(integer("tune"), 0);
    set(c.path, std::string(c.path) == "pid/targetbw" ? 10000.0 : 1.0);
  }
  // Devices under test that would divide by 0.
  for (std::int64_t source : {1, 3, 5}) {
    set("dut/source", source);
    set(source == 3 ? "dut/fcenter" : "dut/bw", 0.0);
    // The device, target and gain are valid again here, which leaves the zero bandwidth or centre
    // frequency as the cause of the failure.
    ASSERT_TRUE(calculate());
    EXPECT_TRUE(wave("bode").grid.empty()) << source;
    set(source == 3 ? "dut/fcenter" : "dut/bw", 1000.0);
  }
  EXPECT_TRUE(loggedPid(log, "PID model: dut/bw must not be 0 for dut/source 5."));
  EXPECT_TRUE(loggedPid(log, "PID model: dut/fcenter must not be 0 for dut/source 3."));
}

TEST_F(PidAdvisorTest, AutomaticResponseAfterAChange) {
  set("device", kDevice);
  module->execute();
  // No request is raised in this test; automatic mode alone has to produce the wave, so the wait
  // is on the wave and not on a flag.
  ASSERT_TRUE(waitFor("the first response", [&] { return wave("bode").grid.size() == 500; }));
  double const bw = value("bw");
  set("pid/p", 2.0);
  ASSERT_TRUE(waitFor("the response to the new gain", [&] { return value("bw") != bw; }));
  // The new gain led to a new response, not to a new fit, which would have replaced the gain just
  // set.
  EXPECT_EQ(integer("calculate"), 0);
}

TEST_F(PidAdvisorTest, ToDeviceWritesThePid) {
  set("device", kDevice);
  set("index", std::int64_t{2});
  set("auto", std::int64_t{0});
  set("pid/p", 3.0);
  set("pid/i", 40.0);
  set("pid/d", 1e-6);
  set("dut/source", std::int64_t{4});
  set("dut/fcenter", 5e4);
  module->execute();
  set("response", std::int64_t{1});
  ASSERT_TRUE(waitFor("the response", [&] { return integer("response") == 0; }));
  double const bw = value("bw");
  set("todevice", std::int64_t{1});
  // Read through the second session, so it proves that the value reached the device. The output
  // limits are twice the bandwidth, to either side of 0.
  ASSERT_TRUE(waitFor("the transfer", [&] { return deviceValue("pids/2/limitupper") == 2.0 * bw; }));
  EXPECT_EQ(integer("todevice"), 0);
  EXPECT_EQ(deviceValue("pids/2/p"), 3.0);
  EXPECT_EQ(deviceValue("pids/2/i"), 40.0);
  EXPECT_EQ(deviceValue("pids/2/d"), 1e-6);
  // This test asks for a response, not a calculation; the first test reads 14062500 after a
  // calculation.
  EXPECT_EQ(deviceValue("pids/2/rate"), 14060000.0);
  EXPECT_EQ(deviceValue("pids/2/center"), 5e4);
  EXPECT_EQ(deviceValue("pids/2/limitlower"), -2.0 * bw);
  // PID 0 keeps its value, so the index really selects the PID that is written.
  EXPECT_EQ(deviceValue("pids/0/p"), 1.0);
  // The lock-in has four PIDs: a fifth cannot be written.
  set("index", std::int64_t{4});
  set("todevice", std::int64_t{1});
  // Indices count from 0, so 4 is the first one past the end.
  ASSERT_TRUE(waitFor("the refused transfer", [&] {
    return loggedPid(log, "Could not access device in PID advisor during 'To Device' command.");
  }));
  EXPECT_TRUE(loggedPid(log, "Could not access device in PID advisor."));
}

// ---- tuning on the simulated PID's toy loop

TEST_F(PidAdvisorTest, TunerAveragesExactlyItsSampleCount) {
  double const p0 = 0.5;
  double const i0 = 8.0;
  double const sigma = 0.2;
  // The PID is set to (1, 10) below, |1 - 0.5| + |10 - 8| = 2.5 away from this optimum. That
  // distance fixes the offset and the noise of the stream rebuilt further down.
  server->setPidOptimum(kDevice, 1, p0, i0, sigma);
  session->setDouble(NodePath("/dev1234/pids/1/p"), 1.0);
  session->setDouble(NodePath("/dev1234/pids/1/i"), 10.0);
  std::atomic<bool> cancel{false};
  detail::DeviceParams device;
  device.setDeviceType("VTRLI");
  detail::PidAdvisorParams params;
  detail::Tuner tuner(*moduleSession, kDevice, 1, device, params, cancel);
  // The start vector comes from the device, which is why the gains are written before the tuner is
  // built.
  EXPECT_EQ(tuner.getInitVector(), (std::vector<double>{1.0, 10.0}));
  double cost;
  {
    // Scoped to this one evaluation, so that the clock stands still again before the next pump
    // starts.
    ClockPump pump(*server);
    cost = tuner({1.0, 10.0});
  }
  // The stream's samples: the toy loop's offset plus its seeded noise. The
  // tuner's sync drops what arrived before it, so its run of samples starts
  // somewhere in the stream; it must be a run of exactly 11000.
  std::mt19937_64 noise{0x5eed};
  std::normal_distribution<double> normal{0.0, 1.0};
  // Running sums with a leading 0 give the mean and variance of any run from two differences,
  // which keeps the search over about 189000 start positions cheap.
  std::vector<double> sums{0.0};
  std::vector<double> squares{0.0};
  for (int k = 0; k < 200000; ++k) {
    double const y = 0.01 * (0.5 + 2.0) + sigma * 1.5 * normal(noise);
    sums.push_back(sums.back() + y);
    squares.push_back(squares.back() + y * y);
  }
  // The cost is the squared mean plus the squared variance. Here the mean is near 0.025 and the
  // standard deviation 0.3, so it comes to about 0.000625 + 0.0081 = 0.0087.
  auto const runCost = [&](std::size_t skip, std::size_t count) {
    double const n = static_cast<double>(count);
    double const mean = (sums[skip + count] - sums[skip]) / n;
    double const variance = (squares[skip + count] - squares[skip]) / n - mean * mean;
    return mean * mean + variance * variance;
  };
  std::size_t skip = 0;
  while (skip < 189000 && std::abs(cost - runCost(skip, 11000)) > 1e-10) ++skip;
  // A start below 189000 also keeps the run of 11001 samples further down inside the 200000
  // generated ones.
  ASSERT_LT(skip, 189000u) << "no run of 11000 stream samples gives the cost " << cost;
  // One sample fewer or more misses the cost by over 1e-8, a hundred times the search tolerance,
  // so the match pins the count.
  EXPECT_GT(std::abs(cost - runCost(skip, 10999)), 1e-8);
  EXPECT_GT(std::abs(cost - runCost(skip, 11001)), 1e-8);
  // At this rate 11000 samples last 0.05 s.
  EXPECT_EQ(deviceValue("pids/1/stream/rate"), 220000.0);

  // Less than one sample to average is refused, naming the setting.
  params.tunerAverageTime = 1e-6;
  // 1e-6 s at 220000 samples per second is 0.22 of a sample.
  detail::Tuner shortTuner(*moduleSession, kDevice, 1, device, params, cancel);
  try {
    ClockPump pump(*server);
    shortTuner({1.0, 10.0});
    ADD_FAILURE() << "no refusal";
  } catch (QXAPIException const& e) {
    EXPECT_NE(std::string(e.what()).find("tuner/averagetime"), std::string::npos) << e.what();
  }
  // The tuner was built with this flag and must see a change made afterwards.
  cancel = true;
  ClockPump pump(*server);
  EXPECT_THROW(tuner({1.0, 10.0}), QXInterruptException);
}

TEST_F(PidAdvisorTest, TuningMovesThePidTowardsItsOptimumUntilStopped) {
  server->setPidOptimum(kDevice, 0, 2.0, 12.0, 0.0);
  set("device", kDevice);
  set("tuner/averagetime", 0.001);
  module->execute();
  ClockPump pump(*server);
  set("tune", std::int64_t{1});
  // The start of a second pass shows that the first one has completed, so the device then holds
  // its result.
  ASSERT_TRUE(waitFor("a second tuning pass", [&] { return countLogged(log, "PID tuning ...") >= 2; }));
  // Tuning repeats: the request stays at 1 until the user clears it, unlike calculate and
  // response.
  EXPECT_EQ(integer("tune"), 1);
  // The first pass started from the PID's values (1, 10, 3 away) and ended
  // near the optimum; the second pass evaluates its simplex around it.
  EXPECT_TRUE(loggedPid(log, " P = 1 I = 10"));
  // The summed distance was |1 - 2| + |10 - 12| = 3 at the start.
  EXPECT_LT(std::abs(deviceValue("pids/0/p") - 2.0) + std::abs(deviceValue("pids/0/i") - 12.0), 1.0);
  set("tune", std::int64_t{0});
  // The flag is already 0 through the set above, so the log message is what shows that the pass
  // really ended.
  ASSERT_TRUE(waitFor("the tuning's end", [&] { return loggedPid(log, "PID Advisor: tuning interrupted"); }));
  EXPECT_EQ(integer("tune"), 0);
}

TEST_F(PidAdvisorTest, TuningWithoutASampleToAverageFails) {
  set("device", kDevice);
  set("tuner/averagetime", 0.0);
  module->execute();
  ClockPump pump(*server);
  set("tune", std::int64_t{1});
  // Waits for the message and for the flag separately, as the two need not appear at the same
  // moment.
  ASSERT_TRUE(waitFor("the refused tuning", [&] { return loggedPid(log, "tuning aborted"); }));
  ASSERT_TRUE(waitFor("tune back at 0", [&] { return integer("tune") == 0; }));
  EXPECT_TRUE(loggedPid(log, "PID tuning: tuner/averagetime of 0 s at a stream rate of 220000 Sa/s gives no sample to average."));
}

TEST_F(PidAdvisorTest, TuningFailsWhenTheServerGoes) {
  set("device", kDevice);
  set("tuner/averagetime", 0.001);
  module->execute();
  set("tune", std::int64_t{1});
  ASSERT_TRUE(waitFor("the tuning", [&] { return countLogged(log, "PID tuning ...") >= 1; }));
  // No ClockPump runs here, so the simulated clock is not advanced while the tuning pass loses its
  // server.
  server->stop();
  ASSERT_TRUE(waitFor("tune back at 0", [&] { return integer("tune") == 0; }));
  EXPECT_TRUE(loggedPid(log, "PID Advisor: calculation was incomplete - tuning aborted"));
}

}  // namespace
}  // namespace tolva::testing
