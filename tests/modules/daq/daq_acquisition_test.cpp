// The data acquisition module end to end on its own thread, against the
// simulated lock-in whose demodulator carries a square pulse train; the
// server's clock and the module's move by hand, together.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daq_module_fixture.h"
#include "nodes/qx_data.h"
#include "support/capi_module_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/module_time.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva {
namespace {

constexpr char kStream[] = "/dev1234/demods/0/sample";
constexpr char kResult[] = "/dev1234/demods/0/sample.x";

struct DaqAcquisition : DaqFixture {
  DaqAcquisition() {
    // One sample per column: 100 columns over 0.05 s.
    session.setDouble("/dev1234/demods/0/rate", 2000.0);
    period = static_cast<std::uint64_t>(std::llround(0.1 / session.getTimeBase(kStream)));
    server.setDemodSignal(kStream, sim::DemodSignal{.kind = sim::DemodSignal::Kind::square, .period = 0.1,
                                                    .duty = 0.3, .high = 1e-3, .low = -1e-3, .trigbits = 4});
    configure();
  }
  void configure() {
    time.install(*module);
    module->start();
    module->set("triggernode", std::string(kStream) + ".x");
    module->set("level", 0.0);
    module->set("holdoff/time", 0.0);
    module->set("grid/cols", std::int64_t{100});
    module->set("duration", 0.05);
    module->set("delay", -0.01);
    module->set("count", std::int64_t{3});
    module->subscribe(kResult);
  }
  ~DaqAcquisition() override { module->stop(); }

  // Moves the clocks by 0.1 s at a time until the module has finished (or
  // `periods` have passed).
  bool runFor(int periods) {
    int done = 0;
    auto const finished = tolva::testing::waitUntil(
        "the acquisition to finish", [&] { return api().finished() || done >= periods; },
        [&] {
          EXPECT_TRUE(time.advance(period));
          ++done;
        });
    return static_cast<bool>(finished) && api().finished();
  }
  // The module as callers see it (its flag of the same name hides the call).
  CoreModule& api() { return *module; }
  std::shared_ptr<QxData<CoreDouble>> read() {
    CoreNodeTree tree;
    module->readNodes(tree);
    auto const found = tree.find(kResult);
    return found == tree.end() ? nullptr : std::dynamic_pointer_cast<QxData<CoreDouble>>(found->second);
  }

  testing::ModuleTime time{server};
  std::shared_ptr<DataAcquisitionModule> module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  std::uint64_t period = 0;  // 0.1 s of the device clock
};

TEST_F(DaqAcquisition, AnEdgeTriggerCutsThePulseIntoThreeGrids) {
  module->execute();
  ASSERT_TRUE(runFor(200));
  EXPECT_DOUBLE_EQ(module->progress(), 1.0);
  auto const grids = read();
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 3u);
  for (auto const& chunk : *grids) {
    ASSERT_EQ(chunk->data.size(), 100u);
    EXPECT_TRUE(isFinished(*chunk->header));
    for (std::size_t c = 0; c < 100; ++c) {
      // One column of slack at each edge.
      if (c == 19 || c == 20 || c == 79 || c == 80) continue;
      double const expected = c >= 20 && c < 80 ? 1e-3 : -1e-3;
      EXPECT_NEAR(chunk->data[c].value, expected, 1e-9) << c;
    }
  }
}

// A trigger whose record holds no spectrum goes from the resampling to the grids at once; one with a spectrum
// passes the spectrum worker. Both ways give the same time-domain grids, cell by cell, to the bit.
TEST_F(DaqAcquisition, TheGridsAreTheSameWhetherTheirRowsPassTheSpectrumWorkerOrNot) {
  // A spectrum takes a power of two of columns: both runs have that many.
  auto const sizeGrid = [&] {
    module->set("grid/cols", std::int64_t{64});
    module->set("duration", 0.032);
  };
  sizeGrid();
  module->execute();
  ASSERT_TRUE(runFor(200));
  auto const direct = read();
  module->stop();
  module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  configure();
  sizeGrid();
  module->subscribe(std::string(kStream) + ".xiy.fft.abs");
  module->execute();
  ASSERT_TRUE(runFor(200));
  auto const viaWorker = read();
  ASSERT_TRUE(direct && viaWorker);
  ASSERT_EQ(direct->size(), 3u);
  ASSERT_EQ(viaWorker->size(), 3u);
  for (auto a = direct->begin(), b = viaWorker->begin(); a != direct->end(); ++a, ++b) {
    auto const& [first, second] = std::pair{**a, **b};
    EXPECT_EQ(first.header->triggerNumber, second.header->triggerNumber);
    EXPECT_EQ(first.header->createdTimestamp - (*direct->begin())->header->createdTimestamp,
              second.header->createdTimestamp - (*viaWorker->begin())->header->createdTimestamp);
    EXPECT_EQ(first.header->flags, second.header->flags);
    EXPECT_EQ(first.header->activeRow, second.header->activeRow);
    ASSERT_EQ(first.data.size(), second.data.size());
    for (std::size_t c = 0; c < first.data.size(); ++c) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(first.data[c].value), std::bit_cast<std::uint64_t>(second.data[c].value))
          << c;
      // The second run triggers later on the server's clock: the cells are compared as times in their grid.
      EXPECT_EQ(first.data[c].timestamp - first.header->createdTimestamp,
                second.data[c].timestamp - second.header->createdTimestamp)
          << c;
    }
  }
}

