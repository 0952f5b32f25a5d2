// The general engine's sweep end to end against the simulated lock-in with its response model: the fast and
// the slow set mode, the scan orders, loops, reads while sweeping and the change query (the hand-over time-out
// is in sweep_read_timeout_test.cpp, with the lock-in engine's).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/exception.h"
#include "modules/sweeper/general_sweep_fixture.h"
#include "modules/sweeper/sweeper_fixture.h"
#include "modules/sweeper/thread_failure.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace tolva::testing {
namespace {

using SweepIn = detail::GeneralSweepInspector;
constexpr char const* kDemod0 = "/dev1234/demods/0/sample";
constexpr char const* kDemod1 = "/dev1234/demods/1/sample";

// True if a captured message equals the text as a whole; a message that merely contains it does
// not match.
bool sweepLogged(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m == text) return true;
  }
  return false;
}

struct GeneralSweepTest : GeneralSweepFixture {};

TEST_F(GeneralSweepTest, AFastModeSweepRecordsTheResonatorAtEachFrequency) {
  auto engine = makeEngine();
  engine->subscribe(kDemod0);
  engine->execute();
  // The mode is settled inside execute(), so it can be read before the clock has moved. It is the
  // fast one here because the measured demodulator runs on the swept oscillator.
  EXPECT_TRUE(SweepIn::fastMode(*engine));
  ASSERT_TRUE(sweepUntilFinished(*engine));
  EXPECT_EQ(engine->progress(), 1.0);
  CoreNodeTree result;
  engine->readNodes(result);
  auto const found = waves(result, kDemod0);
  ASSERT_EQ(found.size(), 1u);  // one node, one recording, one wave
  auto const& wave = found.front();
  std::vector<double> const expectedGrid{90e3, 95e3, 100e3, 105e3, 110e3};
  ASSERT_EQ(wave.doubleSignal("grid"), expectedGrid);
  // 281474976710656 is 2^48, so this allows two steps of 1.8 GHz / 2^48, about 1.28e-5 Hz in all,
  // between the frequency asked for and the one measured.
  double const resolution = 2.0 * 1.8e9 / 281474976710656.0;
  for (size_t i = 0; i < expectedGrid.size(); ++i) {
    double const f = expectedGrid[i];
    EXPECT_NEAR(wave.doubleSignal("frequency")[i], f, resolution) << i;
    auto const model = modelResponse(f);
    // The tolerance is 1e-5 of the resonator's amplitude 0.01, ten times the settling inaccuracy
    // of 1e-6 that makeEngine() sets.
    EXPECT_NEAR(wave.doubleSignal("x")[i], model.real(), 1e-5 * 0.01) << i;
    EXPECT_NEAR(wave.doubleSignal("y")[i], model.imag(), 1e-5 * 0.01) << i;
    EXPECT_EQ(wave.uint64Signal("count")[i], 50u) << i;
    auto const settle = wave.doubleSignal("settling")[i];
    // Settling time in device ticks, rounded up: 1 ms is about 1.8 million of them. Dividing by
    // the tick length and multiplying by 1.8e9 can differ in the last bit, which ceil may turn
    // into a whole tick, and the comparison below is exact.
    auto const ticks = static_cast<std::uint64_t>(std::ceil(settle / (1.0 / 1.8e9)));
    EXPECT_EQ(wave.uint64Signal("nexttimestamp")[i] - wave.uint64Signal("settimestamp")[i], ticks) << i;
  }
  // A finished recording is handed over once: the second read finds no wave.
  CoreNodeTree second;
  engine->readNodes(second);
  EXPECT_TRUE(waves(second, kDemod0).empty());
}

