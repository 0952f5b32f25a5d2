/*
 * Holds the data of a trigger per node and the cell state of output grids, and reuses memory for
 * both. Renewing a trigger moves its unshared node records to a spare map, from which getByPath()
 * takes them back by path. A grid is cleared by advancing its epoch; a row whose own epoch lags is
 * reset when next accessed, so the access methods must bring it up to date before handing out
 * cells.
 */
#include "modules/daq/trigger_meta_data.h"

#include <algorithm>
#include <limits>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::detail {

namespace {

// rows x cols as a cell count; a product beyond the address space cannot be held.
std::uint64_t checkedCellCount(std::uint64_t rows, std::uint64_t cols) {
  // Dividing avoids the overflow being tested for: 2 to the power 62 rows of 4 columns would wrap
  // to 0. Zero columns skip the division and give 0 cells.
  if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols) {
    BOOST_THROW_EXCEPTION(QXAPIException("Grid size " + std::to_string(rows) + " x " + std::to_string(cols) +
                                         " is too large."));
  }
  return rows * cols;
}

}  // namespace

NodeTrigMetaData::NodeTrigMetaData(std::uint64_t signalCount, std::uint64_t columns)
    : resampledTimestamps_(columns, 0),
      resampledBuffer_(signalCount, std::vector<double>(columns, std::numeric_limits<double>::quiet_NaN())) {}

void NodeTrigMetaData::renew(std::uint64_t signalCount, std::uint64_t columns) {
  resampledTimestamps_.assign(columns, 0);
  resampledBuffer_.resize(signalCount);
  // assign() reuses a row's capacity where it suffices. NaN marks the cells no value has been
  // written to.
  for (auto& row : resampledBuffer_) row.assign(columns, std::numeric_limits<double>::quiet_NaN());
  fftRequests_.clear();
  exactSampling_ = true;
  preview_ = false;
  previewLength_ = 0;
}

void NodeTrigMetaData::addFFTReq(std::string const& name, double timeBase, std::uint64_t dt, std::uint64_t xIndex,
                                 std::uint64_t yIndex, SpectrumSource sourceSel, FftWindowType window, double tc,
                                 std::uint64_t order, double centerFrequency) {
  fftRequests_.try_emplace(name, timeBase, dt, xIndex, yIndex, sourceSel, window, tc, order, centerFrequency);
}

NodeTrigMetaData& TriggerMetaData::getByPath(std::string const& path, std::uint64_t signalCount,
                                             std::uint64_t columns) {
  auto entry = nodes_.find(path);
  if (entry == nodes_.end()) {
    if (auto spare = spare_.extract(path)) {
      spare.mapped()->renew(signalCount, columns);
      return *nodes_.insert(std::move(spare)).position->second;
    }
    entry = nodes_.try_emplace(path).first;
  }
  // Fills the empty pointer just made above, or one already in the map.
  if (!entry->second) {
    entry->second = std::make_shared<NodeTrigMetaData>(signalCount, columns);
  }
  return *entry->second;
}

void TriggerMetaData::renew(TriggerTime const& triggerTime, std::uint64_t delta, double shiftSamples) {
  triggerTime_ = triggerTime;
  delta_ = delta;
  shiftSamples_ = shiftSamples;
  cutShort_ = false;
  followsGap_ = false;
  while (!nodes_.empty()) {
    auto node = nodes_.extract(nodes_.begin());
    // A count of 1 means the handle is the sole owner. A record held elsewhere is left to its
    // holders, as renewing it would change data they still use.
    if (node.mapped() && node.mapped().use_count() == 1) spare_.insert(std::move(node));
  }
}

TargetChunkMetaData::TargetChunkMetaData(std::uint64_t rows, std::uint64_t cols)
    : rows_(rows), cols_(cols), size_(checkedCellCount(rows, cols)), cells_(size_), rowEpochs_(size_ == 0 ? 0 : rows) {}

// After a step from 0 to 1, rows still at 0 read as cleared. Using row 2 resets and stamps that
// row alone.
void TargetChunkMetaData::clear() { ++epoch_; }

Statistics* TargetChunkMetaData::statistics(std::uint64_t row) {
  // Resets a cleared row's cells along with its statistics, so the two stay in step.
  touch(row);
  if (statistics_.empty()) statistics_.resize(size_);
  return statistics_.data() + row * cols_;
}

void TargetChunkMetaData::restartRow(std::uint64_t row) {
  // With 4 columns, row 2 covers entries 8 to 11.
  auto const first = static_cast<std::ptrdiff_t>(row * cols_);
  auto const last = first + static_cast<std::ptrdiff_t>(cols_);
  std::fill(cells_.begin() + first, cells_.begin() + last, GridCell{});
  if (!statistics_.empty()) std::fill(statistics_.begin() + first, statistics_.begin() + last, Statistics{});
  rowEpochs_[row] = epoch_;
}

GridCell* TargetChunkMetaData::rewriteRow(std::uint64_t row) {
  auto const first = static_cast<std::ptrdiff_t>(row * cols_);
  if (!statistics_.empty()) {
    std::fill(statistics_.begin() + first, statistics_.begin() + first + static_cast<std::ptrdiff_t>(cols_),
              Statistics{});
  }
  // Stamped as current with the old cells still in place: a cell the caller leaves unwritten would
  // keep its former count and timestamp, and no later access would reset it.
  rowEpochs_[row] = epoch_;
  return cells_.data() + first;
}

TargetChunkMetaData& TargetChunkMetaDataMap::getByPathSignal(std::string const& resultPath, std::uint64_t rows,
                                                             std::uint64_t cols, bool clear) {
  auto entry = entries_.find(resultPath);
  if (entry == entries_.end()) {
    // Map entries do not move, so the returned reference holds while other paths are added, until
    // the map is cleared.
    entry = entries_.try_emplace(resultPath, rows, cols).first;
  }
  if (clear) {
    entry->second.clear();
  }
  return entry->second;
}

}  // namespace tolva::detail