TEST_F(DaqAcquisition, APulseTriggerFiresOnlyForPulsesWithinItsWidths) {
  for (double maxWidth : {0.05, 0.02}) {
    SCOPED_TRACE(maxWidth);
    module->set("type", std::int64_t{3});
    module->set("pulse/min", 0.0);
    module->set("pulse/max", maxWidth);
    module->execute();
    bool const fired = runFor(maxWidth > 0.03 ? 200 : 20);
    EXPECT_EQ(fired, maxWidth > 0.03);
    module->finish();
  }
}

TEST_F(DaqAcquisition, AHardwareTriggerFiresAtEachHighPart) {
  module->set("type", std::int64_t{6});
  module->set("triggernode", std::string(kStream) + ".trigin1");
  module->execute();
  ASSERT_TRUE(runFor(200));
  auto const grids = read();
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 3u);
  // The trigger is the first high sample: the high part starts 20 columns in.
  auto const& chunk = *grids->back();
  EXPECT_NEAR(chunk.data[40].value, 1e-3, 1e-9);
  EXPECT_NEAR(chunk.data[5].value, -1e-3, 1e-9);
}

TEST_F(DaqAcquisition, AForcedTriggerCutsAGridWhereNoEdgeWould) {
  module->set("level", 5e-3);  // far above the pulse: the edge never comes
  module->set("count", std::int64_t{1});
  module->execute();
  EXPECT_FALSE(runFor(5));
  EXPECT_EQ(read(), nullptr);
  module->set("forcetrigger", std::int64_t{1});
  ASSERT_TRUE(runFor(200));
  EXPECT_EQ(module->getInt("forcetrigger"), 0);
  auto const grids = read();
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 1u);
  ASSERT_EQ(grids->back()->data.size(), 100u);
  for (auto const& column : grids->back()->data) EXPECT_NEAR(std::fabs(column.value), 1e-3, 1e-9);
}

TEST_F(DaqAcquisition, ClearHistoryDropsTheGridsNotYetRead) {
  module->execute();
  ASSERT_TRUE(runFor(200));
  module->set("clearhistory", std::int64_t{1});
  ASSERT_TRUE(
      tolva::testing::waitUntil("the module to take the request", [&] { return module->getInt("clearhistory") == 0; }));
  auto const grids = read();
  EXPECT_TRUE(!grids || grids->empty());
  // A new run fills the history again.
  module->execute();
  ASSERT_TRUE(runFor(200));
  auto const again = read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
}

TEST_F(DaqAcquisition, ASaveWritesTheGridsAsCsv) {
  auto const directory = std::filesystem::temp_directory_path() /
                         ("tolva_daq_save_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  std::filesystem::create_directories(directory);
  module->set("save/directory", directory.string());
  module->set("save/fileformat", std::int64_t{1});
  module->execute();
  ASSERT_TRUE(runFor(200));
  module->set("save/save", std::int64_t{1});
  ASSERT_TRUE(tolva::testing::waitUntil("the save to end", [&] { return module->getInt("save/save") == 0; }));
  // Python's csv module reads what was written: three grids of 100 columns,
  // the pulse where the edge trigger put it, one sample period apart.
  auto const data = directory / "dataAcquisitionModule_000" / "dev1234_demods_0_sample_x_00000.csv";
  ASSERT_TRUE(std::filesystem::exists(data)) << data;
  auto const dt = static_cast<std::int64_t>(std::llround(1.0 / 2000.0 / session.getTimeBase(kStream)));
  std::string const command = "/usr/bin/python3 - '" + data.string() + "' " + std::to_string(dt) + R"( 2>&1 <<'EOF'
import csv, sys
rows = list(csv.reader(open(sys.argv[1]), delimiter=';'))
print(rows[0])
grids = {}
for chunk, stamp, value in rows[1:]:
    grids.setdefault(int(chunk), []).append((int(stamp), float(value)))
print(sorted(grids), [len(g) for g in grids.values()])
dt = int(sys.argv[2])
print(all(b[0] - a[0] == dt for g in grids.values() for a, b in zip(g, g[1:])))
print(all(abs(v - (1e-3 if 20 <= c < 80 else -1e-3)) < 1e-9
          for g in grids.values() for c, (_, v) in enumerate(g) if c not in (19, 20, 79, 80)))
EOF
)";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  EXPECT_EQ(output, "['chunk', 'timestamp', 'value']\n[0, 1, 2] [100, 100, 100]\nTrue\nTrue\n");
  EXPECT_TRUE(std::filesystem::exists(directory / "dataAcquisitionModule_000" /
                                      "dev1234_demods_0_sample_x_header_00000.csv"));
  std::filesystem::remove_all(directory);
}

