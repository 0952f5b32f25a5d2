#include "modules/sweeper/synchronous_sweep_strategy.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/clock.h"
#include "base/utils/path_signal_pair.h"
#include "device/device_type_code.h"
#include "modules/sweeper/grid_sequence_executor.h"
#include "modules/sweeper/node_data_dispatcher.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweeper_grid.h"

namespace tolva::detail {

namespace {

// One poll step of the pipeline's head; queues its successor while grid points remain.
class PollSource final : public threading::Task {
 public:
  PollSource(StreamingDataSource source, SweepTasks& tasks, uint64_t const& remainingPoints,
             std::optional<NodePath>& dataArrived)
      : source(std::move(source)), tasks(tasks), remainingPoints(remainingPoints), dataArrived(dataArrived) {}

 private:
  void doExecute() override {
    if (auto path = source.poll()) dataArrived = std::move(path);
    if (remainingPoints == 0) return;
    tasks.addTask(std::make_unique<PollSource>(std::move(source), tasks, remainingPoints, dataArrived));
  }

  StreamingDataSource source;
  SweepTasks& tasks;
  uint64_t const& remainingPoints;
  std::optional<NodePath>& dataArrived;
};

std::optional<DemodulatorProperties> findPath(DemodulatorPropertiesMap const& properties, std::string const& path) {
  auto const index = getDemodulatorIndex(NodePath(path));
  if (!index) return std::nullopt;
  auto const device = extractDeviceFromPath(path);
  if (device.empty()) return std::nullopt;
  auto const found = properties.find(DemodulatorKey(DeviceSerial(device), DemodulatorIndex(*index)));
  if (found == properties.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void SweeperStatisticsCollector::operator()(PathStatistics pair) {
  if (remainingPoints == 0) return;
  results.insert_or_assign(std::move(pair.first), std::move(pair.second));
  if (results.size() < expectedCount) return;
  for (auto const& [path, statistics] : results) sink.push(path.string(), statistics);
  results.clear();
  --remainingPoints;
  executor.next();
}

std::function<void(NodeDataRecord)> makeThrowingDefaultSink() {
  return [](NodeDataRecord record) {
    BOOST_THROW_EXCEPTION(Exception("Data received for unregistered subscription: " + record->path()));
  };
}

std::function<void(NodeDataRecord)> makeDefaultSink(std::unordered_set<NodePath> const& withdrawn) {
  return [&withdrawn, unregistered = makeThrowingDefaultSink()](NodeDataRecord record) {
    if (!withdrawn.empty() && withdrawn.contains(NodePath(record->path()))) return;
    unregistered(std::move(record));
  };
}

SynchronousSweepStrategy::SynchronousSweepStrategy(ClientSession& session, SweepTasks& tasks, StatisticsSink& sink)
    : session(session), tasks(tasks), sink(sink) {}

SynchronousSweepStrategy::~SynchronousSweepStrategy() { stop(); }

void SynchronousSweepStrategy::stop() {
  remainingPoints_ = 0;
  pipeline = data_stream::ScopedConnection();
  collector_.reset();
  subscribedPaths_.clear();
}

std::vector<NodePath> SynchronousSweepStrategy::pathsHoldingThePoint() const {
  std::vector<NodePath> holding;
  if (!collector_ || remainingPoints_ == 0 || !collector_->pointBegun()) return holding;
  for (auto const& path : subscribedPaths_) {
    if (!collector_->reported(path)) holding.push_back(path);
  }
  return holding;
}

void SynchronousSweepStrategy::start(ConstSweeperParameters const& constParameters, SweeperParameters& parameters) {
  remainingPoints_ = constParameters.gridPoints.size();
  StreamingDataSource streaming(session, constParameters.pollDuration);
  auto synchronised = syncFilter(streaming.source(), constParameters, parameters, session);
  SweeperGridSequenceExecutor executor(session, constParameters, parameters);
  auto collector = std::make_shared<SweeperStatisticsCollector>(constParameters.subscribedPaths.size(), sink,
                                                                remainingPoints_, executor);
  NodeDataPathDispatcher dispatcher(makeDefaultSink(constParameters.withdrawnPaths));
  for (auto const& path : constParameters.subscribedPaths) {
    auto processed = transform(dispatcher.dispatch(path), path, constParameters, parameters);
    auto link = processed.connect(std::ref(*collector));
    synchronised.attach(std::make_shared<data_stream::ScopedConnection>(std::move(link)));
  }
  synchronised.attach(collector);
  collector_ = collector;
  subscribedPaths_.assign(constParameters.subscribedPaths.begin(), constParameters.subscribedPaths.end());
  std::sort(subscribedPaths_.begin(), subscribedPaths_.end());
  pipeline = synchronised.connect(std::move(dispatcher));
  tasks.addTask(std::make_unique<PollSource>(std::move(streaming), tasks, remainingPoints_, dataArrived_));
}

SweeperStatisticsSink::SweeperStatisticsSink(ConstSweeperParameters const& constParameters,
                                             SweeperParameters& parameters, ChunkNameGenerator& names)
    : constParameters(constParameters),
      parameters(parameters),
      saver(names),
      centerFrequencyTracker(constParameters, parameters) {}

void SweeperStatisticsSink::doPush(std::string const& path, NodeStatistics const& statistics) {
  auto const serial = DeviceSerial::fromPath(path);
  auto const properties = findPath(parameters.demodulatorsProperties(), path);
  auto const index = parameters.gridPointIndex();
  auto const& grid = constParameters.gridPoints;
  SweeperDataSaver::StatisticsMetaData meta;
  meta.timeBase = constParameters.deviceProps.timebase(serial);
  meta.gridValue = index < grid.size() ? grid[index] : std::nan("");
  meta.bandwidth = properties ? properties->bandwidth : std::nan("");
  if (properties) {
    meta.tc = properties->timeConstant;
    meta.tcMeas = properties->timeConstant;
  }
  meta.settling = parameters.settlingTime();
  meta.setTimestamp = parameters.lastGridPointSettingTimestamp();
  if (constParameters.deviceProps.type(serial).code() == DeviceTypeCode::RHVLI) {
    meta.extraValue = centerFrequencyTracker.centerFrequency();
  }
  meta.lastTimestamp = parameters.lastMeasuredTimestamp();
  meta.nextTimestamp = parameters.lastGridPointSettingTimestamp() +
                       castDoubleTimestamp(std::ceil(parameters.settlingTime() / meta.timeBase));
  meta.gridSize = grid.size();
  if (constParameters.scanOrder() == SweepScan::binary) {
    meta.gridIndex = ascendingPlace(grid, index);
  } else {
    meta.gridIndex = index;
  }
  meta.scan = constParameters.scan;
  meta.bandwidthControl = constParameters.bandwidthControl;
  meta.demodOrImpedance = statistics.hasPhase();
  meta.sincFilter = false;
  meta.phaseUnwrap = constParameters.unwrapPhase;
  saver.append(path, statistics, meta);
}

}  // namespace tolva::detail