TEST_F(GeneralSweepTest, SlowModeSweepsAPhaseShift) {
  // The fixture leaves the oscillator at 80 kHz. At 100 kHz, the resonance, the model is 0.01 with
  // no phase of its own, so the phase shift alone turns the vector: at 60 degrees x is 0.005 and y
  // about -0.00866.
  setup.setDouble(NodePath("/dev1234/oscs/0/freq"), 100e3);
  auto engine = makeEngine();
  engine->set("gridnode", "demods/0/phaseshift");
  engine->set("start", 0.0);
  engine->set("stop", 90.0);
  engine->set("samplecount", std::int64_t{4});
  engine->subscribe(kDemod0);
  // In place before execute(), which is where the message about the mode is logged.
  LogCapture log;
  engine->execute();
  EXPECT_FALSE(SweepIn::fastMode(*engine));
  EXPECT_TRUE(sweepLogged(log, "Sweeper will run in slower synchronous set mode as sweep parameter is not a oscillator "
                          "frequency."));
  ASSERT_TRUE(sweepUntilFinished(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  auto const found = waves(result, kDemod0);
  ASSERT_EQ(found.size(), 1u);
  for (size_t i = 0; i < 4; ++i) {
    double const phi = found.front().doubleSignal("grid")[i];
    EXPECT_NEAR(phi, 30.0 * static_cast<double>(i), 1e-9);
    auto const model = modelResponse(100e3, phi);
    EXPECT_NEAR(found.front().doubleSignal("x")[i], model.real(), 1e-5 * 0.01) << i;
    EXPECT_NEAR(found.front().doubleSignal("y")[i], model.imag(), 1e-5 * 0.01) << i;
  }
}

// The swept node is an oscillator frequency, but the one subscribed demodulator runs on another
// oscillator and its samples cannot show when the new frequency has arrived. The message therefore
// differs from the one for a sweep parameter that is no oscillator frequency. The mode is known
// after execute(), so no clock is moved.
TEST_F(GeneralSweepTest, AnOscillatorNoMeasuredDemodulatorFollowsGivesTheSlowMode) {
  auto engine = makeEngine();
  engine->set("gridnode", "oscs/1/freq");
  engine->subscribe(kDemod0);  // on oscillator 0
  LogCapture log;
  engine->execute();
  EXPECT_FALSE(SweepIn::fastMode(*engine));
  EXPECT_TRUE(
      sweepLogged(log, "Sweeper will run in slower synchronous set mode. Enable controlled demodulators to get fast mode."));
}

// Grid and set timestamps per scan order.
struct ScanCase {
  std::int64_t scan;
  std::int64_t points;
  // The expected grid, compared exactly. Left empty, it makes the test look at the set timestamps
  // instead, for the order in which the points were visited.
  std::vector<double> grid;
};

// Scan 2 goes up and back down, so 3 points give 6 grid entries with 3000 twice in the middle.
// Scan 3 runs from stop to start. Scan 1 keeps the grid in place and changes the order of the
// sets, which shows in the timestamps alone.
TEST_F(GeneralSweepTest, TheScanOrdersShapeTheGridAndTheOrderOfThePoints) {
  for (auto const& c : {ScanCase{2, 3, {1000, 2000, 3000, 3000, 2000, 1000}}, ScanCase{3, 3, {3000, 2000, 1000}},
                        ScanCase{1, 5, {}}}) {
    SCOPED_TRACE(c.scan);
    auto engine = makeEngine();
    engine->set("gridnode", "demods/0/phaseshift");
    engine->set("start", 1000.0);
    engine->set("stop", 3000.0);
    engine->set("samplecount", c.points);
    engine->set("scan", c.scan);
    // Two samples a point instead of 50: the grid and the order are under test here, not the
    // measured values.
    engine->set("averaging/sample", std::int64_t{2});
    engine->subscribe(kDemod0);
    engine->execute();
    ASSERT_TRUE(sweepUntilFinished(*engine));
    CoreNodeTree result;
    engine->readNodes(result);
    auto const found = waves(result, kDemod0);
    ASSERT_EQ(found.size(), 1u);
    if (!c.grid.empty()) {
      EXPECT_EQ(found.front().doubleSignal("grid"), c.grid);
    } else {
      // Binary order: the points were set in the grid-index order 3, 1, 0, 2, 4.
      auto const& set = found.front().uint64Signal("settimestamp");
      EXPECT_LT(set[3], set[1]);
      EXPECT_LT(set[1], set[0]);
      EXPECT_LT(set[0], set[2]);
      EXPECT_LT(set[2], set[4]);
    }
    // The engines of the fixture count their idle passes in one shared counter, and a finished
    // engine goes on idling. Left running, it would let stepUntil() take its passes for those of
    // the next engine and move the clock too early.
    engine->stop();
  }
}

TEST_F(GeneralSweepTest, LoopsAreRecordingsAndReadsWhileSweepingHandThemOver) {
  auto engine = makeEngine();
  engine->set("loopcount", std::int64_t{3});
  engine->subscribe(kDemod0);
  engine->execute();
  // Part of the first loop: a read hands over the recording so far.
  ASSERT_TRUE(stepUntil(*engine, [&] { return engine->progress() >= 0.4 && !api(*engine).finished(); }, 2000,
                        kTicksPerSample));
  CoreNodeTree first;
  engine->readNodes(first);
  auto const early = waves(first, kDemod0);
  ASSERT_FALSE(early.empty());
  // A recording still in progress is not used up by a read. With the clock standing still the
  // second read gets the same one again, and all three loops are still there after the sweep has
  // finished.
  CoreNodeTree again;
  engine->readNodes(again);
  ASSERT_EQ(waves(again, kDemod0).size(), 1u);  // the current recording again
  ASSERT_TRUE(sweepUntilFinished(*engine));
  CoreNodeTree rest;
  engine->readNodes(rest);
  auto const node = rest.find(kDemod0);
  ASSERT_NE(node, rest.end());
  // The chunks are read directly because waves() flattens them and drops their headers, which
  // carry the finished mark. Each loop is one chunk.
  auto const& data = dynamic_cast<QxData<CoreSweeperWave> const&>(*node->second);
  size_t finishedRecordings = 0;
  for (auto const& chunk : data) finishedRecordings += isFinished(*chunk->header) ? 1 : 0;
  EXPECT_EQ(data.size(), 3u);
  EXPECT_EQ(finishedRecordings, 3u);
  EXPECT_TRUE(isFinished(*data.getLastChunkHeader()));
}

TEST_F(GeneralSweepTest, ADeviceTimeSetBackMidPointMeasuresThePointAnewFromTheNewTime) {
  LogCapture log;
  // One second of device time in ticks: 1000 samples of 1.8 million ticks each, 1.8e9.
  std::uint64_t const second = 1000 * kTicksPerSample;
  // An hour of device time; two points are recorded and the third, set in the old time, settles or averages
  // when the clock goes back to one second.
  server.setDeviceTime("dev1234", 3600 * second);
  // The default signal, x + iy = 1e-3 e^(i2π t) on the device clock: the response model's filter does not
  // follow a clock set back.
  server.setResponseModel("dev1234", std::nullopt);
  auto engine = makeEngine();
  engine->subscribe(kDemod0);
  engine->execute();
  ASSERT_TRUE(stepUntil(
      *engine, [&] { return engine->progress() >= 0.4; }, 2000, kTicksPerSample));
  // Two of the five points are progress 0.4 and three would be 0.6. Staying below 0.6 here and
  // after the extra steps shows that the third point is still in flight when the clock jumps.
  ASSERT_LT(engine->progress(), 0.6);
  // The condition is evaluated before each move, so it turns true on its eleventh evaluation,
  // after ten moves of one sample: 10 ms into the third point.
  int steps = 0;
  ASSERT_TRUE(stepUntil(
      *engine, [&] { return ++steps > 10; }, 20, kTicksPerSample));
  ASSERT_LT(engine->progress(), 0.6);
  // From here on the device stamps are 3599 s behind those already seen. An engine that kept
  // waiting for stamps past the old set time would get no further: the 500 steps below cover just
  // 5 s of device time.
  server.setDeviceTime("dev1234", second);
  // Far fewer moves than the hour it would take the new time to catch up with the old.
  ASSERT_TRUE(sweepUntilFinished(*engine, 500)) << "progress " << engine->progress();
  CoreNodeTree result;
  engine->readNodes(result);
  auto const found = waves(result, kDemod0);
  ASSERT_EQ(found.size(), 1u);
  auto const& wave = found.front();
  ASSERT_EQ(wave.doubleSignal("grid").size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    double const f = wave.doubleSignal("grid")[i];
    EXPECT_NEAR(wave.doubleSignal("frequency")[i], f, 2.0 * 1.8e9 / 281474976710656.0) << i;
    // The default signal turns with the device clock but keeps its magnitude of 1e-3, so r can be
    // checked whatever the time, where x and y could not.
    EXPECT_NEAR(wave.doubleSignal("r")[i], 1e-3, 1e-9) << i;
    EXPECT_EQ(wave.uint64Signal("count")[i], 50u) << i;
    // The two points recorded before stay in the old time; the rest are set and settled in the new.
    auto const set = wave.uint64Signal("settimestamp")[i];
    if (i < 2) {
      EXPECT_GT(set, 3600 * second) << i;
    } else {
      // Set no earlier than the time the clock went back to and less than a second after it, which
      // rules out a set timestamp kept from the old time for the point in flight.
      EXPECT_GE(set, second) << i;
      EXPECT_LT(set, 2 * second) << i;
    }
    auto const settle = static_cast<std::uint64_t>(std::ceil(wave.doubleSignal("settling")[i] / (1.0 / 1.8e9)));
    EXPECT_EQ(wave.uint64Signal("nexttimestamp")[i] - set, settle) << i;
  }
  auto const messages = log.messages();
  // One jump gives exactly one message. The times in its middle depend on when the engine noticed,
  // so the start and the end of the text are matched.
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](std::string const& m) {
                      return m.starts_with("The device time of '/dev1234/demods/0/sample' went back from ") &&
                             m.ends_with(" s: the sweep settles and measures the point in flight anew from there.");
                    }),
      1);
}

