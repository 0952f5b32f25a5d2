// The recorder end to end on its own thread, against the simulated lock-in
// whose demodulator carries a square pulse train; the server's clock and the
// module's move by hand, together. Recording periods run on the module's clock
// (1 s each here).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "modules/factory/module_factory.h"
#include "recorder_fixture.h"
#include "support/capi_module_fixture.h"
#include "support/log_capture.h"
#include "support/module_time.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva {
namespace {

constexpr char kStream[] = "/dev1234/demods/0/sample";

struct RecorderRun : RecorderFixture {
  RecorderRun() {
    session.setDouble("/dev1234/demods/0/rate", 2000.0);
    timebase = session.getTimeBase(kStream);
    step = static_cast<std::uint64_t>(std::llround(0.01 / timebase));
    server.setDemodSignal(kStream, sim::DemodSignal{.kind = sim::DemodSignal::Kind::square, .period = 0.1,
                                                    .duty = 0.3, .high = 1e-3, .low = -1e-3, .trigbits = 4});
    time.install(*module);
    module->start();
    module->set("0/triggernode", std::string(kStream) + ".x");
    module->set("0/holdoff/time", 0.0);
    module->set("0/duration", 0.05);
    module->set("0/delay", -0.01);
    module->set("0/count", std::int64_t{3});
    module->subscribe(kStream);
  }
  ~RecorderRun() override { module->stop(); }

  // Moves the clocks 10 ms at a time until `done` holds.
  template <class Done>
  ::testing::AssertionResult driveUntil(std::string const& what, Done&& done) {
    return tolva::testing::waitUntil(what, done, [&] { EXPECT_TRUE(time.advance(step)); });
  }
  CoreModule& api() { return *module; }
  std::shared_ptr<QxData<CoreDemodSample>> read() {
    CoreNodeTree tree;
    module->readNodes(tree);
    auto const found = tree.find(kStream);
    return found == tree.end() ? nullptr : std::dynamic_pointer_cast<QxData<CoreDemodSample>>(found->second);
  }

  testing::ModuleTime time{server};
  std::shared_ptr<RecorderModule> module =
      RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, "/tmp", "");
  double timebase = 0;
  std::uint64_t step = 0;
};

TEST_F(RecorderRun, FramesAroundEachRisingEdgeHoldLowBeforeAndHighAfterIt) {
  module->set("device", "dev1234");
  module->execute();
  ASSERT_TRUE(driveUntil("three frames", [&] { return api().finished(); }));
  EXPECT_EQ(module->progress(), 1.0);
  auto const frames = read();
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  auto const ticks = [&](double seconds) { return static_cast<std::uint64_t>(seconds / timebase); };
  for (auto const& frame : *frames) {
    ASSERT_TRUE(isFinished(*frame->header));
    std::uint64_t const edge = frame->header->createdTimestamp + ticks(0.01);
    // 0.05 s at 2000 samples per second, and one sample more on each side.
    EXPECT_NEAR(static_cast<double>(frame->data.size()), 102.0, 2.0);
    int low = 0, high = 0;
    for (auto const& sample : frame->data) {
      if (sample.timestamp + ticks(0.001) < edge) {
        EXPECT_EQ(sample.x, -1e-3) << sample.timestamp;
        ++low;
      } else if (sample.timestamp > edge + ticks(0.001) && sample.timestamp + ticks(0.001) < edge + ticks(0.03)) {
        EXPECT_EQ(sample.x, 1e-3) << sample.timestamp;
        ++high;
      }
    }
    EXPECT_GE(low, 18);
    EXPECT_GE(high, 55);
  }
  // Finished, the history was handed over: the next read is empty.
  auto const again = read();
  EXPECT_TRUE(!again || again->size() == 0);
}

