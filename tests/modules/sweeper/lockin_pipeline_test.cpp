#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/node_data_dispatcher.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/synchronous_sweep_strategy.h"
#include "tests/modules/sweeper/lockin_fixture.h"

namespace tolva::testing {
namespace {

using detail::NodeDataRecord;
using detail::PathStatistics;
using Paths = std::vector<std::string>;

// Remembers the paths of what reaches it.
struct PathSink {
  void operator()(NodeDataRecord record) const { seen->push_back(record->path()); }
  Paths* seen;
};

TEST(LockinDispatcher, RoutesByExactPath) {
  Paths registered;
  Paths unregistered;
  NodeDataPathDispatcher dispatcher(PathSink{&unregistered});
  auto link = dispatcher.dispatch(NodePath("/dev8/demods/0/sample")).connect(PathSink{&registered});
  DemodEvent event(100, 1);
  // Moved, as the strategy moves it into its connection: the handed-out source stays valid.
  NodeDataPathDispatcher moved = std::move(dispatcher);
  for (char const* path : {"/dev8/demods/0/sample", "/dev8//demods/0/sample/", "/dev8/demods/0", "/DEV8/demods/0/sample",
                           "/dev8/demods/1/sample", ""}) {
    moved(event.record(path));
  }
  EXPECT_EQ(registered, (Paths{"/dev8/demods/0/sample", "/dev8//demods/0/sample/"}));
  EXPECT_EQ(unregistered, (Paths{"/DEV8/demods/0/sample", "/dev8/demods/1/sample", ""}));
}

TEST(LockinDispatcher, UnregisteredDataIsAnError) {
  NodeDataPathDispatcher dispatcher(detail::makeThrowingDefaultSink());
  DemodEvent event(100, 1);
  EXPECT_EQ(lockinFailure([&] { dispatcher(event.record("/dev8/demods/1/sample")); }),
            "Data received for unregistered subscription: /dev8/demods/1/sample");
}

// The stage of one node, fed by hand; what it pushes is kept.
struct Stage {
  Stage(LockinFixture& f, std::string const& path)
      : output(detail::transform(input.source(), NodePath(path), f.config, f.state)),
        link(output.connect([this](PathStatistics pair) { pushed.push_back(pair.second.size()); })) {}
  void push(NodeDataRecord record) { input.push(std::move(record)); }

