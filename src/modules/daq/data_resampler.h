#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "modules/daq/trigger_meta_data.h"
#include "modules/daq/trigger_scheduler.h"
#include "nodes/chunk_operations.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data_chunk.h"
#include "nodes/samples/core_samples.h"

namespace tolva::detail {

// Resamples one node's data for one trigger onto the trigger's grid of columns
// (K(g) = gridStart + g * columnSpacing): data that already lie on the grid are
// copied one to one; other data are averaged where denser than the grid (linear
// and exact modes), else interpolated linearly or taken from the nearest sample.
// Fills the node's resampled timestamps, value rows, exact-sampling flag and
// preview length. Set every member before the visit.
class DataResampler : public PartialNodeVisitor {
 public:
  using PartialNodeVisitor::visit;

  NodeTrigMetaData* nodeMeta = nullptr;
  std::vector<std::uint64_t> const* signalIndices = nullptr;
  std::uint64_t gridStart = 0;
  std::uint64_t columnSpacing = 0;
  std::uint64_t columns = 0;
  GridMode gridMode = GridMode::linear;
  // Receives the frequency of demodulator and impedance nodes.
  double* frequencyOut = nullptr;
  bool preview = false;
  TriggerType triggerType = TriggerType::edge;
  // Set by the visit: the timestamp of the node's oldest sample, 0 for a node without samples.
  std::uint64_t firstSample = 0;

  void visit(QxData<CoreDouble> const& node) override;
  void visit(QxData<CoreInteger> const& node) override;
  void visit(QxData<CoreComplex> const& node) override;
  void visit(QxData<CoreDemodSample> const& node) override;
  void visit(QxData<CoreImpedanceSample> const& node) override;
  void visit(QxData<CoreAuxInSample> const& node) override;
  void visit(QxData<CoreDioSample> const& node) override;
  void visit(QxData<CoreCounterSample> const& node) override;
  void visit(QxData<CoreTriggerSample> const& node) override;
  void visit(QxData<CorePwaWave> const& node) override;
  void visit(QxData<CoreString> const& node) override;
  void visit(QxData<CoreTreeChange> const& node) override;
  void visit(QxData<CoreAsyncReply> const& node) override;
  void visit(QxData<CoreScopeWave> const& node) override;
  void visit(QxData<CoreSpectrumWave> const& node) override;
  void visit(QxData<CoreAdvisorWave> const& node) override;
  void visit(QxData<CoreVectorData> const& node) override;
  void visit(QxData<CoreSweeperWave> const& node) override;
  void visit(QxData<std::uint64_t> const&) override {}

  template <class T, class Access>
  void resampleEquispacedData(QxData<T> const& node, Access const& access);

 private:
  template <class T, class Access>
  void resample(QxData<T> const& node, Access const& access);
  template <class T, class Access>
  void resampleGeneral(QxData<T> const& node, Access const& access);
  template <class T, class Access>
  bool isOnGrid(QxData<T> const& node, Access const& access) const;
  bool onGridTimestamp(std::uint64_t timestamp) const;
  std::uint64_t columnTime(std::uint64_t g) const { return gridStart + g * columnSpacing; }
  // Writes one value of row k at column c, where both exist.
  void writeValue(std::size_t k, std::uint64_t c, double value);
  void writeTimestamp(std::uint64_t c, std::uint64_t timestamp);
  std::size_t rowCount() const;
};

// The operations of a subscribed signal that decide what a grid cell shows.
struct StoreOperations {
  bool average = false;
  bool power = false;
  bool standardDeviation = false;
};

// Places one resampled value of a trigger row into the output grid chunk at its
// row and column (mirrored by the grid direction) and accumulates it in the
// cell's statistics; returns whether the cell's value is complete.
bool storeSample(std::uint64_t row, std::uint64_t columns, GridDirection direction, std::uint64_t column,
                 QxDataChunk<CoreDouble>& output, TargetChunkMetaData& target, NodeTrigMetaData& nodeMeta,
                 StoreOperations const& operations, std::uint64_t repetitions, std::uint64_t statisticsRow,
                 bool force, double value);

// Places a row of resampled values (value c for column c, NaN past their end) into output row `row` of a grid of
// target.getCols() columns, as storeSample places each in turn. With `restart`, every cell of the row starts
// over first, its output sample too with `clearOutput`, as a row that has all its repetitions does. Returns
// whether a cell's value is complete.
bool storeRow(std::uint64_t row, GridDirection direction, std::span<double const> values,
              QxDataChunk<CoreDouble>& output, TargetChunkMetaData& target, NodeTrigMetaData& nodeMeta,
              StoreOperations const& operations, std::uint64_t repetitions, std::uint64_t statisticsRow, bool force,
              bool restart, bool clearOutput);

}  // namespace tolva::detail
