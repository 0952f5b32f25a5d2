#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/statistics.h"
#include "modules/daq/fft_meta_data.h"
#include "modules/triggers/trigger_base.h"

namespace tolva::detail {

// One node's part of a trigger: the resampled timestamps and value rows (one row
// per selected signal, one entry per grid column) and the spectra to compute.
class NodeTrigMetaData {
 public:
  NodeTrigMetaData(std::uint64_t signalCount, std::uint64_t columns);

  // As a record newly made with these sizes, in the memory this one holds.
  void renew(std::uint64_t signalCount, std::uint64_t columns);

  std::vector<std::uint64_t>& getResampledTS() { return resampledTimestamps_; }
  std::vector<std::vector<double>>& getResampledBuffer() { return resampledBuffer_; }
  std::map<std::string, FFTMetaData>& getFFTReqs() { return fftRequests_; }

  // Exact sampling only ever falls: once false it stays false.
  void setExactSampling(bool exact) { exactSampling_ = exactSampling_ && exact; }
  bool isExactSampling() const { return exactSampling_; }
  void setPreview(bool preview) { preview_ = preview; }
  bool isPreview() const { return preview_; }
  void setPreviewLength(std::uint64_t length) { previewLength_ = length; }
  std::uint64_t getPreviewLength() const { return previewLength_; }

  // The first request of a name wins.
  void addFFTReq(std::string const& name, double timeBase, std::uint64_t dt, std::uint64_t xIndex,
                 std::uint64_t yIndex, SpectrumSource sourceSel, FftWindowType window, double tc,
                 std::uint64_t order, double centerFrequency);

 private:
  std::vector<std::uint64_t> resampledTimestamps_;
  std::vector<std::vector<double>> resampledBuffer_;
  std::map<std::string, FFTMetaData> fftRequests_;
  bool exactSampling_ = true;
  bool preview_ = false;
  std::uint64_t previewLength_ = 0;
};

// One trigger on its way from the resampler through the spectrum worker to the
// grid output. It belongs to one thread at a time; the queues hand it over.
class TriggerMetaData {
 public:
  using NodesMap = std::map<std::string, std::shared_ptr<NodeTrigMetaData>>;

  TriggerMetaData(TriggerTime const& triggerTime, std::uint64_t delta, double shiftSamples)
      : triggerTime_(triggerTime), delta_(delta), shiftSamples_(shiftSamples) {}

  // As a record newly made for this trigger. The node records no one else holds are kept aside, and a path
  // that asks for its record again gets its old one renewed: a node's rows are large, and memory written
  // before is faster to write again than memory new to the allocator.
  void renew(TriggerTime const& triggerTime, std::uint64_t delta, double shiftSamples);

  // The node's record, made with these sizes when the path has none; an
  // existing record keeps the sizes it was made with.
  NodeTrigMetaData& getByPath(std::string const& path, std::uint64_t signalCount, std::uint64_t columns);
  NodesMap& getNodesMap() { return nodes_; }
  TriggerTime const& triggerTime() const { return triggerTime_; }
  std::uint64_t delta() const { return delta_; }
  double shiftSamples() const { return shiftSamples_; }
  // The rows were cut before a stream that stopped delivering reached their end: cells of them hold no sample.
  bool cutShort() const { return cutShort_; }
  void setCutShort() { cutShort_ = true; }
  // Frames of a continuous acquisition before this one were left out: its row does not follow the one before.
  bool followsGap() const { return followsGap_; }
  void setFollowsGap() { followsGap_ = true; }

 private:
  TriggerTime triggerTime_;
  std::uint64_t delta_;
  double shiftSamples_;
  bool cutShort_ = false;
  bool followsGap_ = false;
  NodesMap nodes_;
  NodesMap spare_;
};

// What one grid cell has taken over the repetitions that fill it: how many values, and the timestamp of the
// newest.
struct GridCell {
  std::uint64_t timestamp = 0;
  std::uint64_t count = 0;
};

// The cells of one output grid across the repetitions that fill it; cell (r, c) is entry r * cols + c. Only a
// signal whose cells show a mean or a spread keeps the running statistics of its cells beside them. Clearing
// costs nothing until a row is used: a row cleared since its last use is made new when next asked for.
class TargetChunkMetaData {
 public:
  TargetChunkMetaData(std::uint64_t rows, std::uint64_t cols);

  void clear();
  std::uint64_t getRows() const { return rows_; }
  std::uint64_t getCols() const { return cols_; }
  std::uint64_t cellCount() const { return size_; }
  // The cols cells of a row below getRows().
  GridCell* cells(std::uint64_t row) {
    touch(row);
    return cells_.data() + row * cols_;
  }
  // The running statistics of the cells of a row below getRows(), made for every cell on first use.
  Statistics* statistics(std::uint64_t row);
  // Every cell of a row below getRows() as new, as a row that has all its repetitions starts over.
  void restartRow(std::uint64_t row);
  // Whether a row below getRows() was cleared since its last use: its cells read as new when next asked for.
  bool rowCleared(std::uint64_t row) const { return rowEpochs_[row] != epoch_; }
  // How many values the first cell of a row below getRows() holds, without making a cleared row new.
  std::uint64_t firstCellCount(std::uint64_t row) const { return rowCleared(row) ? 0 : cells_[row * cols_].count; }
  // The cols cells of a row below getRows() for a caller that writes every one of them anew: what they held is
  // not cleared first (running statistics kept beside them are).
  GridCell* rewriteRow(std::uint64_t row);

 private:
  void touch(std::uint64_t row) {
    if (rowEpochs_[row] != epoch_) restartRow(row);
  }

  std::uint64_t rows_;
  std::uint64_t cols_;
  std::uint64_t size_;
  std::vector<GridCell> cells_;
  std::vector<Statistics> statistics_;
  // The clearing each row last took part in.
  std::vector<std::uint64_t> rowEpochs_;
  std::uint64_t epoch_ = 0;
};

class TargetChunkMetaDataMap {
 public:
  // The entry of a result path, made with these sizes when there is none (an
  // existing entry keeps its sizes) and cleared when asked.
  TargetChunkMetaData& getByPathSignal(std::string const& resultPath, std::uint64_t rows, std::uint64_t cols,
                                       bool clear);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, TargetChunkMetaData> entries_;
};

}  // namespace tolva::detail
