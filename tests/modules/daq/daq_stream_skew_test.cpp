// The data acquisition module recording two demodulators whose data reach it
// out of step: the simulated server sends the second one a fixed device time
// behind its clock, as a server whose connection holds one stream up on the
// way, while the clocks move by hand. The module runs on its own thread with
// buffer periods of a second of its own time, which moves with the device
// clock. After a move the module's time alone goes on, a buffer period at a
// time, until the module has cut rows: each move falls into a buffer period of
// its own. Every row is checked against the beat both demodulators carry.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daq_module_fixture.h"
#include "nodes/qx_data.h"
#include "support/log_capture.h"
#include "support/module_time.h"
#include "support/wait_until.h"

namespace tolva::daq_skew {
namespace {

constexpr char kLead[] = "/dev1234/demods/0/sample";
constexpr char kLate[] = "/dev1234/demods/1/sample";
constexpr double kRate = 2000.0;
constexpr std::uint64_t kColumns = 100;  // one sample a column: rows of 0.05 s

struct DaqStreamSkew : DaqFixture {
  DaqStreamSkew() {
    session.setInt("/dev1234/demods/1/enable", 1);
    session.setDouble("/dev1234/demods/0/rate", kRate);
    session.setDouble("/dev1234/demods/1/rate", kRate);
    clockbase = 1.0 / session.getTimeBase(kLead);
    dt = static_cast<std::uint64_t>(std::llround(clockbase / kRate));
    time.install(*module);
    module->start();
    module->set("device", std::string("dev1234"));
    module->set("type", std::int64_t{0});
    module->set("grid/cols", static_cast<std::int64_t>(kColumns));
    module->set("duration", static_cast<double>(kColumns) / kRate);
    module->set("delay", 0.0);
    module->set("endless", std::int64_t{1});
    module->set("refreshrate", 1.0);
    module->subscribe(std::string(kLead) + ".x");
    module->subscribe(std::string(kLate) + ".x");
  }
  ~DaqStreamSkew() override { module->stop(); }

  // The time the module reports; it never goes back.
  std::uint64_t timestamp() {
    std::uint64_t t = 0;
    static_cast<CoreModule&>(*module).timestamp(t);
    EXPECT_GE(t, reported) << "the reported time went back";
    reported = std::max(reported, t);
    return t;
  }
  std::uint64_t now() { return server.core().instruments().now("dev1234"); }
  std::uint64_t ticks(double seconds) const { return static_cast<std::uint64_t>(std::llround(seconds * clockbase)); }
  double beatX(std::uint64_t timestamp) const {
    return 1e-3 * std::cos(2.0 * std::numbers::pi * std::fmod(static_cast<double>(timestamp) / clockbase, 1.0));
  }
  // Takes what the module hands over into `rows`: per stream, each row under its trigger's timestamp.
  void read() {
    CoreNodeTree tree;
    module->readNodes(tree);
    for (auto const* path : {kLead, kLate}) {
      auto const found = tree.find(std::string(path) + ".x");
      if (found == tree.end()) continue;
      auto const grids = std::dynamic_pointer_cast<QxData<CoreDouble>>(found->second);
      ASSERT_TRUE(grids);
      for (auto const& chunk : *grids) rows[path][chunk->continuousTime.trigger] = chunk;
    }
  }
  // The first cell of a row that does not hold the beat's sample at its time; empty when all do.
  std::string firstWrongCell(QxDataChunk<CoreDouble> const& row) const {
    if (row.data.size() != kColumns) return "a row of " + std::to_string(row.data.size()) + " cells";
    for (std::size_t c = 0; c < row.data.size(); ++c) {
      auto const& cell = row.data[c];
      if (!(std::fabs(cell.value - beatX(cell.timestamp)) < 1e-9)) {
        std::ostringstream text;
        text << "column " << c << ": " << cell.value << " at " << cell.timestamp;
        return text.str();
      }
    }
    return {};
  }

  // Executes, and moves the clocks a row at a time until the continuous schedule has started.
  void startSchedule() {
    module->execute();
    ASSERT_TRUE(tolva::testing::waitUntil(
        "the continuous schedule", [&] { return module->getInt("triggered") == 1; },
        [&] { EXPECT_TRUE(time.advance(kColumns * dt)); }));
  }
  // The module's time alone moves by a buffer period, so that one ends.
  void endPeriod() { EXPECT_TRUE(time.advanceModule(std::chrono::seconds(1))); }