TEST_F(RecorderRun, AForcedTriggerCutsOneFrameAndAnotherExecuteRestarts) {
  module->set("device", "dev1234");
  module->set("0/level", 1.0);  // never reached: only forced frames
  module->set("0/count", std::int64_t{1});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    module->execute();
    EXPECT_FALSE(api().finished());
    auto const from = server.core().instruments().now("dev1234");
    ASSERT_TRUE(driveUntil("data for the frame", [&] {
      return server.core().instruments().now("dev1234") > from + 30 * step;
    }));
    if (run == 0) {
      module->trigger();
    } else {
      module->set("forcetrigger", std::int64_t{1});
      EXPECT_EQ(module->getInt("forcetrigger"), 0);
    }
    ASSERT_TRUE(driveUntil("the forced frame", [&] { return api().finished(); }));
    auto const frames = read();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_FALSE(frames->back()->data.empty());
    EXPECT_GT(frames->back()->header->createdTimestamp, from);
  }
}

TEST_F(RecorderRun, SavingWritesTheHistory) {
  module->set("device", "dev1234");
  module->set("device", "dev1234");
  module->execute();
  ASSERT_TRUE(driveUntil("three frames", [&] { return api().finished(); }));
  auto const folder = std::filesystem::temp_directory_path() / ("tolva_recorder_" + std::to_string(::getpid()));
  module->set("save/directory", folder.string());
  module->set("save/filename", "frames");
  module->set("save/save", std::int64_t{1});
  EXPECT_TRUE(tolva::testing::waitUntil("the save", [&] { return module->getInt("save/save") == 0; }));
  std::size_t files = 0;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
    files += entry.is_regular_file() && entry.file_size() > 0 ? 1 : 0;
  }
  EXPECT_GE(files, 1u);
  std::filesystem::remove_all(folder);
}

TEST_F(RecorderRun, SaveOnReadWritesWhatEachReadTakes) {
  module->set("device", "dev1234");
  module->execute();
  ASSERT_TRUE(driveUntil("three frames", [&] { return api().finished(); }));
  auto const folder =
      std::filesystem::temp_directory_path() / ("tolva_recorder_onread_" + std::to_string(::getpid()));
  module->set("save/directory", folder.string());
  module->set("save/fileformat", std::int64_t{1});
  module->set("save/saveonread", std::int64_t{1});
  auto const frames = read();
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 3u);
  EXPECT_TRUE(tolva::testing::waitUntil("the save", [&] { return module->getInt("save/save") == 0; }));
  // The read was saved as CSV: its files are there and not empty (their contents are checked in Python).
  std::size_t files = 0;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".csv") continue;
    ++files;
    EXPECT_GT(entry.file_size(), 0u) << entry.path();
  }
  EXPECT_GE(files, 1u);
  std::filesystem::remove_all(folder);
}

TEST_F(RecorderRun, ClearHistoryDropsTheFramesAReadWouldHaveTaken) {
  module->set("device", "dev1234");
  module->execute();
  ASSERT_TRUE(driveUntil("three frames", [&] { return api().finished(); }));
  module->set("clearhistory", std::int64_t{1});
  // The module thread clears the history on the pass after it applied the set, then writes 0 back.
  EXPECT_TRUE(tolva::testing::waitUntil("clearhistory back at 0", [&] { return module->getInt("clearhistory") == 0; }));
  auto const frames = read();
  EXPECT_TRUE(!frames || frames->size() == 0);
  // A new run records again.
  module->execute();
  ASSERT_TRUE(driveUntil("three more frames", [&] { return api().finished(); }));
  auto const again = read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
}