TEST_F(GeneralSweepTest, ClearHistoryWhileSweepingDropsTheRecordingsAndReadsZeroAfterwards) {
  auto engine = makeEngine();
  engine->set("loopcount", std::int64_t{2});
  engine->subscribe(kDemod0);
  engine->execute();
  ASSERT_TRUE(stepUntil(*engine, [&] { return engine->progress() >= 0.6; }, 2000, kTicksPerSample));
  engine->set("clearhistory", std::int64_t{1});
  // The setting is a request that the engine itself puts back to 0. The clock stands still during
  // this wait, so the engine has to answer without new samples; the sweep then still runs to its
  // end.
  EXPECT_TRUE(waitUntil("clearhistory back at 0", [&] { return engine->getInt("clearhistory") == 0; }));
  ASSERT_TRUE(sweepUntilFinished(*engine));
}

TEST_F(GeneralSweepTest, ATriggerStreamStopsTheSweepWithUnknownEventType) {
  auto engine = makeEngine();
  engine->set("gridnode", "demods/0/phaseshift");
  engine->set("start", 0.0);
  engine->set("stop", 10.0);
  // The stream has to be enabled on the device for its events to arrive. It is the one subscribed
  // node, so no demodulator data reaches the engine beside them.
  setup.setInt(NodePath("/dev1234/triggers/streams/0/enable"), 1);
  engine->subscribe("/dev1234/triggers/streams/0/sample");
  engine->execute();
  // The engine's thread ends with the failure, which the carrier holds for the next call on a module.
  std::exception_ptr failure;
  // popException() hands the failure out of the carrier, so its result is kept and the loop ends
  // with the first one. Calling it again after that would lose the failure under test.
  for (int i = 0; i < 200 && !failure; ++i) {
    server.advance(10 * kTicksPerSample);
    failure = carrier.popException();
  }
  // The last move of the clock may have delivered the event just now, with the engine still at
  // work on it; this wait gives it time without making more samples.
  EXPECT_TRUE(waitUntil("the failure to reach the carrier", [&] {
    if (!failure) failure = carrier.popException();
    return failure != nullptr;
  }));
  // The message names where the events came from and their value type.
  EXPECT_EQ(failureOf([&] { std::rethrow_exception(failure); }),
            "Unknown event type. (/dev1234/triggers/streams/0/sample sent value type " +
                std::to_string(QXVT_TRIG_SAMPLE) + ")");
}