  data_stream::SourceDefinition<NodeDataRecord> input;
  data_stream::Source<PathStatistics> output;
  data_stream::ScopedConnection link;
  std::vector<std::uint64_t> pushed;  // the statistics' sample count at each push
};

TEST_F(LockinFixture, StageAcceptsOnlyDemodulatorSamples) {
  data_stream::SourceDefinition<NodeDataRecord> input;
  for (char const* path : {"/dev2345/auxins/0/sample", "/dev2345/demods/sample", "/dev2345/demods/0/sample/x"}) {
    EXPECT_EQ(lockinFailure([&] { detail::transform(input.source(), NodePath(path), config, state); }),
              "The sweeper only supports demodulator data.")
        << path;
  }
  EXPECT_FALSE(input.hasConnection());
  Stage stage(*this, "/dev2345/demods/0/sample");
  auto doubles = doubleEvent();
  EXPECT_EQ(lockinFailure([&] { stage.push(std::make_unique<detail::QxEventHolder>("/dev2345/demods/0/sample",
                                                                                   *doubles)); }),
            "Unsupported data format in the sweeper.");
  // Any number of digits: the index is the stage's own reading of the path.
  config.averagingTime = 0.0;
  config.averagingTc = 0.0;
  Stage twelve(*this, "/dev2345/DEMODS/12/SAMPLE");
  twelve.push(DemodEvent(100, 1).record("/dev2345/demods/12/sample"));
  EXPECT_EQ(twelve.pushed, (std::vector<std::uint64_t>{1}));
}

TEST_F(LockinFixture, StageSkipsTheSettlingTimeAndMeetsItsThresholds) {
  double const timebase = config.deviceProps.timebase(DeviceSerial(2345));
  state.setSettlingTime(99.5 * timebase);
  state.setMeasurementDelay(0.0);
  state.setDemodulatorsProperties({});
  config.averagingSamples = 4;
  config.averagingTime = 4.5 * timebase;
  config.averagingTc = 0.0;
  state.setGridPointIndex(0);
  Stage stage(*this, "/dev2345/demods/0/sample");
  stage.push(DemodEvent(1000, 0).record("/dev2345/demods/0/sample"));  // no samples: nothing but the kind
  stage.push(DemodEvent(1000, 200).record("/dev2345/demods/0/sample"));  // starts the settling: skipped whole
  EXPECT_EQ(state.lastGridPointSettingTimestamp(), 0u);
  stage.push(DemodEvent(1099, 3).record("/dev2345/demods/0/sample"));  // still before 1100
  stage.push(DemodEvent(1100, 3).record("/dev2345/demods/0/sample"));  // taken; 3 samples: too few
  stage.push(DemodEvent(1103, 1).record("/dev2345/demods/0/sample"));  // 4 samples over 3 ticks: too short
  stage.push(DemodEvent(1105, 1).record("/dev2345/demods/0/sample"));  // 5 over 5 ticks
  stage.push(DemodEvent(1106, 1).record("/dev2345/demods/0/sample"));  // every further record pushes again
  EXPECT_EQ(stage.pushed, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(state.lastGridPointSettingTimestamp(), 1100u);
  EXPECT_EQ(state.lastMeasuredTimestamp(), 1106u);
  // A new point starts a settling period of its own and fresh statistics.
  state.setGridPointIndex(1);
  stage.push(DemodEvent(2000, 10).record("/dev2345/demods/0/sample"));
  stage.push(DemodEvent(2100, 5, 2).record("/dev2345/demods/0/sample"));
  EXPECT_EQ(stage.pushed, (std::vector<std::uint64_t>{5, 6, 5}));
}

TEST_F(LockinFixture, SyncDropsRecordsOlderThanTheDevicesThreshold) {
  config.subscribedPaths = {NodePath("/dev2345/demods/0/sample"), NodePath("/dev2346/demods/0/sample")};
  data_stream::SourceDefinition<NodeDataRecord> input;
  Paths passed;
  auto output = detail::syncFilter(input.source(), config, state, session);
  auto link = output.connect(PathSink{&passed});
  auto doubles = doubleEvent();
  input.push(DemodEvent(0, 1).record("/dev2345/demods/0/sample"));  // before the first threshold: dropped
  input.push(std::make_unique<detail::QxEventHolder>("/dev2345/demods/0/double", *doubles));
  input.push(DemodEvent(0, 0).record("/dev2345/demods/0/sample"));  // no samples: passes
  EXPECT_EQ(passed, (Paths{"/dev2345/demods/0/double", "/dev2345/demods/0/sample"}));
  passed.clear();
  server.advance(1000);
  server.core().instruments().advance("dev2346", 5000);
  state.setGridPointIndex(0);
  input.push(DemodEvent(999, 5).record("/dev2345/demods/0/sample"));   // older first sample: dropped
  input.push(DemodEvent(1000, 5).record("/dev2345/demods/0/sample"));  // at the threshold: passes
  input.push(DemodEvent(4000, 1).record("/dev2346/demods/0/sample"));  // the other device's threshold
  input.push(DemodEvent(0, 1).record("/dev7777/demods/0/sample"));     // no threshold at all: passes on
  EXPECT_EQ(passed, (Paths{"/dev2345/demods/0/sample", "/dev7777/demods/0/sample"}));
}

TEST_F(LockinFixture, SyncReadFailurePropagatesToTheGridStep) {
  // A node that has no value to give: the read fails, out of the change of the grid point.
  server.store().remove("/dev2345/raw/stats/sync");
  server.store().add(sim::NodeSpec{"/dev2345/raw/stats/sync", sim::NodeType::demodSample, sim::propRead});
  config.subscribedPaths = {NodePath("/dev2345/demods/0/sample")};
  data_stream::SourceDefinition<NodeDataRecord> input;
  Paths passed;
  auto output = detail::syncFilter(input.source(), config, state, session);
  auto link = output.connect(PathSink{&passed});
  EXPECT_THROW(state.setGridPointIndex(0), Exception);
  input.push(DemodEvent(0, 1).record("/dev2345/demods/0/sample"));  // still no threshold
  EXPECT_TRUE(passed.empty());
}

struct OrderSink final : detail::StatisticsSink {
  void doPush(std::string const& path, detail::NodeStatistics const& statistics) override {
    seen.push_back(path + " " + std::to_string(statistics.size()));
  }
  Paths seen;
};

TEST_F(LockinFixture, CollectorWaitsForEveryNodeAndReportsInPathOrder) {
  configure({1.0, 2.0}, "oscs/0/freq", {});
  OrderSink sink;
  std::uint64_t remaining = 2;
  detail::SweeperStatisticsCollector collector(2, sink, remaining,
                                               detail::SweeperGridSequenceExecutor(session, config, state));
  auto statisticsOf = [](std::uint64_t n) {
    detail::NodeStatistics s;
    s.init<detail::DemodStatistics>(false);
    for (std::uint64_t i = 0; i < n; ++i) {
      QXDemodSample sample{};
      sample.timestamp = i;
      sample.x = 1.0;
      s.addData(sample);
    }
    return s;
  };
  collector(PathStatistics(NodePath("/dev2345/demods/1/sample"), statisticsOf(1)));
  collector(PathStatistics(NodePath("/dev2345/demods/1/sample"), statisticsOf(2)));
  EXPECT_EQ(state.gridPointIndex(), 0u);
  collector(PathStatistics(NodePath("/dev2345/demods/0/sample"), statisticsOf(3)));
  EXPECT_EQ(state.gridPointIndex(), 1u);
  EXPECT_EQ(sink.seen, (Paths{"/dev2345/demods/0/sample 3", "/dev2345/demods/1/sample 2"}));
  collector(PathStatistics(NodePath("/dev2345/demods/0/sample"), statisticsOf(1)));
  collector(PathStatistics(NodePath("/dev2345/demods/1/sample"), statisticsOf(1)));
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(state.gridPointIndex(), 2u);
  collector(PathStatistics(NodePath("/dev2345/demods/0/sample"), statisticsOf(1)));
  collector(PathStatistics(NodePath("/dev2345/demods/1/sample"), statisticsOf(1)));
  EXPECT_EQ(sink.seen.size(), 4u);
}

// A path the sweep subscribed and then gave up (refused, or unsubscribed between sweeps) can still have records
// queued in the session when the next sweep starts: they are dropped. A path the sweep never subscribed still
// fails the poll.
TEST_F(LockinFixture, RecordsOfAWithdrawnPathStillQueuedAreDropped) {
  NodePath const swept("/dev2345/demods/0/sample");
  NodePath const withdrawn("/dev1234/demods/0/sample");
  configure({90e3, 100e3}, "oscs/0/freq", {DeviceSerial("dev2345")});
  config.averagingSamples = 1;
  config.averagingTime = 0.0;
  config.averagingTc = 0.0;
  config.pollDuration = std::chrono::milliseconds(10);
  config.subscribedPaths = {swept};
  config.withdrawnPaths = {withdrawn};
  session.subscribe(withdrawn);
  session.subscribe(swept);
  server.advance(20000000);  // both devices stream; the withdrawn path's records are queued first
  session.unsubscribe(withdrawn);

  OrderSink sink;
  detail::SweepTasks tasks;
  detail::SynchronousSweepStrategy strategy(session, tasks, sink);
  strategy.start(config, state);
  for (int step = 0; step < 200 && strategy.remainingPoints() > 0; ++step) {
    server.advance(20000000);
    for (int poll = 0; poll < 8 && tasks.numPendingTasks() > 0; ++poll) tasks.pollOne();
  }
  EXPECT_EQ(strategy.remainingPoints(), 0u);
  EXPECT_EQ(sink.seen.size(), 2u);

  // The same record of a path that was never subscribed ends the poll, as before.
  strategy.stop();
  tasks.cancelPendingTasks();
  config.withdrawnPaths.clear();
  session.subscribe(withdrawn);
  server.advance(20000000);
  strategy.start(config, state);
  EXPECT_EQ(lockinFailure([&] {
              for (int i = 0; i < 100; ++i) tasks.pollOne();
            }),
            "Data received for unregistered subscription: /dev1234/demods/0/sample");
}

}  // namespace
}  // namespace tolva::testing