TEST_F(DaqAcquisition, WithoutADeviceNothingIsPlacedAndItSaysWhy) {
  testing::LogCapture log;
  module->set("triggernode", std::string(""));
  module->set("type", std::int64_t{0});
  module->execute();
  EXPECT_TRUE(tolva::testing::waitUntil("the warning about the device", [&] {
    for (auto const& m : log.messages()) {
      if (m.find("has no device time base to place its triggers and rows in: set the parameter \"device\"") !=
          std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(api().finished());
  EXPECT_EQ(read(), nullptr);
}

TEST_F(DaqAcquisition, TwoReadersShareTheGridsWithoutLossOrRepetition) {
  module->execute();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> grids{0};
  // Both read whenever the clocks moved since their last read, at the same time.
  auto reader = [&] {
    for (auto seen = time.moves(); !stop; seen = time.awaitMoveAfter(seen)) {
      if (auto const got = read()) grids += got->size();
    }
  };
  std::thread first(reader), second(reader);
  // Until the readers hold every grid; the loop asks nothing of the module, whose calls wait while a read does.
  bool const taken = static_cast<bool>(tolva::testing::waitUntil(
      "the readers to take three grids", [&] { return grids.load() >= 3; },
      [&] { EXPECT_TRUE(time.advance(period)); }));
  stop = true;
  time.release();
  first.join();
  second.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(api().finished());
  if (auto const rest = read()) grids += rest->size();
  EXPECT_EQ(grids.load(), 3u);
}

// The buffer periods run on the module's clock: however much device time the data cover, a pass ends a
// period (here seen as the exact grid's first rate check, which sets the duration) only once that clock is
// past the period's end. The test thread plays the module thread.
TEST_F(DaqFixture, ABufferPeriodEndsOnTheModulesClock) {
  auto module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  DataAcquisitionInspector in{*module};
  testing::ManualClock clock;
  module->setSteadyClock(clock.function());
  session.setDouble("/dev1234/demods/0/rate", 2000.0);
  session.subscribe(NodePath(kStream));
  in.setDevice("dev1234");
  in.setInt("grid/cols", 100);
  in.subscribe(kStream, "x");
  in.running();
  double const duration = in.getDouble("duration");
  ASSERT_NE(duration, 100 / 2000.0);  // until the rate check
  auto const ticks = static_cast<std::uint64_t>(std::llround(3.0 * in.bufferSize() / session.getTimeBase(kStream)));
  server.advance(ticks);  // three periods of data
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the samples", [&] { return in.newestTimestamp() + ticks / 100 > server.core().instruments().now("dev1234"); },
      [&] { in.pass(); }));
  EXPECT_EQ(in.getDouble("duration"), duration) << "a period ended on a clock that stood";
  auto const period = std::chrono::microseconds(std::llround(in.bufferSize() * 1e6));
  clock.advance(period - std::chrono::milliseconds(1));
  in.pass();
  EXPECT_EQ(in.getDouble("duration"), duration) << "a period ended before its end";
  clock.advance(std::chrono::milliseconds(2));
  in.pass();
  EXPECT_DOUBLE_EQ(in.getDouble("duration"), 100 / 2000.0);
}

// Continuous rows of 0.05 s, back to back, on the test thread, with the module's time and the device's moved by
// hand: buffer periods of 0.2 s, 0.1 s of data in each, until one period brings a burst of data (a module
// thread held up, say), whose rows are all cut in a later period. The load factor is then as after slow
// passes, which lets 5 triggers be processed in a period.
struct DaqContinuousBurst : DaqFixture {
  DaqContinuousBurst() {
    module->setSteadyClock(clock.function());
    session.setDouble("/dev1234/demods/0/rate", 2000.0);
    session.subscribe(NodePath(kStream));
    in.setDevice("dev1234");
    in.setInt("type", 0);
    in.setInt("grid/mode", 1);
    in.setInt("grid/cols", 100);
    in.setDouble("duration", 0.05);
    in.setInt("grid/rows", 20);
    in.setInt("count", 1);
    // The cap of triggers a period scales with the grids the history holds.
    in.setInt("historylength", 1);
    in.subscribe(kStream, "x");
    in.running();
  }
  // Device time by `seconds`, the samples taken in, then the module's time to the end of a buffer period.
  void period(double seconds) {
    auto const ticks = static_cast<std::uint64_t>(std::llround(seconds / session.getTimeBase(kStream)));
    if (ticks > 0) server.advance(ticks);
    auto const now = server.core().instruments().now("dev1234");
    ASSERT_TRUE(tolva::testing::waitUntil(
        "the samples", [&] { return in.newestTimestamp() + ticks / 10 + 1 >= now; }, [&] { in.pass(); }));
    clock.advance(std::chrono::microseconds(std::llround(in.bufferSize() * 1e6)));
    in.pass();
  }
  // Periods of 0.1 s of data until the grid is done.
  void finish() {
    for (int i = 0; i < 100 && !in.finished(); ++i) ASSERT_NO_FATAL_FAILURE(period(0.1));
    ASSERT_TRUE(in.finished());
  }
  std::shared_ptr<QxDataChunk<CoreDouble>> grid() {
    auto const found = in.gridTree().find(kResult);
    if (found == in.gridTree().end()) return nullptr;
    auto const node = std::dynamic_pointer_cast<QxData<CoreDouble>>(found->second);
    return node && node->size() > 0 ? *node->begin() : nullptr;
  }
  // The joins between the grid's cells that are not one sample apart, as (cell, samples).
  std::vector<std::pair<std::size_t, std::int64_t>> gaps() {
    std::vector<std::pair<std::size_t, std::int64_t>> found;
    auto const g = grid();
    if (!g) return found;
    auto const step = static_cast<std::int64_t>(std::llround(1.0 / (2000.0 * session.getTimeBase(kStream))));
    for (std::size_t i = 1; i < g->data.size(); ++i) {
      auto const join = static_cast<std::int64_t>(g->data[i].timestamp - g->data[i - 1].timestamp);
      if (join != step) found.emplace_back(i, join / step);
    }
    return found;
  }

  std::shared_ptr<DataAcquisitionModule> module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  DataAcquisitionInspector in{*module};
  testing::ManualClock clock;
  tolva::testing::LogCapture log;
};

TEST_F(DaqContinuousBurst, RowsReadyTogetherAreAllCut) {
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(period(0.1));
  // Five rows in one period, ready with those before them a period on: more than the five the load lets be
  // processed, and no more than the eight the schedule lets wait.
  in.loadFactor() = 0.001;
  ASSERT_NO_FATAL_FAILURE(period(0.25));
  ASSERT_NO_FATAL_FAILURE(period(0.0));
  ASSERT_NO_FATAL_FAILURE(finish());
  ASSERT_TRUE(grid());
  EXPECT_EQ(grid()->data.size(), 20u * 100u);
  EXPECT_EQ(gaps(), (std::vector<std::pair<std::size_t, std::int64_t>>{}));
  EXPECT_TRUE(isFinished(*grid()->header));
  for (auto const& m : log.messages()) EXPECT_EQ(m.find("cannot keep up"), std::string::npos) << m;
}

TEST_F(DaqContinuousBurst, RowsLeftOutAreToldAndTheirGridIsNotFinished) {
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(period(0.1));
  // Seven seconds of rows at once: more than the rows the buffers hold and those that may wait for a stream
  // that lags the others (up to 5 s, and the periods in which one that sends nothing counts as stopped) wait,
  // and the oldest are left out.
  in.loadFactor() = 0.001;
  ASSERT_NO_FATAL_FAILURE(period(7.0));
  ASSERT_NO_FATAL_FAILURE(finish());
  ASSERT_TRUE(grid());
  EXPECT_FALSE(gaps().empty());
  EXPECT_FALSE(isFinished(*grid()->header));
  auto const messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto const& m) {
    return m.find("cannot keep up") != std::string::npos && m.find("left out") != std::string::npos;
  }));
}

