// The precompensation advisor end to end on a simulated AWG instrument: the
// snapping of its settings, the forward and backward waves against stage
// equations evaluated here, the test waves and the AWG waveform readout.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/advisors/precomp/precomp_advisor.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/vector/core_vector_data.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/failure_of.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

// The sample rate in Hz that a fresh module reports as its "samplingfreq". Most expected delays,
// latencies and time axes below are whole sample counts divided by it, for example 12 samples = 5
// ns.
constexpr double kFs = 2.4e9;

// One result wave copied out of its node: `grid` is the time axis in seconds, `x` the samples, `y`
// the second signal. Being a copy, it can be compared with a wave read after later sets.
struct Wave {
  std::vector<double> grid;
  std::vector<double> x;
  std::vector<double> y;
};

// Matches by substring, so a test may name just the telling part of a message. The log accumulates
// over a test, so a text that is waited for must not have appeared earlier in it.
bool loggedPrecomp(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs the module on one session and gives the test a second one, which plays another client that
// writes to the instrument's nodes. Changes made through `session` therefore reach the module by
// way of the server, not by its own parameter calls.
class PrecompAdvisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    sim::DeviceSpec spec;
    spec.serial = "dev8000";
    spec.model = DeviceTypeCode::TQAWG8;
    options.devices = {spec};
    server = std::make_unique<sim::SimServer>(options);
    // The server has to be running before the sessions are made, because its port is known only
    // from start().
    auto const ports = server->start();
    moduleSession = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6,
                                                    AdditionalSessionConfig{});
    moduleSession->connect();
    session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    module = std::make_shared<PrecompAdvisor>(carrier, *moduleSession, "", "");
    // The thread yields where it would otherwise sleep, so the tests do not wait out its polling
    // pauses. Like the timeout below, this is set before start(), while no module thread exists
    // yet.
    module->setSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
    // A change recomputes waves of up to 10 M points before the set counts as applied.
    module->setFlushTimeout(std::chrono::minutes(5));
    module->start();
  }
  // Takes things down in the reverse order of SetUp: the thread is stopped first, then the module
  // goes before the session it was built on, and the server goes last.
  void TearDown() override {
    module->stop();
    module.reset();
    session.reset();
    moduleSession.reset();
    server.reset();
  }

  // Looks for the node under `path` that holds advisor waves and takes its latest value. If there
  // is none, it records a failure and returns empty vectors, so a caller that indexes the result
  // depends on the path being right.
  Wave wave(char const* path) {
    for (auto const& [name, node] : module->getNodes(path)) {
      if (auto const* data = dynamic_cast<QxData<CoreAdvisorWave> const*>(node.get())) {
        auto const& w = data->getLast();
        return Wave{w.doubleSignal("grid"), w.doubleSignal("x"), w.doubleSignal("y")};
      }
    }
    ADD_FAILURE() << "no wave " << path;
    return {};
  }
  double value(char const* path) { return module->getDouble(path); }
  // Reads a vector parameter back as doubles. The node holds raw bytes, so the element count is
  // the byte size divided by 8 (320 bytes give the 40 FIR coefficients), and memcpy avoids reading
  // the buffer through a pointer of another type.
  std::vector<double> vector(char const* path) {
    auto const data = module->getVector(path);
    auto const& bytes = *data.vectorData();
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  void setVector(char const* path, std::vector<double> const& v) { module->set(path, CoreVectorData(v)); }

  // Writes a waveform of 16-bit words and its descriptors to AWG `awg`.
  void writeAwg(int awg, std::string const& descriptors, int waveIndex, std::vector<std::int16_t> const& words) {
    std::string const base = "/dev8000/awgs/" + std::to_string(awg) + "/waveform/";
    // The samples go out as unsigned 16-bit words with their bit patterns unchanged; the module
    // reads them as signed again, as the -32768 case below shows. They are written before the
    // descriptors, so a new descriptor does not announce words that are still to come.
    session->setVector(NodePath(base + "waves/" + std::to_string(waveIndex)), words.data(),
                       QX_VECTOR_ELEMENT_TYPE_UINT16, words.size());
    // The length counts the terminating zero of the string, hence the + 1.
    session->setVector(NodePath(base + "descriptors"), descriptors.c_str(), QX_VECTOR_ELEMENT_TYPE_ASCIIZ,
                       descriptors.size() + 1);
  }

  ::testing::AssertionResult waitFor(std::string const& what, std::function<bool()> const& done) {
    // Needed for changes that arrive through the server. A read from the module waits for sets
    // made on the module itself, but not for a node write by the other session, so the effect has
    // to be polled for.
    return waitUntil(what, done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  }

  // The log and the carrier are declared before the module and so outlive it, even if a test ends
  // without the resets in TearDown.
  LogCapture log;
  threading::ExceptionCarrier carrier{4};
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<ClientSession> moduleSession;
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<PrecompAdvisor> module;
};

// The expected values are fractions of a signed 18-bit word. 0.1 · 2^17 = 13107.2 is held as 13107
// / 2^17. 1.0 would need 131072, one more than the word can hold, and becomes 131071 / 2^17, while
// -1.0 fits exactly.
TEST(PrecompRounding, FpgaWords) {
  struct Case {
    double value;
    bool keepNonZero;
    int maxShift;
    double expected;
  };
  // Small values are scaled up further to keep digits: 0.01 becomes 10486 / 2^20, and 0.0625 meets
  // the upper limit again as 131071 / 2^21. 1e-10 is below half of the finest step, 2^-29, so it
  // becomes 0 unless keepNonZero asks for that step; a true 0 stays 0 either way. With a maximum
  // shift of 10, 1e-4 becomes 13422 / 2^27.
  for (auto const& c : {Case{0.1, false, 0, 0.09999847412109375}, Case{0.01, false, 0, 0.010000228881835938},
                        Case{-1.0, false, 0, -1.0}, Case{1.0, false, 0, 0.9999923706054688},
                        Case{0.0625, false, 0, 0.0624995231628418}, Case{-0.0625, false, 0, -0.0625},
                        Case{1e-10, true, 0, 1.862645149230957e-09}, Case{1e-10, false, 0, 0.0},
                        Case{1e-4, false, 10, 13422.0 / 134217728.0}, Case{0.0, true, 0, 0.0},
                        Case{std::numeric_limits<double>::quiet_NaN(), false, 0, 0.0}}) {
    EXPECT_EQ(PrecompAdvisor::roundtoFPGA(c.value, c.keepNonZero, c.maxShift), c.expected) << c.value;
  }
  // Here the step is fixed at 2^-15: 0.1 · 32768 = 3276.8 is rounded to 3277, and 3277 / 32768 is
  // the expected value.
  EXPECT_EQ(PrecompAdvisor::RoundToQNotation(0.1, 15), 0.100006103515625);
}

// The filter works in place and takes the recursive coefficients first, then the feed-forward
// ones. Values before the first sample count as 0.
TEST(PrecompRounding, LinearFilterAndItsInverse) {
  std::vector<double> x{1, 2, 3, 4, 5, 6};
  std::vector<double> y = x;
  // a0 = 2 scales both sides: y_i = (x_i + x_(i-1)) / 2 + 0.25 y_(i-1).
  PrecompAdvisor::applyLinearFilter({2.0, -0.5}, {1.0, 1.0}, y);
  std::vector<double> expected(x.size());
  // Worked by hand, the first outputs are 1 / 2 = 0.5 and (2 + 1) / 2 + 0.25 · 0.5 = 1.625.
  for (std::size_t i = 0; i < x.size(); ++i) {
    expected[i] = (x[i] + (i > 0 ? x[i - 1] : 0.0)) / 2.0 + (i > 0 ? 0.25 * expected[i - 1] : 0.0);
    EXPECT_DOUBLE_EQ(y[i], expected[i]) << i;
  }
  // Swapping the two coefficient lists inverts the filter. The second sample comes back as 2 ·
  // 1.625 - 0.5 · 0.5 - 1 = 2.
  PrecompAdvisor::applyLinearFilter({1.0, 1.0}, {2.0, -0.5}, y);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-12) << i;
}

