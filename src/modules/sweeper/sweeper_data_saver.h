#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modules/sweeper/bandwidth_control.h"
#include "nodes/core_node_tree.h"
#include "nodes/statistics/node_statistics.h"

namespace tolva {
class ChunkNameGenerator;
class LazyDeviceType;
class ModuleSave;
class CoreSweeperWave;
template <class T>
class QxData;
}  // namespace tolva

namespace tolva::detail {

// The results of a sweep: per result path one node of sweep waves, one chunk per recording (a pass over the
// whole grid), each chunk one wave with an entry per grid point, filled point by point in scan order. All
// nodes hold the same number of recordings; the last one is being filled. No lock of its own: its owner calls
// it from the module thread, or from an API thread while no sweep runs.
class SweeperDataSaver {
 public:
  // The description of one sweep point that goes with its statistics.
  struct StatisticsMetaData {
    double timeBase = 0.0;  // s per tick, given to a node when it is made
    double gridValue = 0.0;
    double bandwidth = 0.0;  // Hz, noise-equivalent
    std::optional<double> tc;
    std::optional<double> tcMeas;
    std::optional<double> settling;  // s
    std::optional<std::uint64_t> setTimestamp;
    std::optional<double> extraValue;  // the wave's "centerfrequency"
    std::uint64_t lastTimestamp = 0;
    std::uint64_t nextTimestamp = 0;
    std::uint64_t gridSize = 0;
    std::uint64_t gridIndex = 0;
    std::int64_t scan = 0;
    std::int64_t bandwidthControl = 0;  // the parameter's number; control() compares it
    bool demodOrImpedance = false;
    bool sincFilter = false;
    bool phaseUnwrap = false;

    BandwidthControl control() const { return static_cast<BandwidthControl>(bandwidthControl); }
  };

  explicit SweeperDataSaver(ChunkNameGenerator& chunkNames);

  // Records one point of `path`. A point outside its wave is refused and changes nothing.
  void append(std::string const& path, NodeStatistics const& statistics, StatisticsMetaData const& meta);
  bool empty() const { return tree.empty(); }
  // Some node holds no recording (after the history was cleared).
  bool containsEmptyNodes() const;
  // Every node's last recording has its header; false without nodes.
  bool containsOnlyValidNodes() const;
  void updateTimestamp(std::string const& path, std::uint64_t timestamp);
  // Marks the last recording of every node finished.
  void markFinished();
  // Empties the last recording of every node unless it is finished.
  void clearLastUnfinishedRecordingData();
  // Keeps the newest `count` recordings when there are at least that many; 0 drops them all, the nodes stay.
  void keepOnlyLastRecordings(std::uint64_t count);
  void startNewRecording();
  void save(ModuleSave& saver, LazyDeviceType const& type) const;
  void saveOnRead(ModuleSave& saver, LazyDeviceType const& type) const;
  // Moves every node into `target`, replacing a node of the same path there; nodes of other paths in `target`
  // stay. With `keepLastRecording` the saver goes on with a copy of each node's last recording.
  void moveDataTo(CoreNodeTree& target, bool keepLastRecording);

  CoreNodeTree const& nodes() const { return tree; }

 private:
  QxData<CoreSweeperWave>& getNode(std::string const& path, double timeBase);

  CoreNodeTree tree;
  ChunkNameGenerator& chunkNames;
};

}  // namespace tolva::detail