// The exact grid finds the sample interval a period after the first rows were scheduled (the first period
// brought a single sample): the duration already steps by it, and the rows go on back to back.
TEST_F(DaqContinuousBurst, AnExactGridWhoseDurationFitsTheIntervalKeepsItsRows) {
  in.setInt("grid/mode", 4);
  // The period ends before the first sample comes, which its pass then holds alone: no interval yet.
  clock.advance(std::chrono::microseconds(std::llround(in.bufferSize() * 1e6)));
  ASSERT_NO_FATAL_FAILURE(period(1 / 2000.0));
  ASSERT_NO_FATAL_FAILURE(finish());
  ASSERT_TRUE(grid());
  EXPECT_EQ(gaps(), (std::vector<std::pair<std::size_t, std::int64_t>>{}));
  EXPECT_TRUE(isFinished(*grid()->header));
  EXPECT_DOUBLE_EQ(in.getDouble("duration"), 0.05);
}

TEST_F(DaqAcquisition, AnUnknownDeviceFailsTheNextCall) {
  module->set("device", "dev9999");
  EXPECT_THROW(read(), Exception);
  // The module goes on with the device it had.
  module->set("device", "dev1234");
  EXPECT_NO_THROW(read());
}

TEST_F(DaqAcquisition, AServerThatStopsMidRunReachesTheNextCall) {
  module->execute();
  server.advance(period);
  server.stop();
  EXPECT_TRUE(tolva::testing::waitUntil("the module's failure", [&] { return module->hasThrown(); }));
}