TEST_F(PrecompAdvisorTest, FreshModuleSimulatesAStep) {
  auto const initial = wave("wave/output/initialwave");
  // The default wave has 96 samples before time 0. The step is still 0 at time 0 (index 96) and is
  // 1 from the next sample on, unlike the pulse of source 1, whose single 1 lies at index 96
  // itself.
  ASSERT_EQ(initial.grid.size(), 1500u);
  EXPECT_EQ(initial.grid[0], -96.0 / kFs);
  EXPECT_EQ(initial.grid[96], 0.0);
  EXPECT_EQ(initial.x[96], 0.0);
  EXPECT_EQ(initial.x[97], 1.0);
  // With no stage enabled the waves are passed on unchanged, so exact equality is expected, and
  // the latency is 0 instead of the 72 samples that are added once a stage is on.
  EXPECT_EQ(wave("wave/output/forwardwave").x, initial.x);
  EXPECT_EQ(wave("wave/output/backwardwave").x, initial.x);
  EXPECT_EQ(wave("wave/output/backwardwave").y, std::vector<double>(1500, 0.0));
  EXPECT_EQ(value("latency/value"), 0.0);
  EXPECT_EQ(value("samplingfreq"), kFs);
  EXPECT_EQ(module->progress(), 0.5);
}