TEST_F(GeneralSweepTest, SaveSetsTheFileNameBeforeItAsksForTheSave) {
  auto engine = makeEngine();
  api(*engine).save("x");
  // The file name is readable as soon as save() returns, while the end of the saving itself has to
  // be waited for below.
  EXPECT_EQ(engine->getString("save/filename"), "x");
  EXPECT_TRUE(waitUntil("the save to be done", [&] { return engine->getInt("save/save") == 0; }));
}

// set() accepts the values and execute() refuses them. In the second case both ends are finite,
// but their distance, 3.4e308, is beyond the largest double (about 1.8e308) and would be infinite
// as a sweep range.
TEST_F(GeneralSweepTest, BadSettingsAreRefusedAtExecute) {
  struct Case {
    char const* what;
    std::function<void(detail::GeneralSweeper&)> apply;
    char const* message;
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> const cases{
      {"start NaN", [&](auto& e) { e.set("start", nan); }, "Sweep start and stop values must be finite."},
      {"huge ends", [](auto& e) { e.set("gridnode", "demods/0/phaseshift"); e.set("start", -1.7e308); e.set("stop", 1.7e308); },
       "Sweep start and stop values must be finite."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = makeEngine();
    engine->subscribe(kDemod0);
    c.apply(*engine);
    EXPECT_EQ(failureOf([&] { engine->execute(); }), c.message);
    // A refused execute() leaves the engine finished, not waiting for a sweep that never started.
    EXPECT_TRUE(api(*engine).finished());
    engine->stop();
  }
}

// Without a signal no point can be measured: after 200 ms of samples on the device the progress is
// still 0 and no wave exists. The engine does count as running, since execute() itself succeeded.
TEST_F(GeneralSweepTest, ExecuteWithoutASubscriptionRecordsNothing) {
  auto engine = makeEngine();
  engine->set("gridnode", "demods/0/phaseshift");
  engine->set("start", 0.0);
  engine->set("stop", 10.0);
  engine->execute();
  EXPECT_FALSE(api(*engine).finished());
  for (int i = 0; i < 20; ++i) server.advance(10 * kTicksPerSample);
  CoreNodeTree tree;
  engine->readNodes(tree);
  EXPECT_TRUE(waves(tree, kDemod0).empty());
  EXPECT_EQ(engine->progress(), 0.0);
}

TEST_F(GeneralSweepTest, FinishAndExecuteAgainStartAFreshRecording) {
  auto engine = makeEngine();
  engine->subscribe(kDemod0);
  engine->execute();
  ASSERT_TRUE(stepUntil(*engine, [&] { return engine->progress() >= 0.4; }, 2000, kTicksPerSample));
  // Two points are recorded at this moment. The broken-off recording is kept, so the read at the
  // end returns two waves, the older one first.
  engine->finish();
  EXPECT_TRUE(api(*engine).finished());
  engine->execute();
  ASSERT_TRUE(sweepUntilFinished(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  auto const found = waves(result, kDemod0);
  ASSERT_EQ(found.size(), 2u);
  // Only the newer wave must be complete; a value left over as NaN would mean that the second run
  // did not measure every point itself.
  for (double x : found.back().doubleSignal("x")) EXPECT_FALSE(std::isnan(x));
}

TEST_F(GeneralSweepTest, ReadersOnTwoThreadsWhileSweeping) {
  auto engine = makeEngine();
  engine->set("loopcount", std::int64_t{2});
  engine->subscribe(kDemod0);
  engine->execute();
  std::atomic<bool> stop{false};
  // What the reader read, for this thread once the reader is joined.
  std::vector<std::string> failures;
  std::vector<CoreSweeperWave> read;
  int reads = 0;
  std::thread reader([&] {
    while (!stop) {
      CoreNodeTree tree;
      try {
        engine->readNodes(tree);
        auto const found = waves(tree, kDemod0);
        read.insert(read.end(), found.begin(), found.end());
        ++reads;
      } catch (Exception const& e) {
        // Kept as text and compared after the join, since an exception that left the thread
        // function would end the whole test program.
        failures.emplace_back(e.what());
      }
      std::uint64_t ts = 0;
      engine->timestamp(ts);
      (void)engine->progress();
    }
  });
  // Stored and not asserted on the spot: a failing ASSERT would return with the reader still
  // joinable, and destroying such a std::thread terminates the program.
  bool const done = sweepUntilFinished(*engine);
  stop = true;
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(failures, std::vector<std::string>());
  // The reader may have stopped before the last recording was complete, so one more read collects
  // what is left.
  CoreNodeTree rest;
  engine->readNodes(rest);
  auto const last = waves(rest, kDemod0);
  read.insert(read.end(), last.begin(), last.end());
  // A wave read while it is recorded holds the points measured so far, the others not a number; each of the two
  // loops' waves is read whole once at least, and every point holds the resonator at its frequency.
  std::vector<double> const grid{90e3, 95e3, 100e3, 105e3, 110e3};
  int whole = 0;
  int partial = 0;
  for (auto const& wave : read) {
    auto const& g = wave.doubleSignal("grid");
    auto const& x = wave.doubleSignal("x");
    ASSERT_EQ(g.size(), grid.size());
    ASSERT_EQ(x.size(), grid.size());
    // Counts the leading grid values that are numbers. From there on both the grid and x must be
    // NaN, so a gap in the middle or a half-written point fails the test.
    std::size_t measured = 0;
    while (measured < g.size() && !std::isnan(g[measured])) ++measured;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (i < measured) {
        EXPECT_EQ(g[i], grid[i]) << i;
        EXPECT_NEAR(x[i], modelResponse(grid[i]).real(), 1e-5 * 0.01) << i;
      } else {
        EXPECT_TRUE(std::isnan(g[i]) && std::isnan(x[i])) << i << ": " << g[i] << ", " << x[i];
      }
    }
    (measured == grid.size() ? whole : partial) += 1;
  }
  EXPECT_GE(whole, 2);
  EXPECT_GE(reads, 1);
  // Needs at least one read to fall between the first and the last point of a loop; without it the
  // checks on partial waves would have tested nothing.
  EXPECT_GE(partial, 1) << "no wave was read while it was recorded";
}

TEST_F(GeneralSweepTest, TheRemainingTimeIsWrittenOnTheTwelfthChangeQuery) {
  // The engine's clock reads this variable by reference from the module thread, hence the atomic.
  // The fixture's destructor stops engines only after the test's locals are gone, which is why the
  // test ends with its own stop().
  std::atomic<std::int64_t> offset{0};
  auto engine = makeEngine([&](detail::GeneralSweeper& e) {
    e.setSteadyClock([&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(offset.load())); });
  });
  engine->subscribe(kDemod0);
  engine->set("settling/time", 100.0);  // an estimate far beyond the queries' elapsed time
  engine->execute();
  auto const before = engine->getDouble("remainingtime");
  std::uint64_t ts = 0;
  for (int i = 0; i < 11; ++i) engine->timestamp(ts);
  // Eleven queries with the clock standing still write nothing. The value may still be NaN, which
  // never equals itself, so both being NaN counts as unchanged too.
  EXPECT_TRUE(engine->getDouble("remainingtime") == before || (std::isnan(before) && std::isnan(engine->getDouble("remainingtime"))));
  // One second passes on the engine's clock before the twelfth query. Five points of 100 s
  // settling are 500 s, so the estimate is still above 400 s once that second is taken off.
  offset = 1;
  engine->timestamp(ts);
  EXPECT_TRUE(waitUntil("remainingtime written", [&] {
    double const now = engine->getDouble("remainingtime");
    return std::isfinite(now) && now > 400.0;
  }));
  engine->stop();  // before the clock's state goes
}

TEST_F(GeneralSweepTest, AwgControlNeverWritesTheRemainingTimeFromChangeQueries) {
  auto engine = makeEngine();
  engine->set("awgcontrol", std::int64_t{1});
  engine->subscribe(kDemod0);
  engine->execute();
  // Read after execute(), so that a value written at the start belongs to the baseline and only
  // the queries can change it.
  auto const before = engine->getDouble("remainingtime");
  std::uint64_t ts = 0;
  // Well past the twelve queries that lead to a write without AWG control.
  for (int i = 0; i < 30; ++i) engine->timestamp(ts);
  auto const after = engine->getDouble("remainingtime");
  EXPECT_TRUE(after == before || (std::isnan(after) && std::isnan(before)));
}

TEST_F(GeneralSweepTest, FullAutoRangeAtTheFirstPointResetsAndRanges) {
  auto engine = makeEngine();
  engine->set("device", "dev7000");
  EXPECT_EQ(engine->getString("device"), "dev7000");
  // Drops the traffic of makeEngine() and of the device change, so that the log holds just the
  // requests of the call under test.
  server.clearWireLog();
  SweepIn::executeFullAutoRange(*engine, true, true);
  std::vector<std::string> paths;
  for (auto const& record : server.wireLog()) {
    if (record.type != 7 && record.type != 8) continue;
    std::string const payload(record.payload.begin(), record.payload.end());
    // The path is cut out of the raw message: from its first slash up to the first byte that is
    // not a visible ASCII character.
    auto const begin = payload.find('/');
    auto end = begin;
    while (end < payload.size() && payload[end] >= 0x21 && payload[end] < 0x7f) ++end;
    paths.push_back(payload.substr(begin, end - begin));
  }
  std::vector<std::string> const expected{"/dev7000/currins/0/range", "/dev7000/raw/impedance/minmaxreset",
                                          "/dev7000/currins/0/autorange", "/dev7000/sigins/0/autorange"};
  // Compares the whole list, so an additional request or another order fails too: the range and
  // the reset come before the two auto-range requests, current ahead of voltage.
  EXPECT_EQ(paths, expected);
}

// One call serves both kinds of device. dev2000 gets a set of type 8 and is then read back once,
// dev1234 gets the single sync set of type 20. With the set first and the sync set last, the
// read-back lies between them.
TEST_F(GeneralSweepTest, SyncSetOnAnEchoDeviceIsSetEchoAndReadBack) {
  auto engine = makeEngine();
  engine->set("device", "dev2000,dev1234");
  EXPECT_EQ(engine->getString("device"), "dev2000,dev1234");
  server.clearWireLog();
  SweepIn::syncSetDoubleAllDevices(*engine, "oscs/0/freq", 1234.0);
  std::vector<std::pair<std::uint16_t, std::string>> requests;
  for (auto const& record : server.wireLog()) {
    std::string const payload(record.payload.begin(), record.payload.end());
    auto const begin = payload.find('/');
    // The log also holds messages without a path; a substr() from npos would throw.
    if (begin == std::string::npos) continue;
    auto end = begin;
    while (end < payload.size() && payload[end] >= 0x21 && payload[end] < 0x7f) ++end;
    requests.emplace_back(record.type, payload.substr(begin, end - begin));
  }
  // front() and back() below need entries, and the three expected requests are the least there can
  // be.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests.front(), (std::pair<std::uint16_t, std::string>{8, "/dev2000/oscs/0/freq"}));
  EXPECT_EQ(requests.back(), (std::pair<std::uint16_t, std::string>{20, "/dev1234/oscs/0/freq"}));
  size_t syncSets = 0, readBacks = 0;
  for (auto const& [type, path] : requests) {
    syncSets += type == 20 ? 1 : 0;
    readBacks += (type == 5 || type == 30) && path == "/dev2000/oscs/0/freq" ? 1 : 0;
  }
  EXPECT_EQ(syncSets, 1u);
  EXPECT_EQ(readBacks, 1u);
}

// Two demodulators measured, the second on the swept oscillator too: what the sweep records or waits for when
// one of them sends nothing, starts late or stops.
struct TwoDemodulatorSweepTest : GeneralSweepFixture {
  TwoDemodulatorSweepTest() {
    // Puts demodulator 1 on oscillator 0, the swept one, with the sample rate of demodulator 0.
    // Whether it is enabled is left to each test.
    setup.setInt(NodePath("/dev1234/demods/1/oscselect"), 0);
    setup.setDouble(NodePath("/dev1234/demods/1/rate"), 1000.0);
  }
  void enableDemod1(bool on) { setup.setInt(NodePath("/dev1234/demods/1/enable"), on ? 1 : 0); }
  // The engine, subscribed to both, swept until `fraction` of the grid is done.
  std::shared_ptr<detail::GeneralSweeper> sweepPartly(
      double fraction, std::function<void(detail::GeneralSweeper&)> const& beforeStart = {}) {
    auto engine = makeEngine(beforeStart);
    engine->subscribe(kDemod0);
    engine->subscribe(kDemod1);
    engine->execute();
    // Moves one sample at a time so that the progress hardly runs past the fraction. A fraction of
    // 0 holds before the first move, so the clock stands still. It is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(stepUntil(
        *engine, [&] { return engine->progress() >= fraction; }, 2000, kTicksPerSample));
    return engine;
  }
};

// A signal that has sent nothing from the start does not hold the sweep up, unlike one that stops
// on the way. The points are completed with demodulator 0 alone, and the missing signal shows as a
// notice and as a node without a wave.
TEST_F(TwoDemodulatorSweepTest, ASweepThatFinishedWithoutOneOfItsSignalsSaysSo) {
  enableDemod1(false);
  auto engine = sweepPartly(0.0);
  ASSERT_TRUE(sweepUntilFinished(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  EXPECT_EQ(waves(result, kDemod0).size(), 1u);
  EXPECT_TRUE(waves(result, kDemod1).empty());
  EXPECT_EQ(engine->waitNoticeText(), "The sweep finished without data of its subscribed signal " +
                                          std::string(kDemod1) + ": it sent nothing during the measurement.");
}

// Points the late demodulator was not there for stay unmeasured: NaN with a count of 0.
TEST_F(TwoDemodulatorSweepTest, ADemodulatorEnabledLateRecordsOnlyThePointsFromThenOn) {
  enableDemod1(false);
  auto engine = sweepPartly(0.4);
  // The progress is a fraction of the five points, so 0.4 gives 2. It is rounded because a product
  // just below a whole number would lose a point if truncated.
  auto const doneBefore = static_cast<size_t>(std::lround(engine->progress() * 5));
  ASSERT_LT(doneBefore, 5u);
  enableDemod1(true);
  ASSERT_TRUE(sweepUntilFinished(*engine));
  CoreNodeTree result;
  engine->readNodes(result);
  auto const late = waves(result, kDemod1);
  ASSERT_EQ(late.size(), 1u);
  auto const& wave = late.front();
  double const resolution = 2.0 * 1.8e9 / 281474976710656.0;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The point in flight when the demodulator is switched on, at index doneBefore, falls into the
    // other branch: it must reach the full 50 samples as well, so the sweep has to wait there for
    // the late signal.
    if (i < doneBefore) {
      EXPECT_EQ(wave.uint64Signal("count")[i], 0u);
      EXPECT_TRUE(std::isnan(wave.doubleSignal("x")[i]));
      EXPECT_TRUE(std::isnan(wave.doubleSignal("frequency")[i]));
    } else {
      EXPECT_EQ(wave.uint64Signal("count")[i], 50u);
      EXPECT_NEAR(wave.doubleSignal("frequency")[i], wave.doubleSignal("grid")[i], resolution);
      EXPECT_NEAR(wave.doubleSignal("x")[i], modelResponse(wave.doubleSignal("grid")[i]).real(), 1e-5 * 0.01);
    }
  }
}

// The sweep waits for the point of a demodulator that stopped sending, says so once the wait has lasted the
// notice time-out, and goes on when it sends again.
TEST_F(TwoDemodulatorSweepTest, ADemodulatorDisabledMidSweepHoldsThePointAndIsTold) {
  enableDemod1(true);
  // Stands in for the engine's steady clock, on which the notice time-out runs. The device clock
  // moves separately, so samples can pass without the time-out coming any closer.
  ManualClock clock;
  auto engine = sweepPartly(0.4, [&](detail::GeneralSweeper& e) { e.setSteadyClock(clock.function()); });
  enableDemod1(false);
  auto const held = engine->progress();
  ASSERT_LT(held, 1.0);
  stepUntil(
      *engine, [] { return false; }, 20);  // the samples of 200 ms, from demodulator 0 alone
  EXPECT_EQ(engine->progress(), held);
  // 200 ms of samples have gone by on the device, but the steady clock has not moved, so there is
  // no notice yet.
  EXPECT_EQ(engine->waitNoticeText(), "");
  clock.advance(std::chrono::seconds(5));
  std::string const told = "The sweep has received no data of its subscribed signal " + std::string(kDemod1) +
                           " for 5 s. It goes on waiting.";
  // The engine needs to run its passes to see that the 5 s are over, so the device clock goes on
  // moving while the notice is awaited.
  EXPECT_TRUE(stepUntil(
      *engine, [&] { return engine->waitNoticeText() == told; }, 200))
      << engine->waitNoticeText();
  EXPECT_FALSE(api(*engine).finished());
  enableDemod1(true);
  ASSERT_TRUE(sweepUntilFinished(*engine));
  // The notice is taken back once the signal sends again and does not outlast the sweep.
  EXPECT_EQ(engine->waitNoticeText(), "");
  engine->stop();  // before the clock's state goes
}

// The server goes away mid-sweep: the sweep stops and says why, and the points it recorded are read still,
// in a recording not marked finished.
TEST_F(GeneralSweepTest, TheServerGoneMidSweepLeavesTheRecordedPointsToRead) {
  auto engine = makeEngine();
  engine->subscribe(kDemod0);
  engine->execute();
  ASSERT_TRUE(stepUntil(
      *engine, [&] { return engine->progress() >= 0.4; }, 2000, kTicksPerSample));
  // The number of points finished before the server goes, 2 for a progress of 0.4. These must have
  // their full count; nothing is asserted about the later ones.
  auto const done = static_cast<size_t>(std::lround(engine->progress() * 5));
  server.stop();
  auto const wave = unfinishedRecordingAfterFailure(*engine, kDemod0);
  ASSERT_TRUE(wave);
  for (size_t i = 0; i < done; ++i) EXPECT_EQ(wave->uint64Signal("count")[i], 50u) << i;
  CoreNodeTree second;
  engine->readNodes(second);
  EXPECT_TRUE(waves(second, kDemod0).empty());
}

// A read that waits for the next pass when an error ends the thread returns then, with the points recorded so
// far, in a recording not marked finished; the read after it finds none.
TEST_F(GeneralSweepTest, AReadWaitingWhenAnErrorEndsTheThreadTakesTheRecordedPoints) {
  // Handshake with the module thread: failInPause arms the failure, holding reports that the
  // thread has reached its pause, and the gate keeps it there until the test lets it go on and
  // throw.
  std::atomic<bool> failInPause{false};
  std::atomic<bool> holding{false};
  std::promise<void> open;
  std::shared_future<void> const gate = open.get_future().share();
  auto engine = makeEngine([&](detail::GeneralSweeper& e) {
    // Long enough that the waiting read cannot time out while the thread is held, so that its
    // return can only come from the failure.
    e.setTransferTimeout(std::chrono::seconds(120));
    e.setSleepFunction([&](std::chrono::milliseconds duration) {
      // This function replaces the one makeEngine() installed just before, so it has to count the
      // idle passes itself; stepUntil() relies on them to know when the engine has taken all there
      // was.
      ++idlePasses;
      if (failInPause) {
        holding = true;
        gate.wait();
        throw std::runtime_error("the device went away");
      }
      steadySleep(duration);
    });
  });
  engine->subscribe(kDemod0);
  engine->execute();
  ASSERT_TRUE(stepUntil(
      *engine, [&] { return engine->progress() >= 0.4; }, 2000, kTicksPerSample));
  // Armed only after two points are recorded, so that the read has something to take.
  failInPause = true;
  ASSERT_TRUE(waitUntil("the thread in its pause", [&] { return holding.load(); }));
  // The thread is held in its pause and cannot serve the read. The helper gets one function that
  // tells whether a read is waiting and one that opens the gate, which may be called once only, as
  // a promise accepts a single value.
  auto const wave = recordingOfAReadWaitingAtTheFailure(
      *engine, kDemod0, [&] { return detail::GeneralSweepInspector::readWaiting(*engine); }, [&] { open.set_value(); });
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->uint64Signal("count")[0], 50u);
  // The error thrown in the pause has reached the carrier as well; the read that returned points
  // did not swallow it.
  EXPECT_NE(carrier.popException(), nullptr);
}

}  // namespace
}  // namespace tolva::testing