  testing::ModuleTime time{server};
  std::shared_ptr<DataAcquisitionModule> module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  double clockbase = 0.0;
  std::uint64_t dt = 0;
  std::uint64_t reported = 0;
  std::map<std::string, std::map<std::uint64_t, std::shared_ptr<QxDataChunk<CoreDouble>>>> rows;
};

// The second demodulator's data come 0.3 s, then 0.45 s of device time after the first's, in moves of the
// clock of 0.5 s: each row holds the samples of both, and the time the module reports reaches the clock
// once the held samples have come.
TEST_F(DaqStreamSkew, RowsHoldEveryStreamsSamplesAndTheTimeReachesTheEnd) {
  auto const frame = kColumns * dt;
  auto const wait = [&] { endPeriod(); };
  // In step until the module cuts rows.
  ASSERT_NO_FATAL_FAILURE(startSchedule());
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the first rows", [&] { return timestamp() > 0; }, wait));
  auto const held = now();
  // The rows of a move are due one buffer period after it. With the longer lag the late stream has not yet
  // sent the last of them by then, nor has the ring's turn dropped the first stream's samples of them.
  for (double const seconds : {0.3, 0.45}) {
    server.holdStreamBack(kLate, ticks(seconds));
    for (int move = 0; move < 2; ++move) {
      auto const before = now();
      ASSERT_TRUE(time.advance(ticks(0.5)));
      // Rows cut since the move: the module reports a time it has taken since, the late stream's at least.
      ASSERT_TRUE(tolva::testing::waitUntil(
          "rows after the move from " + std::to_string(before), [&] { return timestamp() > before; }, wait))
          << "at " << reported;
    }
  }
  // A last move in which the late stream sends what it held.
  server.holdStreamBack(kLate, 0);
  ASSERT_TRUE(time.advance(ticks(0.5)));
  auto const end = now();
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the time to reach the end", [&] { return timestamp() + frame >= end; }, wait))
      << "at " << reported << " of " << end;
  // The last row starts within two rows of the end: a row is scheduled once the data run a row past it.
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the last rows",
      [&] {
        read();
        return !rows[kLead].empty() && rows[kLead].rbegin()->first + 2 * frame >= end &&
               rows[kLate].size() >= rows[kLead].size();
      },
      wait));
  std::size_t checked = 0;
  std::uint64_t previous = 0;
  for (auto const& [trigger, row] : rows[kLead]) {
    if (trigger < held) continue;
    SCOPED_TRACE("the row of " + std::to_string(trigger));
    // Back to back from the hold on.
    if (previous != 0) {
      EXPECT_EQ(trigger - previous, frame);
    }
    previous = trigger;
    EXPECT_EQ(firstWrongCell(*row), "");
    auto const late = rows[kLate].find(trigger);
    ASSERT_NE(late, rows[kLate].end());
    EXPECT_EQ(firstWrongCell(*late->second), "");
    ++checked;
  }
  EXPECT_GE(checked, (end - held) / frame - 2);
}

// The second demodulator stops delivering while the first goes on: once it has sent nothing for some buffer
// periods in which the first did, the rows are cut short of it. Its cells that no sample reached are named in
// a warning, hold NaN with time stamp 0, and the grid is flagged neither finished nor exact; the first
// demodulator's cells all hold their samples.
TEST_F(DaqStreamSkew, AStreamThatStopsMakesRowsCutShortThatSaySo) {
  constexpr std::uint64_t kRows = 4;
  tolva::testing::LogCapture log;
  auto const frame = kColumns * dt;
  module->set("endless", std::int64_t{0});
  module->set("refreshrate", 5.0);
  module->set("grid/rows", static_cast<std::int64_t>(kRows));
  module->set("count", std::int64_t{1});
  module->execute();
  // The second stream stops after the first row's move of the clocks: however many moves the module then takes
  // to start its schedule, the grid's four rows lie past the most of it that was sent.
  bool stopped = false;
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the continuous schedule", [&] { return module->getInt("triggered") == 1; },
      [&] {
        EXPECT_TRUE(time.advance(frame));
        if (!stopped) server.holdStreamBack(kLate, ticks(1e6));
        stopped = true;
      }));
  if (!stopped) server.holdStreamBack(kLate, ticks(1e6));
  // The clocks move a row at a time while the module waits for the stopped stream, until it gives up on it.
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the grid", [&] { return static_cast<CoreModule&>(*module).finished(); },
      [&] { EXPECT_TRUE(time.advance(frame)); }));
  read();
  ASSERT_EQ(rows[kLate].size(), 1u);
  ASSERT_EQ(rows[kLead].size(), 1u);
  auto const& late = *rows[kLate].begin()->second;
  auto const& lead = *rows[kLead].begin()->second;
  ASSERT_EQ(lead.data.size(), kRows * kColumns);
  ASSERT_EQ(late.data.size(), kRows * kColumns);
  for (auto const& cell : lead.data) EXPECT_NEAR(cell.value, beatX(cell.timestamp), 1e-9) << cell.timestamp;
  for (auto const* grid : {&late, &lead}) {
    EXPECT_FALSE(isFinished(*grid->header));
    EXPECT_EQ(grid->header->flags & 0x400u, 0u);
  }
  auto const messages = log.messages();
  std::size_t shortRows = 0;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    std::uint64_t missing = 0;
    for (std::uint64_t c = 0; c < kColumns; ++c) {
      auto const& cell = late.data[r * kColumns + c];
      if (cell.timestamp == 0) {
        EXPECT_TRUE(std::isnan(cell.value)) << "row " << r << " column " << c;
        ++missing;
      } else {
        EXPECT_EQ(missing, 0u) << "a sample after a cell without one, row " << r << " column " << c;
        EXPECT_NEAR(cell.value, beatX(cell.timestamp), 1e-9);
      }
    }
    if (missing == 0) continue;
    ++shortRows;
    auto const named = "columns " + std::to_string(kColumns - missing) + " to " + std::to_string(kColumns - 1) +
                       " of the row of the trigger at ";
    bool warned = false;
    for (auto const& m : messages) {
      warned = warned || (m.starts_with(std::string("The stream '") + kLate + "' delivered no samples past") &&
                          m.find(named) != std::string::npos);
    }
    EXPECT_TRUE(warned) << named;
  }
  EXPECT_GT(shortRows, 0u);
}

// The device's clock is set back (as a synchronisation does) while the module records: it says so and records
// again from the new time at once, instead of waiting until the new time reaches the old one. The rows after it
// hold the beat of both streams.
TEST_F(DaqStreamSkew, ADeviceTimeSetBackIsToldAndRecordedAnew) {
  tolva::testing::LogCapture log;
  auto const wait = [&] { endPeriod(); };
  ASSERT_NO_FATAL_FAILURE(startSchedule());
  // Six seconds of device time, then the clock goes back to half a second.
  while (now() < ticks(6.0)) ASSERT_TRUE(time.advance(ticks(0.5)));
  ASSERT_TRUE(tolva::testing::waitUntil(
      "rows before the reset", [&] { return timestamp() > ticks(5.0); }, wait));
  read();
  ASSERT_FALSE(rows[kLead].empty());
  rows.clear();
  server.setDeviceTime("dev1234", ticks(0.5));
  ASSERT_LT(now(), ticks(1.0));
  // Rows of the new time (before 3 s: rows of the old time still on their way to the output lie later) come
  // well before it reaches the old.
  auto const newRows = [&](char const* path) {
    std::size_t n = 0;
    for (auto const& [trigger, row] : rows[path]) n += trigger < ticks(3.0) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(tolva::testing::waitUntil(
      "rows after the reset",
      [&] {
        read();
        return (newRows(kLead) >= 10 && newRows(kLate) >= 10) || now() >= ticks(4.0);
      },
      [&] {
        EXPECT_TRUE(time.advance(ticks(0.5)));
        wait();
      }));
  for (auto const* path : {kLead, kLate}) {
    EXPECT_GE(newRows(path), 10u) << path << " at " << now();
    for (auto const& [trigger, row] : rows[path]) {
      SCOPED_TRACE(std::string(path) + ": the row of " + std::to_string(trigger));
      EXPECT_EQ(firstWrongCell(*row), "");
    }
  }
  // Said once: the other stream's samples come to a ring started anew.
  auto const messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](std::string const& m) {
                            return m.starts_with("The device time of '/dev1234/demods/") &&
                                   m.find("' went back from ") != std::string::npos;
                          }),
            1);
}
}  // namespace
}  // namespace tolva::daq_skew