TEST_F(PrecompAdvisorTest, SnapsSettingsToWhatTheInstrumentApplies) {
  struct Case {
    char const* path;
    double set;
    double expected;
  };
  // Delays become whole samples: 1e-9 s is 2.4 samples and is held as 2, 1e-6 s is limited to 248
  // samples, and a negative delay becomes 0.
  for (auto const& c : {Case{"bounces/0/delay", 5e-9, 5e-9}, Case{"bounces/0/delay", 1e-9, 8.333333333333334e-10},
                        Case{"bounces/0/delay", 1e-6, 1.0333333333333333e-07}, Case{"bounces/0/delay", 0.0, 0.0},
                        Case{"bounces/0/delay", -1.0, 0.0}, Case{"bounces/0/amplitude", 2.0, 1.0},
                        Case{"highpass/0/timeconstant", 1e-3, 9.986438095238095e-04},
                        Case{"highpass/0/timeconstant", 1e-6, 1.000000953675226e-06},
                        Case{"highpass/0/timeconstant", 1e-12, 2.0833492280265404e-10},
                        Case{"highpass/0/timeconstant", 1.0, 0.11184810666666667},
                        Case{"highpass/0/timeconstant", std::numeric_limits<double>::quiet_NaN(),
                             2.0833492280265404e-10},
                        Case{"wave/input/awgindex", 9, 8}}) {
    module->set(c.path, c.set);
    EXPECT_DOUBLE_EQ(value(c.path), c.expected) << c.path << " " << c.set;
  }
  // A snapped value set again stays.
  module->set("highpass/0/timeconstant", 1.000000953675226e-06);
  // Exact equality is needed here: a client that writes back what it has read must not make the
  // setting drift.
  EXPECT_EQ(value("highpass/0/timeconstant"), 1.000000953675226e-06);

  module->set("exponentials/3/timeconstant", 1e-6);
  module->set("exponentials/3/amplitude", 0.1);
  EXPECT_NEAR(value("exponentials/3/timeconstant"), 9.99967e-07, 1e-11);
  EXPECT_NEAR(value("exponentials/3/amplitude"), 0.1000024, 1e-7);
  // The instrument holds a pair of coefficients, not the time constant and amplitude. The second
  // one is 2980 / 32768, a multiple of 2^-15, which is why the amplitude reads back as about
  // 0.1000024 instead of 0.1.
  auto const [alphaQ, kq] = module->calcExpFilterParams(1e-6, 0.1);
  EXPECT_EQ(alphaQ, 3.7872791290283203e-4);
  EXPECT_EQ(kq, 0.0909423828125);
  // The snapped pair maps back onto the same coefficients.
  auto const again = module->calcExpFilterParams(value("exponentials/3/timeconstant"), value("exponentials/3/amplitude"));
  EXPECT_EQ(again.first, alphaQ);
  EXPECT_EQ(again.second, kq);
  // A time constant whose decay a sample rounds to nothing (coefficient 0) is unbounded, never negative.
  for (double const tau : {1e300, std::numeric_limits<double>::infinity()}) {
    module->set("exponentials/3/timeconstant", tau);
    EXPECT_EQ(module->calcExpFilterParams(tau, value("exponentials/3/amplitude")).first, 0.0);
    // The bound is the largest finite double, so an infinite setting is not published as infinity.
    EXPECT_EQ(value("exponentials/3/timeconstant"), std::numeric_limits<double>::max()) << tau;
  }

  struct FirCase {
    std::vector<double> set;
    double first;
  };
  // A coefficient is rounded to steps of 2^-15, limited to -4 to 4, and NaN becomes 0. The list
  // has 40 entries whatever is set: one value is filled up with zeros, and the 50 values below are
  // cut off after the fortieth.
  for (auto const& c : {FirCase{{0.1}, 0.100006103515625}, FirCase{{5.0}, 4.0}, FirCase{{-7.0}, -4.0},
                        FirCase{{std::numeric_limits<double>::quiet_NaN()}, 0.0}}) {
    setVector("fir/coefficients", c.set);
    auto const fir = vector("fir/coefficients");
    ASSERT_EQ(fir.size(), 40u);
    EXPECT_EQ(fir[0], c.first);
    EXPECT_EQ(fir[39], 0.0);
  }
  std::vector<double> fifty(50, 0.5);
  setVector("fir/coefficients", fifty);
  EXPECT_EQ(vector("fir/coefficients"), std::vector<double>(40, 0.5));
}

TEST_F(PrecompAdvisorTest, ForwardAndBackwardStages) {
  module->set("wave/input/source", std::int64_t{1});
  // The delay is an exact number of samples, so snapping leaves it alone and the loop below can
  // use the index offset 12 directly.
  module->set("bounces/0/delay", 12.0 / kFs);
  module->set("bounces/0/amplitude", 0.5);
  module->set("bounces/0/enable", std::int64_t{1});
  auto const x = wave("wave/output/initialwave").x;
  ASSERT_EQ(x[96], 1.0);
  auto const forward = wave("wave/output/forwardwave").x;
  auto const backward = wave("wave/output/backwardwave").x;
  // Forward adds the echo of the input, backward subtracts the echo of its own output. The pulse
  // at index 96 thus gives 0.5 at 108 going forward, but -0.5 at 108, 0.25 at 120 and -0.125 at
  // 132 going backward. These are powers of two, so the comparison can be exact.
  std::vector<double> inverse(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(forward[i], x[i] + (i >= 12 ? 0.5 * x[i - 12] : 0.0)) << i;
    inverse[i] = x[i] - (i >= 12 ? 0.5 * inverse[i - 12] : 0.0);
    EXPECT_EQ(backward[i], inverse[i]) << i;
  }
  // 72 samples count once as soon as a stage is enabled, and the bounce stage adds 32 of its own.
  EXPECT_EQ(value("latency/value"), (72.0 + 32.0) / kFs);
  // A NaN echo amplitude would make the waves NaN from the echo on: it is refused, and amplitude and waves stay.
  EXPECT_EQ(testing::failureOf([&] { module->set("bounces/0/amplitude", std::numeric_limits<double>::quiet_NaN()); }),
            "The value nan of the module parameter /bounces/0/amplitude is no number: it takes -1 to 1.");
  // An amplitude of 2 is limited to 1, whereas NaN makes the set itself fail, because there is no
  // nearest allowed value to take.
  EXPECT_EQ(value("bounces/0/amplitude"), 0.5);
  EXPECT_EQ(wave("wave/output/forwardwave").x, forward);

  // Latency shifts only the forward wave's time axis.
  module->set("latency/enable", std::int64_t{1});
  auto const shifted = wave("wave/output/forwardwave");
  auto const grid = wave("wave/output/initialwave").grid;
  EXPECT_EQ(shifted.x, forward);
  EXPECT_EQ(shifted.grid[0], grid[0] + value("latency/value"));
  module->set("latency/enable", std::int64_t{0});
  // The bounce stage is still on at this point, so the time axis returns because of the latency
  // switch alone.
  EXPECT_EQ(wave("wave/output/forwardwave").grid, grid);
  module->set("bounces/0/enable", std::int64_t{0});

  // The high-pass takes each block's sum at the block's first sample.
  module->set("wave/input/source", std::int64_t{0});
  module->set("highpass/0/enable", std::int64_t{1});
  // Each output is x + a · (2 · S - x), where S is the sum of the input up to the end of the
  // current block of 8 samples. The block from 96 to 103 holds seven ones, so index 96 gives 14a
  // and index 97 gives 1 + 13a. The next block raises S to 15, so index 104 gives 1 + 29a.
  double const a = 1.0 / (2.0 * value("highpass/0/timeconstant") * kFs);
  auto const hp = wave("wave/output/forwardwave").x;
  EXPECT_DOUBLE_EQ(hp[95], 0.0);
  EXPECT_DOUBLE_EQ(hp[96], 14.0 * a);
  EXPECT_DOUBLE_EQ(hp[97], 1.0 + 13.0 * a);
  EXPECT_DOUBLE_EQ(hp[104], 1.0 + 29.0 * a);
  module->set("highpass/0/enable", std::int64_t{0});

  // Two exponential stages and the FIR stage: 2 x 88 + 136 + 72 samples.
  module->set("exponentials/0/enable", std::int64_t{1});
  module->set("exponentials/5/enable", std::int64_t{1});
  module->set("fir/enable", std::int64_t{1});
  EXPECT_EQ(value("latency/value"), 384.0 / kFs);
  EXPECT_DOUBLE_EQ(value("latency/value"), 1.6e-7);
  // Amplitudes of 0 and the unit FIR leave both waves as they were.
  EXPECT_EQ(wave("wave/output/forwardwave").x, wave("wave/output/initialwave").x);
  EXPECT_EQ(wave("wave/output/backwardwave").x, wave("wave/output/initialwave").x);

  // An exponential stage as the instrument applies it against its ideal
  // inverse: the backward wave run forward again gives the step back.
  module->set("exponentials/0/amplitude", 0.2);
  module->set("fir/enable", std::int64_t{0});
  module->set("exponentials/5/enable", std::int64_t{0});
  auto const back = wave("wave/output/backwardwave").x;
  auto const [alphaQ, kq] = module->calcExpFilterParams(value("exponentials/0/timeconstant"),
                                                        value("exponentials/0/amplitude"));
  std::vector<double> again = back;
  // Both coefficient lists add up to alphaQ, so a constant input passes with gain 1. A unit step
  // starts at 1 - kq · (1 - alphaQ) and approaches 1 from there, which is why the forward wave has
  // still not reached 1 at index 500 below.
  PrecompAdvisor::applyLinearFilter({1.0, -(1.0 - alphaQ)},
                                    {kq * alphaQ + (1.0 - kq), -(1.0 - kq) * (1.0 - alphaQ)}, again);
  auto const step = wave("wave/output/initialwave").x;
  for (std::size_t i = 0; i < step.size(); i += 50) EXPECT_NEAR(again[i], step[i], 1e-12) << i;
  auto const fwd = wave("wave/output/forwardwave").x;
  EXPECT_EQ(fwd[96], 0.0);
  EXPECT_NE(fwd[500], 1.0);
}

TEST_F(PrecompAdvisorTest, TestWaves) {
  // Lengths below 200 are raised to 200. With index 96 at time 0, the last sample, index 199, lies
  // at 103 / fs.
  module->set("wave/input/length", std::int64_t{50});
  EXPECT_EQ(module->getInt("wave/input/length"), 200);
  auto const step = wave("wave/output/initialwave");
  ASSERT_EQ(step.grid.size(), 200u);
  EXPECT_EQ(step.grid.front(), -96.0 / kFs);
  EXPECT_EQ(step.grid.back(), 103.0 / kFs);
  EXPECT_EQ(step.x[96], 0.0);
  EXPECT_EQ(step.x[97], 1.0);

  module->set("wave/input/source", std::int64_t{7});
  // An unknown source falls back to 0, the step.
  EXPECT_EQ(module->getInt("wave/input/source"), 0);

  module->set("wave/input/samplingfreq", 2.4e6);
  module->set("wave/input/gain", 2.0);
  module->set("wave/input/offset", 0.5);
  module->set("wave/input/delay", 1e-6);
  setVector("wave/input/inputvector", {0.0, 1.0});
  module->set("wave/input/source", std::int64_t{3});
  // Two samples at 2.4 MHz lie 1000 periods of the 2.4 GHz clock apart, and counting both ends
  // gives 1001 samples. They are interpolated linearly, then scaled and offset, so the wave runs
  // from 0.5 to 2.5. Its time axis starts at the input delay, without the 96 leading samples of
  // the step.
  EXPECT_EQ(module->getInt("wave/input/length"), 1001);
  EXPECT_EQ(module->getString("wave/input/statusstring"), "OK");
  auto const user = wave("wave/output/initialwave");
  ASSERT_EQ(user.x.size(), 1001u);
  for (std::size_t j = 0; j < user.x.size(); j += 100) {
    EXPECT_NEAR(user.x[j], 0.5 + 2.0 * static_cast<double>(j) / 1000.0, 1e-9) << j;
    EXPECT_NEAR(user.grid[j], static_cast<double>(j) / kFs + 1e-6, 1e-18) << j;
  }

  setVector("wave/input/inputvector", {1.0});
  EXPECT_EQ(module->getString("wave/input/statusstring"),
            "Source wave contains less than 2 samples, resampling impossible - ignoring");
  // A source wave that is refused does not clear the result: the last accepted wave stays through
  // the refusals that follow, and only the status string tells of them.
  EXPECT_EQ(wave("wave/output/initialwave").x, user.x);
  EXPECT_TRUE(loggedPrecomp(log, "precompensationAdvisor: Source wave contains less than 2 samples"));
  module->set("wave/input/samplingfreq", kFs);
  // At equal rates the sample count is unchanged, so 199 samples miss the minimum by one.
  setVector("wave/input/inputvector", std::vector<double>(199, 0.0));
  EXPECT_EQ(module->getString("wave/input/statusstring"),
            "Resampling of the source wave to the target sample frequency will result in less than 200 samples - "
            "ignoring");
  // A source rate of 0 would stretch the wave without bound, so it is refused by the upper limit
  // on the sample count.
  module->set("wave/input/samplingfreq", 0.0);
  EXPECT_EQ(module->getString("wave/input/statusstring"),
            "Resampling of the source wave to the target sample frequency will result in more than 10M samples - "
            "ignoring");
  module->set("wave/input/gain", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(wave("wave/output/initialwave").x, user.x);

  module->set("wave/input/source", std::int64_t{1});
  module->set("wave/input/length", std::int64_t{20000000});
  // The length is capped at 10 million samples, and the wave is really computed at that size,
  // which is what the long flush timeout of the fixture is for.
  EXPECT_EQ(module->getInt("wave/input/length"), 10000000);
  auto const pulse = wave("wave/output/initialwave");
  ASSERT_EQ(pulse.x.size(), 10000000u);
  EXPECT_EQ(pulse.x[96], 1.0);
  EXPECT_EQ(pulse.grid[96], 0.0);
  EXPECT_EQ(pulse.x[97], 0.0);
}

TEST_F(PrecompAdvisorTest, ReadsTheSelectedAwgChannel) {
  module->set("device", std::string("DEV8000"));
  // Channels are counted across the AWGs, two to each: index 3 is the second channel of AWG 1, the
  // one written below. The first channel carries -i, so reading the wrong word of a frame would
  // show at once.
  module->set("wave/input/awgindex", std::int64_t{3});
  module->set("wave/input/waveindex", std::int64_t{5});
  module->set("wave/input/source", std::int64_t{2});
  std::vector<std::int16_t> words;
  for (int i = 0; i < 1000; ++i) {
    words.push_back(static_cast<std::int16_t>(-i));
    words.push_back(static_cast<std::int16_t>(i == 0 ? 32767 : i == 1 ? -32768 : 3 * i));
  }
  std::string const entry = R"({"channels": "2", "length": "1000", "marker_bits": "0;0"})";
  writeAwg(1, R"({"waveforms": [{"channels": "1", "length": "4", "marker_bits": "0"},
      {"channels": "1", "length": "4", "marker_bits": "0"}, )" + entry + "]}",
           2, words);
  ASSERT_TRUE(waitFor("the AWG wave", [&] { return wave("wave/output/initialwave").x.size() == 1000; }));
  // Wave 5 was asked for but the descriptors list three, so the index is limited to the last one,
  // 2.
  EXPECT_EQ(module->getInt("wave/input/waveindex"), 2);
  EXPECT_EQ(module->getInt("wave/input/length"), 1000);
  auto const loaded = wave("wave/output/initialwave");
  EXPECT_EQ(loaded.x[0], 1.0);
  // Words are divided by 32767, so full scale is exactly 1 and the most negative word comes out
  // slightly below -1.
  EXPECT_EQ(loaded.x[1], -1.000030518509476);
  EXPECT_EQ(loaded.x[7], 21.0 / 32767.0);
  EXPECT_EQ(loaded.grid[10], 10.0 / kFs);

  // With markers a frame is three words wide; channel 1 is its second word.
  std::vector<std::int16_t> marked;
  for (int i = 0; i < 150; ++i) {
    for (std::int16_t w : {std::int16_t(0), static_cast<std::int16_t>(i), std::int16_t(7)}) marked.push_back(w);
  }
  // Numbers are accepted in the descriptors as well as numbers in strings, and the empty entries
  // of waves that are not selected do no harm.
  writeAwg(1, R"({"waveforms": [{}, {}, {"channels": 2, "length": 150, "marker_bits": "1;0"}]})", 2, marked);
  ASSERT_TRUE(waitFor("the marked wave", [&] { return wave("wave/output/initialwave").x.size() == 150; }));
  // The length parameter keeps its minimum of 200, although the loaded wave has its own 150
  // samples.
  EXPECT_EQ(module->getInt("wave/input/length"), 200);
  EXPECT_EQ(wave("wave/output/initialwave").x[149], 149.0 / 32767.0);

  // A descriptor the module cannot use leaves the wave and the module as they were.
  struct Refusal {
    char const* descriptors;
    char const* logged;
  };
  for (auto const& bad : {Refusal{"not json", "Error parsing JSON: (not json)"},
                          Refusal{"{}", "unusable AWG waveform descriptors"},
                          Refusal{R"({"waveforms": {"a": {"channels": "1"}}})", "No AWG waves on the device."},
                          Refusal{R"({"waveforms": [{"channels": "x1", "length": "4", "marker_bits": "0"}]})",
                                  "is not an unsigned decimal number: x1"}}) {
    writeAwg(1, bad.descriptors, 2, marked);
    // The wave does not change on a refusal, so the log message is the sign that the descriptors
    // were handled. Each expected text differs from the others, so an earlier message cannot end a
    // later wait.
    ASSERT_TRUE(waitFor(bad.logged, [&] { return loggedPrecomp(log, bad.logged); }));
  }
  writeAwg(1, R"({"waveforms": [{"channels": "1", "length": "20000000", "marker_bits": "0"}]})", 2, marked);
  ASSERT_TRUE(waitFor("the long wave's warning", [&] {
    return loggedPrecomp(log,
                         "AWG wave is too long to be loaded into Precompensation Advisor. Length: 20000000. Maximum "
                         "allowed: 10000000");
  }));
  EXPECT_EQ(wave("wave/output/initialwave").x.size(), 150u);
}

// Sets queued while the module thread is busy are applied in one drain: the
// waves are computed once, and they are those that the same sets applied
// one at a time give.
TEST_F(PrecompAdvisorTest, SetsArrivingTogetherRecomputeOnce) {
  std::vector<double> fir(40, 0.0);
  fir[0] = 0.9;
  fir[8] = 0.05;
  fir[13] = -0.02;
  // Makes the same 34 sets on either module. Reading a parameter waits until the sets before it
  // are applied, so with `oneAtATime` each set is handled alone, and without it they pile up in
  // the queue.
  auto const apply = [&](CoreModule& target, bool oneAtATime) {
    auto const flush = [&] {
      if (oneAtATime) target.getDouble("latency/value");
    };
    target.set("wave/input/length", std::int64_t{3000});
    flush();
    for (int n = 0; n < 8; ++n) {
      std::string const stage = "exponentials/" + std::to_string(n) + "/";
      target.set(stage + "timeconstant", 1e-8 * (n + 1));
      flush();
      target.set(stage + "amplitude", n % 2 == 0 ? 0.02 * (n + 1) : -0.01 * n);
      flush();
      target.set(stage + "enable", std::int64_t{1});
      flush();
    }
    for (auto const& [path, v] : {std::pair{"highpass/0/timeconstant", 1e-6}, std::pair{"bounces/0/delay", 7e-9},
                                  std::pair{"bounces/0/amplitude", 0.3}}) {
      target.set(path, v);
      flush();
    }
    for (char const* path : {"highpass/0/enable", "bounces/0/enable", "fir/enable", "latency/enable"}) {
      target.set(path, std::int64_t{1});
      flush();
    }
    target.set("fir/coefficients", CoreVectorData(fir));
    flush();
    // This amplitude was already set to 0.06 in the loop, so the batch also shows that the later
    // of two sets to one parameter wins.
    target.set("exponentials/2/amplitude", 0.07);
    flush();
  };

  // The module thread waits in its sleep until every set is queued.
  std::mutex mutex;
  std::condition_variable changed;
  // These locals are captured by reference in the sleep function, so they are declared before the
  // module whose thread uses them.
  bool hold = true;
  int parked = 0;
  auto held = std::make_shared<PrecompAdvisor>(carrier, *moduleSession, "", "");
  held->setSleepFunction([&](std::chrono::milliseconds) {
    std::unique_lock lock(mutex);
    ++parked;
    changed.notify_all();
    // Once `hold` is false the wait returns at once, so later sleeps of the thread pass straight
    // through.
    changed.wait(lock, [&] { return !hold; });
  });
  held->setFlushTimeout(std::chrono::minutes(5));
  held->start();
  {
    std::unique_lock lock(mutex);
    // The sets may be queued only when the thread is known to be parked. Otherwise it could take
    // some of them early and compute the waves more than once.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return parked > 0; }));
  }
  // Counted only after the thread has parked, so computations made while the module started are
  // left out.
  std::uint64_t const before = held->recomputations();
  apply(*held, false);
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  changed.notify_all();
  // This read is served after the queued sets, so the count below is final. The sum is 1040
  // samples: eight exponential stages, the high-pass, the bounce, the FIR stage and the common 72.
  EXPECT_EQ(held->getDouble("latency/value"), (8 * 88.0 + 96 + 32 + 136 + 72) / kFs);
  EXPECT_EQ(held->recomputations() - before, 1u);

  std::uint64_t const single = module->recomputations();
  apply(*module, true);
  EXPECT_GT(module->recomputations() - single, 20u);
  auto const together = [&](char const* path) {
    for (auto const& [name, node] : held->getNodes(path)) {
      if (auto const* data = dynamic_cast<QxData<CoreAdvisorWave> const*>(node.get())) return data->getLast();
    }
    ADD_FAILURE() << "no wave " << path;
    return CoreAdvisorWave();
  };
  for (char const* path : {"wave/output/initialwave", "wave/output/forwardwave", "wave/output/backwardwave"}) {
    auto const expected = wave(path);
    auto const got = together(path);
    ASSERT_EQ(got.doubleSignal("x").size(), 3000u) << path;
    EXPECT_EQ(got.doubleSignal("grid"), expected.grid) << path;
    EXPECT_EQ(got.doubleSignal("x"), expected.x) << path;
    EXPECT_EQ(got.doubleSignal("y"), expected.y) << path;
  }
  // Guards the comparison above: if the stages or the latency had no effect, both modules would
  // agree trivially.
  EXPECT_NE(wave("wave/output/forwardwave").x, wave("wave/output/initialwave").x);
  EXPECT_NE(wave("wave/output/forwardwave").grid, wave("wave/output/initialwave").grid);
  for (char const* path : {"highpass/0/timeconstant", "bounces/0/delay", "exponentials/3/amplitude"}) {
    EXPECT_EQ(held->getDouble(path), value(path)) << path;
  }
  // Stops the thread while the mutex and condition variable used by its sleep function still
  // exist.
  held->stop();
}