using DaqThroughC = testing::CapiModuleOnSim;

TEST_F(DaqThroughC, CreatedByNameWithItsParameters) {
  ASSERT_TRUE(create("dataAcquisitionModule"));
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "duration", 1.0), QX_SUCCESS) << testing::lastError(conn);
  QXIntegerData count = 0;
  ASSERT_EQ(qxAPIModGetInteger(conn, handle, "buffercount", &count), QX_SUCCESS) << testing::lastError(conn);
  EXPECT_EQ(count, 7);
  EXPECT_NE(qxAPIModSetIntegerData(conn, handle, "buffercount", 3), QX_SUCCESS);
  EXPECT_EQ(clear(), QX_SUCCESS);
}

TEST_F(DaqThroughC, ValuesBeyondWhatTheDataPathHoldsAreRefusedAndTheOldOnesStay) {
  ASSERT_TRUE(create("dataAcquisitionModule"));
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "grid/cols", 65536), QX_SUCCESS) << testing::lastError(conn);
  struct Case {
    char const* key;
    double value;
    char const* error;  // how the error begins
    double kept;
    bool atTheSet = false;
  };
  for (auto const& c : {
           Case{"fft/window", 7, "Unknown FFT window function 7: the windows are 0 (rectangular)", 1, true},
           Case{"grid/rows", 16381, "A grid of 16381 x 65536 cells does not fit into memory", 1},
           Case{"duration", 2e7, "A duration of 20000000 s needs more recording buffers than fit into memory", 0.01},
           Case{"duration", INFINITY, "A duration of 1.7976931348623157e+308 s needs more recording buffers", 0.01},
           Case{"duration", NAN, "The parameter 'duration' must be a finite number.", 0.01, true},
       }) {
    bool const isInteger = std::string(c.key) != "duration";
    auto const set = isInteger ? qxAPIModSetIntegerData(conn, handle, c.key, static_cast<QXIntegerData>(c.value))
                               : qxAPIModSetDoubleData(conn, handle, c.key, c.value);
    std::string error = testing::lastError(conn);
    QXDoubleData value = -1;
    // A value refused whatever the other settings (an unknown window) fails the set itself. The others are
    // taken on the module's thread: their refusal reaches the call or the next one.
    EXPECT_TRUE(set != QX_SUCCESS || !c.atTheSet) << c.key;
    if (set == QX_SUCCESS) {
      EXPECT_NE(qxAPIModGetDouble(conn, handle, c.key, &value), QX_SUCCESS) << c.key;
      error = testing::lastError(conn);
    }
    EXPECT_EQ(error.find(c.error), 0u) << error;
    ASSERT_EQ(qxAPIModGetDouble(conn, handle, c.key, &value), QX_SUCCESS) << testing::lastError(conn);
    EXPECT_EQ(value, c.kept) << c.key;
  }
  QXIntegerData count = 0;
  ASSERT_EQ(qxAPIModGetInteger(conn, handle, "buffercount", &count), QX_SUCCESS) << testing::lastError(conn);
  EXPECT_LE(count, 1 << 18);
  EXPECT_EQ(clear(), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva
