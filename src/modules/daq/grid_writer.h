#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "modules/daq/daq_signals.h"
#include "modules/daq/trigger_meta_data.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/framework/subscription_info.h"
#include "nodes/chunk_operations.h"
#include "nodes/core_node_tree.h"

namespace tolva::detail {

// What writing one record's row carries from signal to signal, and one signal's grid as its row goes in
// (grid_writer.cpp).
struct GridRowPass;
struct GridSignalRow;

// The filter responses the spectra of filter-output signals use, cached per
// (time constant, order, bins) for one frequency step.
struct TransferFunctionRepo {
  double binWidth = std::numeric_limits<double>::quiet_NaN();
  std::map<std::tuple<double, std::uint64_t, std::uint64_t>, std::vector<double>> responses;
};

// How the module's parameters lay out its grids, read for each record.
struct GridLayout {
  std::uint64_t rows = 1;         // "grid/rows", at least 1
  std::uint64_t columns = 1;      // "grid/cols", at least 1; a spectrum's grid has the columns of its result
  std::uint64_t repetitions = 1;  // "grid/repetitions", at least 1
  bool rowRepetition = false;     // "grid/rowrepetition"
  bool waterfall = false;         // "grid/waterfall"
  // "endless" with "grid/overwrite": a grid once complete takes the rows of the next one.
  bool overwrite = false;
  bool awgControl = false;  // "awgcontrol": the trigger's bits from 18 on name the row
  GridDirection direction = GridDirection::forward;
  GridMode mode = GridMode::exact;
  GridOperation operation = GridOperation::average;
  bool spectrum = false;     // "spectrum/enable"
  bool overlapped = false;   // "spectrum/overlapped"
  bool fftAbsolute = false;  // "fft/absolute"
  double timebase = 0.0;     // seconds per device tick
  std::uint64_t historyLength = 0;
  // "delay" in device ticks: a grid's header carries the trigger's time moved by it.
  std::int64_t delayTicks = 0;
  // The trigger's low-pass display, which the module subscribes itself and records for the reader all the same.
  std::string lowpassPath;
};

// What the module's state gives the headers of the grids a row writes.
struct GridStamps {
  std::uint64_t gridsStarted = 0;  // the new grid's "triggernumber"
  std::uint64_t newestTimestamp = 0;
};

// What writing one record's row did.
struct WrittenRow {
  // A subscription of the record's paths is gone: the output stops here (the grids written so far stay).
  bool abandoned = false;
  // The row began a new grid: the count of rows done starts over (before this row counts).
  bool newGrid = false;
  // A preview row: it does not count as done.
  bool preview = false;
  // The row completed its grid.
  bool gridDone = false;
  // The grid's frame start: the trigger moved by the delay.
  std::uint64_t frameStart = 0;
  // The share of its columns the last grid written holds (0 but for a preview), when a grid was written.
  std::optional<double> rowFraction;
};

// Writes the rows the trigger records bring into the module's output grids: one grid per recorded signal, rows
// in their order (or as the trigger's bits name them), repetitions averaged cell by cell, a waterfall shifting
// down, spectra in their bins, and the headers that say what a grid holds. It keeps where the grids stand (the
// row being filled, whether it is complete, whether a row of the grid was cut short) and the records the output
// is done with for the next triggers. Module thread only.
class GridWriter {
 public:
  using Subscriptions = std::unordered_map<std::string, PathSubscriptionInfo>;

  // Writes the record's row into `grids`, which holds a node of each signal's grids.
  WrittenRow write(TriggerMetaData& record, GridLayout const& layout, Subscriptions const& subscriptions,
                   CoreNodeTree& grids, ChunkNameGenerator& names, GridStamps const& stamps);

  // The grids start over at their first row, every cell as new.
  void startOver();
  // A new acquisition: as startOver, and no row of it was cut short.
  void reset() {
    startOver();
    cutShort_ = false;
  }
  std::uint64_t currentRow() const { return currentRow_; }
  // A row of the grid being filled was cut short of a stream that stopped delivering.
  bool cutShort() const { return cutShort_; }

  // A record for the next trigger: one the output is done with, else none.
  std::shared_ptr<TriggerMetaData> takeSpareRecord();
  // Keeps a record the output is done with for a next trigger, where no one else holds it and fewer than the
  // limit are kept.
  void keepSpareRecord(std::shared_ptr<TriggerMetaData> record);
  // At most as many records as the worker may be handed at once.
  void limitSpareRecords(std::size_t limit);

 private:
  // The steps of write, in their order.
  // The row the record fills, the grids' state as it begins; whether the grids take a new chunk for it.
  bool beginRow(TriggerMetaData& record, GridLayout const& layout, Subscriptions const& subscriptions,
                WrittenRow& written);
  // Writes one signal's row into its grid at `resultPath` (its node made if new) and the grid's header.
  void writeSignal(GridRowPass& pass, std::string const& resultPath, NodeTrigMetaData& nodeMeta,
                   std::shared_ptr<ModuleSigInfo> const& signalInfo, std::vector<unsigned long> const& signals,
                   WrittenRow& written);
  // Copies a time-domain row (value c for column c) into the grid; whether a cell got all its repetitions.
  bool copyTimeRow(GridSignalRow& row, std::span<double const> values);
  // Copies a spectrum's bins, as the selector shows them, into the grid's columns; as copyTimeRow.
  bool copySpectrumRow(GridSignalRow& row, FFTMetaData const& request, DaqSelector selector);
  // The header's columns (of the spectrum, else of time), the row it shows and what the grid holds.
  void writeHeader(ChunkHeader& header, GridRowPass const& pass, FFTMetaData const* spectrum,
                   NodeTrigMetaData const& nodeMeta, bool force) const;
  // The row after this one, and whether the grid is done.
  void advanceRow(GridLayout const& layout, bool previewOut, WrittenRow& written);

  // A row that has all its repetitions starts over.
  bool rowRestarts(GridSignalRow const& row) const;
  // Every cell of the current row as new. A cleared row is only read here: the store that follows writes it anew.
  void startRow(GridSignalRow& row);
  // A waterfall moves its rows down by one as its top row takes its last repetition (`count`: what the row's
  // first cell holds, 0 once the row starts over).
  void shiftWaterfall(GridSignalRow& row, std::uint64_t count) const;

  TargetChunkMetaDataMap targets_;
  TransferFunctionRepo transferFunctions_;
  std::uint64_t currentRow_ = 0;
  bool rowComplete_ = true;
  bool cutShort_ = false;
  std::vector<std::shared_ptr<TriggerMetaData>> spareRecords_;
  std::size_t spareRecordLimit_ = 0;
};

}  // namespace tolva::detail