TEST_F(PrecompAdvisorTest, FollowsTheSampleClock) {
  module->set("bounces/0/delay", 1e-9);
  // Selects the instrument whose sample clock the module follows.
  module->set("device", std::string("dev8000"));
  // The new rate is stored before its callback snaps and rebuilds: wait for
  // the test wave, which is rebuilt last.
  std::uint64_t const before = module->recomputations();
  session->setDouble(NodePath("/dev8000/system/clocks/sampleclock/freq"), 2.0e9);
  ASSERT_TRUE(waitFor("the new time axis", [&] { return wave("wave/output/initialwave").grid[0] == -96.0 / 2.0e9; }));
  EXPECT_EQ(value("samplingfreq"), 2.0e9);
  // The stages' handlers each ask for the waves at the new rate; they are
  // computed once (the read above is served after it).
  EXPECT_EQ(module->recomputations() - before, 1u);
  // The delay is two samples at either rate: 2 / 2.0e9 is exactly 1e-9 s, and back at 2.4 GHz it
  // is 8.33e-10 s again.
  EXPECT_EQ(value("bounces/0/delay"), 1e-9);
  auto const step = wave("wave/output/initialwave");
  EXPECT_NEAR(step.grid[1] - step.grid[0], 1.0 / 2.0e9, 1e-22);
  session->setDouble(NodePath("/dev8000/system/clocks/sampleclock/freq"), 2.4e9);
  ASSERT_TRUE(waitFor("the time axis back", [&] { return wave("wave/output/initialwave").grid[0] == -96.0 / kFs; }));
  EXPECT_DOUBLE_EQ(value("bounces/0/delay"), 8.333333333333334e-10);
}

}  // namespace
}  // namespace tolva::testing
