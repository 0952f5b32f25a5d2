// Compensation steps of a running impedance module on the simulated JVIA, end to end: the module's sweeper
// sweeps the load the test places on the impedance unit while the test moves the instrument's clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/impedance/impedance_fixture.h"
#include "sim/impedance_model.h"

namespace tolva::testing {
namespace {

constexpr std::uint64_t kJvTicksPer10ms = 600000;  // the analyzer's 60 MHz

std::size_t countOf(std::string const& text, std::string const& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct ImpedanceRun : ImpedanceFixture {
  ImpedanceRun() {
    setup.setDouble(NodePath("/dev7000/imps/0/demod/rate"), 1000.0);
    for (char const* demod : {"/dev7000/demods/0", "/dev7000/demods/2"}) {
      setup.setInt(NodePath(std::string(demod) + "/enable"), 1);
      setup.setDouble(NodePath(std::string(demod) + "/rate"), 1000.0);
    }
    setup.setDouble(NodePath("/dev7000/sigouts/0/amplitudes/0"), 0.5);
    module = makeModule();
    // Every sleep of the module is short, and the sleeps of a compensation step are a record of it: the step
    // sleeps 500 ms before it starts the sweep of a range, then 100 ms before each look at the sweep's progress.
    module->setSleepFunction([this](std::chrono::milliseconds duration) {
      {
        std::lock_guard lock(sleepsMutex);
        if (duration == std::chrono::milliseconds(500)) {
          rangeProgress.emplace_back();
        } else if (duration == std::chrono::milliseconds(100) && !rangeProgress.empty()) {
          rangeProgress.back().push_back(Inspect::progress(*module));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    module->start();
    module->set("device", std::string("dev7000"));
    module->set("freq/start", 1000.0);
    module->set("freq/stop", 10000.0);
    module->set("freq/samplecount", std::int64_t{2});
    module->execute();
  }

  // The module's sleeps use the record below: the thread ends first.
  ~ImpedanceRun() override { module->stop(); }

  void load(sim::ImpedanceLoad::Kind kind, double r, double c) {
    server.setImpedanceLoad("dev7000", sim::ImpedanceLoad{kind, r, c, 0.0});
  }
  // Moves the analyzer's clock 10 ms at a time until `done` holds.
  template <class Done>
  ::testing::AssertionResult drive(std::string const& what, Done&& done) {
    return waitUntil(
        what, done,
        [&] {
          server.advance(kJvTicksPer10ms);
          std::this_thread::yield();
        },
        std::chrono::seconds(240));
  }
  // Requests `step` and waits for the module to reset "calibrate".
  ::testing::AssertionResult measure(std::int64_t step) {
    module->set("step", step);
    module->set("calibrate", std::int64_t{1});
    return drive("the end of step " + std::to_string(step), [&] { return module->getInt("calibrate") == 0; });
  }
  std::string message() { return module->getString("message"); }
  // Requests the short of an SO compensation and waits for the module's first look at its sweep.
  ::testing::AssertionResult shortStepSweeping() {
    module->set("mode", std::int64_t{3});
    load(sim::ImpedanceLoad::Kind::shortCircuit, 0.01, 0.0);
    module->set("step", std::int64_t{0});
    module->set("calibrate", std::int64_t{1});
    return drive("a look at the sweep", [&] {
      std::lock_guard lock(sleepsMutex);
      return !rangeProgress.empty() && !rangeProgress.back().empty();
    });
  }

  std::shared_ptr<ImpedanceModule> module;
  std::mutex sleepsMutex;
  // Per range swept, the module's progress at each of its looks (the first still that of the range before).
  std::vector<std::vector<double>> rangeProgress;
};

TEST_F(ImpedanceRun, AShortOpenCompensationMeasuresTheShortOnOneRange) {
  module->set("mode", std::int64_t{3});
  load(sim::ImpedanceLoad::Kind::shortCircuit, 0.01, 0.0);
  ASSERT_TRUE(measure(0));
  auto const text = message();
  EXPECT_EQ(module->getInt("status"), 1) << text;
  EXPECT_EQ(countOf(text, "Measurement Rs = "), 1u) << text;
  EXPECT_NE(text.find("Calibration step SHORT successfully finished."), std::string::npos) << text;
  EXPECT_EQ(module->getInt("step"), 1);
  auto const& traces = Inspect::traces(*module);
  ASSERT_EQ(traces.traces.size(), 1u);
  ASSERT_EQ(traces.traces[0].shortData.size(), 2u);
  EXPECT_NEAR(traces.traces[0].shortData[0].real(), 0.01, 1e-6);
  EXPECT_EQ(traces.traces[0].frequency, (std::vector<double>{1000.0, 10000.0}));
  // The drive amplitude is put back.
  EXPECT_EQ(real("/dev7000/sigouts/0/amplitudes/0"), 0.5);
}

// A step that lacks a streaming demodulator or a drive says which before it sweeps anything; once the
// instrument is set, the same request measures.
TEST_F(ImpedanceRun, AStepWithoutItsDemodulatorsOrADriveSaysWhatIsMissingAndSweepsNothing) {
  module->set("mode", std::int64_t{3});
  load(sim::ImpedanceLoad::Kind::shortCircuit, 0.01, 0.0);
  struct Missing {
    char const* node;
    double off;
    double on;
    char const* text;
  };
  for (auto const& c : {Missing{"/dev7000/demods/2/enable", 0, 1,
                                "The voltage demodulator 2 does not stream (/dev7000/demods/2/enable is 0)."},
                        Missing{"/dev7000/demods/0/enable", 0, 1,
                                "The current demodulator 0 does not stream (/dev7000/demods/0/enable is 0)."},
                        Missing{"/dev7000/sigouts/0/amplitudes/0", 0.0, 0.5,
                                "There is no drive amplitude (/dev7000/sigouts/0/amplitudes/0 is 0)."}}) {
    SCOPED_TRACE(c.node);
    std::string const node = c.node;
    bool const integer = node.ends_with("/enable");
    auto const put = [&](double value) {
      if (integer) {
        setup.setInt(NodePath(node), static_cast<std::int64_t>(value));
      } else {
        setup.setDouble(NodePath(node), value);
      }
    };
    put(c.off);
    ASSERT_TRUE(measure(0));
    auto const text = message();
    EXPECT_NE(text.find(std::string("Calibration step SHORT cannot start: ") + c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("Started calibration step"), std::string::npos) << text;
    EXPECT_EQ(module->getInt("status"), 0);
    {
      std::lock_guard lock(sleepsMutex);
      EXPECT_TRUE(rangeProgress.empty());
    }
    put(c.on);
  }
  ASSERT_TRUE(measure(0));
  EXPECT_EQ(module->getInt("status"), 1) << message();
}

TEST_F(ImpedanceRun, TheLoadStepOfSolMeasuresThreeRangesAndCountsProgressAcrossThem) {
  module->set("mode", std::int64_t{7});
  load(sim::ImpedanceLoad::Kind::parallelRC, 1000.0, 1e-12);
  module->set("step", std::int64_t{2});
  module->set("calibrate", std::int64_t{1});
  ASSERT_TRUE(drive("the end of the step", [&] { return module->getInt("calibrate") == 0; }));
  // The progress counts across the three sweeps: while range k of three is swept it lies between k/3 and
  // (k + 1)/3. Each sweep takes the instrument's time, which the test moves on after every look, so each is
  // looked at at least once past its first look.
  std::vector<std::vector<double>> seen;
  {
    std::lock_guard lock(sleepsMutex);
    seen = rangeProgress;
  }
  ASSERT_EQ(seen.size(), 3u);
  std::size_t looks = 0;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    for (std::size_t i = 1; i < seen[k].size(); ++i, ++looks) {
      EXPECT_GE(seen[k][i], static_cast<double>(k) / 3.0) << "range " << k << ", look " << i;
      EXPECT_LE(seen[k][i], static_cast<double>(k + 1) / 3.0 + 1e-12) << "range " << k << ", look " << i;
    }
  }
  EXPECT_GT(looks, 0u);
  auto const text = message();
  EXPECT_EQ(module->getInt("status"), 4) << text;
  EXPECT_EQ(countOf(text, "Measurement Rp = "), 3u) << text;
  EXPECT_EQ(module->getInt("step"), 0);
  auto const& traces = Inspect::traces(*module);
  ASSERT_EQ(traces.traces.size(), 3u);
  for (auto const& trace : traces.traces) {
    ASSERT_EQ(trace.loadData.size(), 2u);
    auto const z = trace.loadData[0];
    EXPECT_NEAR(std::norm(z) / z.real(), 1000.0, 1e-3);
  }
}

TEST_F(ImpedanceRun, AParameterSetDuringASweepInterruptsTheStepAndTheGuardsRestoreTheInstrument) {
  module->set("mode", std::int64_t{7});
  load(sim::ImpedanceLoad::Kind::open, 0.0, 1e-11);
  std::vector<double> before;
  auto limits = [&] {
    std::vector<double> out;
    for (char const* terminals : {"freqlimit4T", "freqlimit2T"}) {
      for (int i = 0; i < 8; ++i) {
        for (char const* leaf : {"range", "freq"}) {
          out.push_back(real("/dev7000/system/impedance/" + std::string(terminals) + "/" + std::to_string(i) + "/" +
                             leaf));
        }
      }
    }
    return out;
  };
  before = limits();
  module->set("step", std::int64_t{1});
  module->set("calibrate", std::int64_t{1});
  // The open limits are in force while the open is measured.
  ASSERT_TRUE(drive("the open's limits", [&] { return real("/dev7000/system/impedance/freqlimit2T/3/freq") == 2000.0; }));
  module->set("comment", std::string("a set during the sweep"));
  ASSERT_TRUE(drive("the end of the step", [&] { return module->getInt("calibrate") == 0; }));
  EXPECT_NE(message().find("Calibration interrupted."), std::string::npos) << message();
  EXPECT_EQ(module->getInt("status"), 0);
  EXPECT_EQ(limits(), before);
  // The module goes on: the open step is measured in full on request.
  ASSERT_TRUE(measure(1));
  EXPECT_EQ(module->getInt("status"), 2) << message();
}

// A finish during a sweep ends the step as interrupted; a new execute measures the same step in full.
TEST_F(ImpedanceRun, AFinishDuringASweepInterruptsTheStepAndAnExecuteMeasuresItAgain) {
  ASSERT_TRUE(shortStepSweeping());
  module->finish();
  ASSERT_TRUE(drive("the end of the step", [&] { return module->getInt("calibrate") == 0; }));
  EXPECT_NE(message().find("Calibration interrupted."), std::string::npos) << message();
  EXPECT_EQ(module->getInt("status"), 0);
  module->execute();
  ASSERT_TRUE(measure(0));
  EXPECT_EQ(module->getInt("status"), 1) << message();
  EXPECT_NE(message().find("Calibration step SHORT successfully finished."), std::string::npos) << message();
}

// The server gone during a sweep: the step fails, the module's thread ends and says so in "message".
TEST_F(ImpedanceRun, AServerGoneDuringASweepEndsTheModuleWithItsReason) {
  ASSERT_TRUE(shortStepSweeping());
  server.stop();
  ASSERT_TRUE(waitUntil(
      "the module's end", [&] { return static_cast<CoreModule&>(*module).finished(); },
      [] { std::this_thread::yield(); }, std::chrono::seconds(240)))
      << message();
  EXPECT_EQ(message().rfind("Error: ", 0), 0u) << message();
  EXPECT_EQ(module->getInt("status"), 0);
}

TEST_F(ImpedanceRun, ACableChangedBetweenStepsIsPutBackAndTheStepCounts) {
  module->set("mode", std::int64_t{3});
  load(sim::ImpedanceLoad::Kind::shortCircuit, 0.0, 0.0);
  ASSERT_TRUE(measure(0));
  setup.setDouble(NodePath("/dev7000/system/impedance/calib/cablelength"), 2.0);
  load(sim::ImpedanceLoad::Kind::open, 0.0, 1e-11);
  ASSERT_TRUE(measure(1));
  auto const text = message();
  EXPECT_NE(text.find("Reseted following parameters as they were changed between compensation steps:\n"
                      "Please do not change the cable length during compensation."),
            std::string::npos)
      << text;
  EXPECT_EQ(module->getInt("status"), 3) << text;
  EXPECT_EQ(real("/dev7000/system/impedance/calib/cablelength"), 1.0);
}

TEST_F(ImpedanceRun, ATransferOfAnIncompleteCompensationIsRefused) {
  module->set("mode", std::int64_t{7});
  module->set("calibrate", std::int64_t{0});
  module->set("todevice", std::int64_t{1});
  ASSERT_TRUE(drive("the refusal", [&] { return module->getInt("todevice") == 0; }));
  EXPECT_EQ(module->getInt("calibrate"), 0);
  EXPECT_EQ(integer("/dev7000/system/impedance/calib/user/valid"), 0);
}

TEST_F(ImpedanceRun, ACompleteSolCompensationIsTransferredWithItsMeasuredTraces) {
  module->set("mode", std::int64_t{7});
  load(sim::ImpedanceLoad::Kind::shortCircuit, 0.02, 0.0);
  ASSERT_TRUE(measure(0));
  load(sim::ImpedanceLoad::Kind::open, 0.0, 1e-11);
  ASSERT_TRUE(measure(1));
  load(sim::ImpedanceLoad::Kind::parallelRC, 1000.0, 1e-12);
  ASSERT_TRUE(measure(2));
  ASSERT_EQ(module->getInt("status"), 7) << message();
  module->set("comment", std::string("bench \"A\""));
  module->set("todevice", std::int64_t{1});
  ASSERT_TRUE(drive("the transfer", [&] { return module->getInt("todevice") == 0; }));
  auto const text = message();
  EXPECT_NE(text.find("Transfer to device succeeded."), std::string::npos) << text;
  auto const node = server.store().find("/dev7000/raw/impedance/calib/user/binarydata");
  CalibTraces back;
  back.parseCalibTraceBlob(std::get<sim::VectorValue>(node->value).bytes);
  auto const& measured = Inspect::traces(*module);
  ASSERT_EQ(back.traces.size(), 3u);
  EXPECT_EQ(back.header.mode, ImpedanceCalibMode::sol);
  EXPECT_EQ(back.header.comment, "bench \"A\"");
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(back.traces[r].loadData, measured.traces[r].loadData) << r;
    EXPECT_EQ(back.traces[r].currentRanges, measured.traces[r].currentRanges) << r;
  }
  // Ranges 1 and 2 borrow the short and the open of range 0.
  EXPECT_EQ(back.traces[1].shortData, measured.traces[0].shortData);
  EXPECT_EQ(back.traces[2].openData, measured.traces[0].openData);
  EXPECT_NEAR(back.traces[0].shortData[1].real(), 0.02, 1e-6);
  EXPECT_EQ(integer("/dev7000/imps/0/calib/user/enable"), 1);
}

}  // namespace
}  // namespace tolva::testing