TEST_F(RecorderRun, WithoutADeviceNothingIsCutAndItSaysWhy) {
  testing::LogCapture log;
  module->execute();
  ASSERT_TRUE(driveUntil("the warning about the device", [&] {
    for (auto const& m : log.messages()) {
      if (m.find("has no device time base to cut its frames in: set the parameter \"device\"") != std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(api().finished());
  auto const frames = read();
  EXPECT_TRUE(!frames || frames->size() == 0);
}

TEST_F(RecorderRun, TwoReadersShareTheFramesWithoutLossOrRepetition) {
  module->set("device", "dev1234");
  module->set("0/count", std::int64_t{6});
  module->execute();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> frames{0};
  // Both read whenever the clocks moved since their last read, at the same time.
  auto reader = [&] {
    for (auto seen = time.moves(); !stop; seen = time.awaitMoveAfter(seen)) {
      if (auto const got = read()) frames += got->size();
    }
  };
  std::thread first(reader), second(reader);
  // Until the readers hold every frame; the loop asks nothing of the module, whose calls wait while a read does.
  bool const taken =
      static_cast<bool>(driveUntil("the readers to take six frames", [&] { return frames.load() >= 6; }));
  stop = true;
  time.release();
  first.join();
  second.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(api().finished());
  if (auto const rest = read()) frames += rest->size();
  EXPECT_EQ(frames.load(), 6u);
}

TEST_F(RecorderRun, AServerThatStopsMidRunReachesTheNextCall) {
  module->execute();
  server.advance(10 * step);
  server.stop();
  EXPECT_TRUE(tolva::testing::waitUntil("the module's failure", [&] { return module->hasThrown(); }));
}

// A continuous grid of 512 columns on one demodulator at its highest rate, one sample a column: a recording
// period of 0.2 s brings about 5,900 frames, and the frames of the period before wait with them until the ring
// has every path's samples past their end. The module keeps recording, and its grids follow one another
// without a gap, each column the sample the simulator made at its time.
TEST_F(RecorderRun, AContinuousGridAtTheHighestRateKeepsUpWithEveryFrame) {
  constexpr std::int64_t kCols = 512;
  constexpr double kRate = 14.06e6;
  // Set on the server: the session serves the module's thread now.
  server.store().write("/dev1234/demods/0/rate", kRate);
  double const clockbase = server.core().instruments().clockbase("dev1234");
  // The simulator's spacing, whole ticks of its clock.
  auto const spacing = static_cast<std::uint64_t>(std::llround(clockbase / kRate));
  std::uint64_t const framePeriod = kCols * spacing;
  module->set("device", "dev1234");
  module->set("buffersize", 0.2);
  module->set("0/type", std::int64_t{0});
  module->set("0/grid/mode", std::int64_t{1});
  module->set("0/grid/cols", kCols);
  // A hair over the frame period, so that the columns are whole ticks of the spacing.
  module->set("0/duration", (static_cast<double>(framePeriod) + 0.5) / clockbase);
  module->set("0/delay", 0.0);
  module->set("endless", std::int64_t{1});
  module->execute();
  std::uint64_t const from = server.core().instruments().now("dev1234");
  std::uint64_t reached = 0;
  // Four recording periods: from the second on each ends with more than 10,000 frames scheduled. Each step
  // waits until the module has taken the step's data from its connection: the server would otherwise drop the
  // oldest of a slow (sanitized) consumer.
  ASSERT_TRUE(tolva::testing::waitUntil(
      "0.8 s of grids",
      [&] {
        module->timestamp(reached);
        return reached > from + static_cast<std::uint64_t>(0.8 * clockbase) || module->hasThrown();
      },
      [&] {
        EXPECT_TRUE(time.advance(step));
        EXPECT_TRUE(tolva::testing::waitUntil("the step's data taken",
                                              [&] { return server.queuedStreamBytes() == 0 || module->hasThrown(); }));
      }));
  ASSERT_FALSE(module->hasThrown());
  auto const grids = read();
  ASSERT_TRUE(grids);
  ASSERT_GT(grids->size(), 10000u);
  std::uint64_t previous = 0;
  std::size_t index = 0;
  for (auto const& grid : *grids) {
    ++index;
    ASSERT_EQ(grid->data.size(), static_cast<std::size_t>(kCols));
    std::uint64_t const start = grid->data.front().timestamp;
    if (previous != 0) ASSERT_EQ(start, previous + framePeriod) << "grid " << index;
    previous = start;
    for (std::size_t c = 0; c < grid->data.size(); ++c) {
      ASSERT_EQ(grid->data[c].timestamp, start + c * spacing) << "grid " << index << ", column " << c;
      // The fixture's square wave: high or low, nothing between.
      ASSERT_TRUE(grid->data[c].x == 1e-3 || grid->data[c].x == -1e-3)
          << "grid " << index << ", column " << c << ": " << grid->data[c].x;
    }
  }
}

using RecorderThroughC = testing::CapiModuleOnSim;

TEST_F(RecorderThroughC, CreatedByNameWithItsParameters) {
  ASSERT_TRUE(create("trigger"));
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "0/duration", 2.0), QX_SUCCESS) << testing::lastError(conn);
  QXDoubleData size = 0;
  ASSERT_EQ(qxAPIModGetDouble(conn, handle, "buffersize", &size), QX_SUCCESS) << testing::lastError(conn);
  EXPECT_DOUBLE_EQ(size, 2.2);
  EXPECT_NE(qxAPIModSetIntegerData(conn, handle, "triggered", 1), QX_SUCCESS);
  EXPECT_EQ(clear(), QX_SUCCESS);
}

// The device's clock is set back, or ahead by an hour, as a synchronisation may do, during a continuous grid:
// the recorder says so and cuts grids of the new time at once, instead of waiting until the new time reaches the
// old one, or filling the hour with empty grids until the schedule's limit stops it.
TEST_F(RecorderRun, GridsOfTheNewTimeComeWhenTheDeviceTimeJumps) {
  constexpr std::size_t kCols = 100;
  auto const ticks = [&](double seconds) { return static_cast<std::uint64_t>(std::llround(seconds / timebase)); };
  auto const now = [&] { return server.core().instruments().now("dev1234"); };
  struct Case {
    double to;
    char const* told;
  };
  for (Case const jump : {Case{0.5, "The device time of '/dev1234/demods/0/sample' went back from "},
                          Case{3600.0, "The device time jumped ahead from "}}) {
    SCOPED_TRACE("the clock set to " + std::to_string(jump.to) + " s");
    testing::LogCapture log;
    server.setDeviceTime("dev1234", 0);
    module->set("device", "dev1234");
    module->set("0/type", std::int64_t{0});
    module->set("0/grid/mode", std::int64_t{4});
    module->set("0/grid/cols", static_cast<std::int64_t>(kCols));
    module->set("0/delay", 0.0);
    module->set("endless", std::int64_t{1});
    module->execute();
    // Each move takes the clocks on by half a second and the module's alone by a recording period.
    auto const move = [&] {
      EXPECT_TRUE(time.advance(ticks(0.5)));
      EXPECT_TRUE(time.advanceModule(std::chrono::seconds(1)));
    };
    while (now() < ticks(6.0)) move();
    ASSERT_TRUE(read());
    server.setDeviceTime("dev1234", ticks(jump.to));
    std::vector<std::shared_ptr<QxDataChunk<CoreDemodSample>>> grids;
    ASSERT_TRUE(tolva::testing::waitUntil(
        "grids of the new time",
        [&] {
          if (auto const taken = read()) {
            for (auto const& grid : *taken) {
              auto const start = grid->header->createdTimestamp;
              // Grids of the old time still on their way lie later than 3 s.
              if (start >= ticks(jump.to) && start < ticks(jump.to + 2.5) && isFinished(*grid->header)) {
                grids.push_back(grid);
              }
            }
          }
          return grids.size() >= 10 || now() >= ticks(jump.to + 3.5) || module->hasThrown();
        },
        move));
    ASSERT_FALSE(module->hasThrown());
    ASSERT_GE(grids.size(), 10u) << "at " << now();
    auto const dt = ticks(1.0 / 2000.0);
    for (auto const& grid : grids) {
      SCOPED_TRACE("the grid of " + std::to_string(grid->header->createdTimestamp));
      ASSERT_EQ(grid->data.size(), kCols);
      for (std::size_t c = 0; c < kCols; ++c) {
        EXPECT_EQ(grid->data[c].timestamp, grid->header->createdTimestamp + c * dt) << "column " << c;
      }
    }
    // Said once.
    auto const messages = log.messages();
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(), [&](std::string const& m) { return m.starts_with(jump.told); }),
        1);
    module->finish();
  }
}
}  // namespace
}  // namespace tolva
