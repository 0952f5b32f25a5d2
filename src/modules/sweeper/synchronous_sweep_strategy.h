#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <functional>
#include <map>

#include "modules/datastream/data_stream.h"
#include "modules/sweeper/demodulators_mastermind.h"
#include "modules/sweeper/grid_sequence_executor.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/sweep_sources.h"
#include "modules/sweeper/sweep_tasks.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace tolva {
class ChunkNameGenerator;
class ClientSession;
class CoreNodeTree;
class LazyDeviceType;
class ModuleSave;
}  // namespace tolva

namespace tolva::detail {

// Waits until every subscribed path has reported the current point, then hands the point to the sink (paths in
// ascending order) and sets the next point. A pair that comes after the last point is dropped.
class SweeperStatisticsCollector {
 public:
  SweeperStatisticsCollector(uint64_t expectedCount, StatisticsSink& sink, uint64_t& remainingPoints,
                             SweeperGridSequenceExecutor executor)
      : expectedCount(expectedCount), sink(sink), remainingPoints(remainingPoints), executor(executor) {}

  void operator()(PathStatistics pair);
  // Whether `path` has reported the current point.
  bool reported(NodePath const& path) const { return results.contains(path); }
  // Whether any path has reported the current point.
  bool pointBegun() const { return !results.empty(); }

 private:
  std::map<NodePath, NodeStatistics> results;
  uint64_t expectedCount;
  StatisticsSink& sink;
  uint64_t& remainingPoints;
  SweeperGridSequenceExecutor executor;
};

// The sink of records whose path nobody subscribed: throws Exception "Data received for unregistered
// subscription: <path>".
std::function<void(NodeDataRecord)> makeThrowingDefaultSink();
// The same, except that records of a withdrawn path (one the sweep subscribed and gave up again, whose records
// can still be queued in the session) are dropped. `withdrawn` must outlive the sink.
std::function<void(NodeDataRecord)> makeDefaultSink(std::unordered_set<NodePath> const& withdrawn);

class SweepStrategy {
 public:
  virtual ~SweepStrategy() = default;
  virtual void start(ConstSweeperParameters const& constParameters, SweeperParameters& parameters) = 0;
  virtual void stop() = 0;
  // The path of the last record a poll step brought since the last call; none when none came.
  virtual std::optional<NodePath> takeDataArrival() = 0;
  // The subscribed paths (in ascending order) that have not reported the current point while another has: what
  // the sweep waits for.
  virtual std::vector<NodePath> pathsHoldingThePoint() const = 0;
};

// Measures one sweep point by point: at start it builds the pipeline (poll task, per-device synchronisation,
// dispatcher by path, one processing stage per subscribed path, a collector) and writes point 0; once every
// subscribed path has reported the current point, the collector hands the point to the sink and the next point
// is set. stop() dismantles the pipeline.
class SynchronousSweepStrategy final : public SweepStrategy {
 public:
  SynchronousSweepStrategy(ClientSession& session, SweepTasks& tasks, StatisticsSink& sink);
  ~SynchronousSweepStrategy() override;

  void start(ConstSweeperParameters const& constParameters, SweeperParameters& parameters) override;
  void stop() override;
  std::optional<NodePath> takeDataArrival() override { return std::exchange(dataArrived_, std::nullopt); }
  std::vector<NodePath> pathsHoldingThePoint() const override;
  uint64_t remainingPoints() const { return remainingPoints_; }

 private:
  uint64_t remainingPoints_ = 0;
  std::optional<NodePath> dataArrived_;
  std::vector<NodePath> subscribedPaths_;  // sorted
  std::shared_ptr<SweeperStatisticsCollector const> collector_;
  ClientSession& session;
  SweepTasks& tasks;
  StatisticsSink& sink;
  data_stream::ScopedConnection pipeline;
};

// The lock-in engine's sink: adds the grid point's metadata to each node's statistics and records them in the
// sweep results.
class SweeperStatisticsSink final : public StatisticsSink {
 public:
  SweeperStatisticsSink(ConstSweeperParameters const& constParameters, SweeperParameters& parameters,
                        ChunkNameGenerator& names);

  void clearLastUnfinishedRecordingData() { saver.clearLastUnfinishedRecordingData(); }
  void keepOnlyLastRecordings(unsigned long count) { saver.keepOnlyLastRecordings(count); }
  void moveDataTo(CoreNodeTree& tree, bool keepLastRecording) { saver.moveDataTo(tree, keepLastRecording); }
  void markFinished() { saver.markFinished(); }
  void markFinishedAndStartNewRecording() {
    saver.markFinished();
    saver.startNewRecording();
  }
  void save(ModuleSave& moduleSave, LazyDeviceType const& type) { saver.save(moduleSave, type); }
  void saveOnRead(ModuleSave& moduleSave, LazyDeviceType const& type) { saver.saveOnRead(moduleSave, type); }
  SweeperDataSaver const& data() const { return saver; }

 private:
  void doPush(std::string const& path, NodeStatistics const& statistics) override;

  ConstSweeperParameters const& constParameters;
  SweeperParameters& parameters;
  SweeperDataSaver saver;
  CenterFrequencyTracker centerFrequencyTracker;
};

}  // namespace tolva::detail
