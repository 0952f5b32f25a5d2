// The data acquisition module's grid output: each trigger the spectrum worker returns becomes one row of the
// grids of every recorded signal, with repetitions, waterfall and spectra.
#include "modules/daq/grid_writer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/daq/daq_arithmetic.h"
#include "modules/daq/daq_signals.h"
#include "modules/daq/data_resampler.h"
#include "modules/framework/demodulator_filter.h"
#include "nodes/qx_data.h"

namespace tolva::detail {

namespace {

constexpr double kDaqNaN = std::numeric_limits<double>::quiet_NaN();
// Header flags of a grid beside those of ChunkHeaderFlags.
constexpr std::uint32_t kDaqExactSampling = 0x400;
constexpr std::uint32_t kDaqPreview = 0x1000;
// With "awgcontrol", the trigger's bits from this one on name the row.
constexpr unsigned kDaqAwgRowShift = 18;

// The amplitude response of a demodulator filter of `order` first-order
// sections with time constant tc, at bins k·binWidth.
std::vector<double> const& daqFilterResponse(TransferFunctionRepo& repo, double tc, std::uint64_t order,
                                             double binWidth, std::uint64_t bins) {
  if (!(repo.binWidth == binWidth)) {
    repo.binWidth = binWidth;
    repo.responses.clear();
  }
  auto& response = repo.responses[{tc, order, bins}];
  if (response.size() != bins) {
    response.resize(bins);
    for (std::uint64_t k = 0; k < bins; ++k) {
      double const w = 2.0 * M_PI * static_cast<double>(k) * binWidth * tc;
      response[k] = std::pow(1.0 + w * w, -0.5 * static_cast<double>(order));
    }
  }
  return response;
}

// Every cell as a new grid's, written past the caches: the grid is larger than they are, so that its rows,
// written later, would find nothing of it there, and memory written in full needs no reads first.
void blankGrid(std::vector<CoreDouble>& cells) {
  static_assert(std::is_trivially_copyable_v<CoreDouble> && sizeof(CoreDouble) == 16);
#if defined(__SSE2__)
  CoreDouble const blank{};
  __m128i pattern;
  std::memcpy(&pattern, &blank, sizeof(pattern));
  auto* const out = reinterpret_cast<unsigned char*>(cells.data());
  std::size_t const count = cells.size();
  std::size_t k = 0;
  // Streaming stores need 16-byte alignment, which the allocator gives a vector this large.
  if (reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
    for (; k < count; ++k) _mm_stream_si128(reinterpret_cast<__m128i*>(out + k * sizeof(CoreDouble)), pattern);
    _mm_sfence();
  }
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(k), cells.end(), CoreDouble{});
#else
  std::fill(cells.begin(), cells.end(), CoreDouble{});
#endif
}

// Whether an API caller subscribed a signal of the node at `path`.
bool subscribedByCaller(GridWriter::Subscriptions const& subscriptions, std::string const& path) {
  auto const found = subscriptions.find(path);
  if (found == subscriptions.end()) return false;
  return std::any_of(found->second.signalTable.begin(), found->second.signalTable.end(),
                     [](auto const& signal) { return (signal.second.state & subscribedExternal) != 0; });
}

}  // namespace

// One record's pass over the signals it writes: what every signal's grid is written with, and what one signal
// hands on to the next.
struct GridRowPass {
  TriggerMetaData& record;
  GridLayout const& layout;
  CoreNodeTree& grids;
  ChunkNameGenerator& names;
  GridStamps const& stamps;
  // The trigger moved by the delay: where the grids this row begins start.
  std::uint64_t frameStart = 0;
  std::uint64_t chunkCount = 0;
  // The grids take a new chunk for this row: it begins a grid, or a signal before it got its node first.
  bool newChunk = false;
  // A cell a signal before wrote got all its repetitions.
  bool completedCells = false;
  // A signal before wrote a preview.
  bool previewOut = false;
};

// One signal's grid while the row is copied into it: its last chunk, the statistics of its cells, and how the
// values go in.
struct GridSignalRow {
  GridLayout const& layout;
  QxDataChunk<CoreDouble>& chunk;
  TargetChunkMetaData& target;
  NodeTrigMetaData& nodeMeta;
  StoreOperations operations;
  // The grid row the values go to: the first of a waterfall, else the current row.
  std::uint64_t targetRow = 0;
  // A cell shows each value as it comes, before it has all its repetitions: without row repetition, or in the
  // first row of a grid not finished yet.
  bool force = false;
};

namespace {

// The spacing of a spectrum's result bins in Hz.
double spectrumBinWidth(FFTMetaData const& request) {
  return 1.0 / (static_cast<double>(request.getDt()) * request.getTimeBase() *
                static_cast<double>(std::max<std::uint64_t>(request.getFFTSize(), 1)));
}

// The spectrum request of a frequency-domain signal in its node's record; none (logged) when the record has none.
FFTMetaData* spectrumRequest(NodeTrigMetaData& nodeMeta, DataAcquisitionModuleSigInfo const& info) {
  auto& requests = nodeMeta.getFFTReqs();
  auto const found = requests.find(info.signalName);
  if (found == requests.end()) {
    TOLVA_LOG(error) << "No fft result found for frequency domain signal";
    return nullptr;
  }
  return &found->second;
}

// The weight of result bin k: a one-sided spectrum counts its bins but the first twice (where `weighted`), and a
// frequency deviation's bin is weighted by its frequency.
double binWeight(std::uint64_t k, bool weighted, bool complex, bool deltaFreq, double binWidth) {
  double w = 1.0;
  if (weighted && !complex) w = k == 0 ? 1.0 : 2.0;
  if (deltaFreq) w *= static_cast<double>(k) * binWidth;
  return w;
}

// The part of a result bin, scaled by the spectrum's factor and the bin's weight, that the selector shows.
double selectedPart(std::complex<double> const& bin, double factor, double w, DaqSelector selector) {
  double const re = bin.real() * factor * w;
  double const im = bin.imag() * factor * w;
  double part = kDaqNaN;
  switch (selector) {
    case DaqSelector::real:
      part = re;
      break;
    case DaqSelector::imag:
      part = im;
      break;
    case DaqSelector::abs:
      part = std::sqrt(re * re + im * im);
      break;
    case DaqSelector::phase:
      part = std::atan2(im, re);
      break;
    case DaqSelector::none:
    case DaqSelector::filterOutput:  // the filter's response, which copySpectrumRow takes instead
      break;
  }
  return part;
}

// The node of a signal's grids; made (and the pass's grids then take a new chunk) when the tree has none yet.
// None when the path holds a node of another kind.
QxData<CoreDouble>* findOrMakeResultNode(CoreNodeTree& grids, std::string const& resultPath, GridLayout const& layout,
                                         std::uint64_t chunkCount, bool& newChunk) {
  auto& resultNode = grids[resultPath];
  if (!resultNode) {
    auto made = std::make_shared<QxData<CoreDouble>>(true);
    made->setName(resultPath);
    made->setChunked(true);
    made->setEquiSampled(true);
    made->setTimeBase(layout.timebase);
    made->clear();
    if (chunkCount != 0) made->resize(chunkCount - 1);
    resultNode = made;
    newChunk = true;
  }
  return dynamic_cast<QxData<CoreDouble>*>(resultNode.get());
}

// Gives the node a new last chunk when the pass takes one or the node has none; returns whether it did. The grid
// the history lets go of lends its memory to the new one, unless a reader still holds it: memory the allocator
// handed back to the system would be slow to touch again.
bool openChunk(QxData<CoreDouble>& node, TargetChunkMetaData const& target, GridLayout const& layout, bool newChunk) {
  if (!newChunk && node.size() != 0) return false;
  std::vector<CoreDouble> storage;
  if (layout.historyLength > 1 && node.size() >= layout.historyLength) {
    if (auto& oldest = *node.begin(); oldest && oldest.use_count() == 1) storage = std::move(oldest->data);
    node.resize(layout.historyLength - 1);
  }
  node.growBy(1);
  if (!storage.empty()) {
    storage.resize(target.getRows() * target.getCols());
    blankGrid(storage);
  }
  node.getLastDataChunk().data = std::move(storage);
  return true;
}

// The header of a new chunk: where its grid starts, and the layout it has.
void startHeader(QxData<CoreDouble>& node, GridRowPass const& pass, bool frequencyDomain, FFTMetaData const* request,
                 std::uint64_t columns) {
  auto const& layout = pass.layout;
  auto const frameStart = pass.frameStart;
  auto header = std::make_shared<ChunkHeader>(frameStart, pass.names.get(frameStart));
  header->triggerNumber = pass.stamps.gridsStarted;
  setFlags(*header, CHUNK_FINISHED, false);
  setFlags(*header, CHUNK_FREQ_DOMAIN, frequencyDomain);
  setFlags(*header, CHUNK_SPECTRUM, layout.spectrum);
  setFlags(*header, CHUNK_OVERLAPPED, layout.overlapped);
  setFlags(*header, CHUNK_ROW_REPETITION, layout.rowRepetition);
  bool const window = request != nullptr && !std::isnan(request->getTc());
  setModuleFlags(*header, 3, window ? static_cast<std::uint32_t>(request->getFFTWindow()) : 0);
  header->gridRows = static_cast<std::uint32_t>(layout.rows);
  header->gridCols = static_cast<std::uint32_t>(columns);
  header->gridMode = static_cast<std::uint32_t>(layout.mode);
  header->gridOperation = static_cast<std::uint32_t>(layout.operation);
  header->gridDirection = static_cast<std::uint32_t>(layout.direction);
  header->gridRepetitions = static_cast<std::uint32_t>(std::min<std::uint64_t>(layout.repetitions, UINT32_MAX));
  header->gridRowDelta = 1.0;
  header->gridRowOffset = 0.0;
  node.setLastChunkHeader(header);
}

// What a spectrum's columns are: the frequency of each bin (sub-sampled), around the center frequency.
void describeSpectrumColumns(ChunkHeader& header, FFTMetaData const& request, bool fftAbsolute) {
  auto const sub = std::max<std::uint64_t>(request.getSubSampling(), 1);
  double const df = spectrumBinWidth(request) / static_cast<double>(sub);
  auto const r = request.getFFTResult().size();
  double const f0 = request.isComplex() ? (1.0 - std::floor(static_cast<double>(r * sub) / 2.0)) * df : 0.0;
  header.gridColDelta = df;
  header.gridColOffset = f0 + (fftAbsolute ? request.getCenterFrequency() : 0.0);
  header.center = request.getCenterFrequency();
  header.nenbw = request.getNENBW();
  header.bandwidth = kDaqNaN;
  if (!std::isnan(request.getTc())) {
    try {
      header.bandwidth = DemodulatorFilter(request.getOrder()).tc2nebw(request.getTc());
    } catch (Exception const&) {
      // An order the filter tables do not hold, as an instrument may report: no bandwidth.
    }
  }
}

// What a time-domain grid's columns are: the time of each from the trigger.
void describeTimeColumns(ChunkHeader& header, TriggerMetaData const& record, double timebase) {
  double const delta = static_cast<double>(record.delta()) * timebase;
  header.gridColDelta = delta;
  header.gridColOffset = delta * record.shiftSamples();
  header.center = 0.0;
  header.nenbw = kDaqNaN;
  header.bandwidth = kDaqNaN;
}

}  // namespace

WrittenRow GridWriter::write(TriggerMetaData& record, GridLayout const& layout, Subscriptions const& subscriptions,
                             CoreNodeTree& grids, ChunkNameGenerator& names, GridStamps const& stamps) {
  WrittenRow written;
  written.frameStart = addSignedTicks(record.triggerTime().timestamp, layout.delayTicks);
  GridRowPass pass{.record = record,
                   .layout = layout,
                   .grids = grids,
                   .names = names,
                   .stamps = stamps,
                   .frameStart = written.frameStart};
  pass.newChunk = beginRow(record, layout, subscriptions, written);
  pass.chunkCount = getChunkCount(grids);
  for (auto& [path, nodeMeta] : record.getNodesMap()) {
    auto const subscription = subscriptions.find(path);
    if (subscription == subscriptions.end()) {
      written.abandoned = true;
      return written;
    }
    bool const display = !layout.lowpassPath.empty() && path == layout.lowpassPath;
    for (auto const& [signalText, signal] : subscription->second.signalTable) {
      if ((signal.state & subscribedExternal) == 0 && !(display && signal.state != 0)) continue;
      writeSignal(pass, signalText.empty() ? path : path + "." + signalText, *nodeMeta, signal.info,
                  subscription->second.signals, written);
    }
  }
  written.preview = pass.previewOut;
  advanceRow(layout, pass.previewOut, written);
  return written;
}

bool GridWriter::beginRow(TriggerMetaData& record, GridLayout const& layout, Subscriptions const& subscriptions,
                          WrittenRow& written) {
  if (layout.awgControl) currentRow_ = record.triggerTime().trigger >> kDaqAwgRowShift;
  if (currentRow_ >= layout.rows) currentRow_ %= layout.rows;
  bool newChunk = false;
  if (rowComplete_) {
    rowComplete_ = false;
    if (currentRow_ == 0) {
      written.newGrid = true;
      newChunk = !layout.overwrite;
      cutShort_ = false;
    }
  }
  cutShort_ = cutShort_ || record.cutShort();
  // A row after frames left out does not follow the row before it in its grid; one that begins a grid does.
  if (record.followsGap() && !written.newGrid) cutShort_ = true;
  // Nor is a grid whole that has a row whose columns the resampling did not all fill (a gap it took for lost
  // samples, as a drop of the rate looks to it). Only the caller's signals count: the trigger's low-pass, which
  // the module records for display, holds a value per many samples.
  for (auto const& [path, nodeMeta] : record.getNodesMap()) {
    if (!subscribedByCaller(subscriptions, path)) continue;
    if (!nodeMeta->isPreview() && nodeMeta->getPreviewLength() < layout.columns) cutShort_ = true;
  }
  return newChunk;
}

void GridWriter::writeSignal(GridRowPass& pass, std::string const& resultPath, NodeTrigMetaData& nodeMeta,
                             std::shared_ptr<ModuleSigInfo> const& signalInfo,
                             std::vector<unsigned long> const& signals, WrittenRow& written) {
  auto const& layout = pass.layout;
  auto const found = pass.grids.find(resultPath);
  bool const hadNode = found != pass.grids.end() && found->second;
  auto* const node = findOrMakeResultNode(pass.grids, resultPath, layout, pass.chunkCount, pass.newChunk);
  if (node == nullptr) return;
  // A signal whose grid begins after the grid's first row (a stream that came late) has rows no sample reached:
  // the grid is not whole.
  if (!hadNode && !written.newGrid) cutShort_ = true;
  auto const& info = DataAcquisitionModuleSigInfo::get(signalInfo);
  FFTMetaData* const request = info.fft ? spectrumRequest(nodeMeta, info) : nullptr;
  std::uint64_t const columns =
      request != nullptr ? std::max<std::uint64_t>(request->getResultSize(), 1) : layout.columns;
  auto& target = targets_.getByPathSignal(resultPath, layout.rows, columns, pass.newChunk);
  bool const chunkCreated = openChunk(*node, target, layout, pass.newChunk);
  auto& chunk = node->getLastDataChunk();
  auto const cells = target.getRows() * target.getCols();
  chunk.data.resize(cells, CoreDouble{});
  GridSignalRow row{.layout = layout,
                    .chunk = chunk,
                    .target = target,
                    .nodeMeta = nodeMeta,
                    .operations = StoreOperations{info.avg, info.pwr, info.std},
                    .targetRow = layout.waterfall ? 0 : currentRow_,
                    .force = !layout.rowRepetition || (currentRow_ == 0 && !isFinished(*node->getLastChunkHeader()))};
  if (currentRow_ < target.getRows()) {
    if (!info.fft) {
      auto const x = signalPosition(signals, info.signalIndex);
      auto const& buffer = nodeMeta.getResampledBuffer();
      pass.completedCells |=
          copyTimeRow(row, x < buffer.size() ? std::span<double const>(buffer[x]) : std::span<double const>());
    } else if (request != nullptr) {
      pass.completedCells |= copySpectrumRow(row, *request, info.complexSelector());
    }
  }
  rowComplete_ = rowComplete_ || pass.completedCells;
  chunk.continuousTime.trigger = pass.record.triggerTime().timestamp;
  if (layout.rows * columns != cells) {
    TOLVA_LOG(error) << "Illegal size in data acquisition (" << layout.rows << " * " << columns << " != " << cells
                     << ").";
  }
  pass.previewOut = pass.previewOut || nodeMeta.isPreview();
  if (pass.newChunk || chunkCreated) startHeader(*node, pass, info.fft, request, columns);
  writeHeader(*node->getLastChunkHeader(), pass, request, nodeMeta, row.force);
  if (node->size() > 0) node->setNodeLastTimeStamp(pass.stamps.newestTimestamp);
  written.rowFraction =
      pass.previewOut ? static_cast<double>(nodeMeta.getPreviewLength()) / static_cast<double>(columns) : 0.0;
}

bool GridWriter::rowRestarts(GridSignalRow const& row) const {
  return row.target.firstCellCount(currentRow_) >= row.layout.repetitions;
}

void GridWriter::startRow(GridSignalRow& row) {
  auto const cols = row.target.getCols();
  row.target.restartRow(currentRow_);
  auto const first = currentRow_ * cols;
  for (std::uint64_t c = 0; c < cols && !row.layout.waterfall && first + c < row.chunk.data.size(); ++c) {
    row.chunk.data[first + c] = CoreDouble{};
  }
}

void GridWriter::shiftWaterfall(GridSignalRow& row, std::uint64_t count) const {
  auto const& layout = row.layout;
  if (!layout.waterfall || layout.rows <= 1 || row.nodeMeta.isPreview() || row.force ||
      count != layout.repetitions - 1) {
    return;
  }
  auto& data = row.chunk.data;
  auto const cols = static_cast<std::ptrdiff_t>(row.target.getCols());
  std::copy_backward(data.begin(), data.end() - cols, data.end());
  std::fill(data.begin(), data.begin() + cols, CoreDouble{});
}

bool GridWriter::copyTimeRow(GridSignalRow& row, std::span<double const> values) {
  bool const restart = rowRestarts(row);
  shiftWaterfall(row, restart ? 0 : row.target.firstCellCount(currentRow_));
  return storeRow(row.targetRow, row.layout.direction, values, row.chunk, row.target, row.nodeMeta, row.operations,
                  row.layout.repetitions, currentRow_, row.force, restart, !row.layout.waterfall);
}

bool GridWriter::copySpectrumRow(GridSignalRow& row, FFTMetaData const& request, DaqSelector selector) {
  auto const& result = request.getFFTResult();
  auto const resultSize = result.size();
  auto const sub = std::max<std::uint64_t>(request.getSubSampling(), 1);
  double const binWidth = spectrumBinWidth(request);
  bool const complex = request.isComplex();
  auto const bins = complex ? resultSize / 2 : resultSize;
  bool const filterOutput = selector == DaqSelector::filterOutput;
  std::vector<double> const* response = nullptr;
  if (filterOutput && !std::isnan(request.getTc())) {
    response = &daqFilterResponse(transferFunctions_, request.getTc(), request.getOrder(), binWidth, bins);
  }
  if (rowRestarts(row)) startRow(row);
  shiftWaterfall(row, row.target.firstCellCount(currentRow_));
  double const factor = request.getFFTFactor();
  bool const deltaFreq = request.getSourceSel() == SpectrumSource::deltaFreq;
  bool completed = false;
  std::uint64_t column = 0;
  // Bin k's value, or the filter's response at `responseBin`, into the next column.
  auto store = [&](std::uint64_t k, bool weighted, std::uint64_t responseBin) {
    double value = kDaqNaN;
    if (!filterOutput) {
      value = selectedPart(result[k], factor, binWeight(k, weighted, complex, deltaFreq, binWidth), selector);
    } else if (response != nullptr && responseBin < response->size()) {
      value = (*response)[responseBin];
    }
    completed |= storeSample(row.targetRow, row.target.getCols(), GridDirection::forward, column, row.chunk, row.target,
                             row.nodeMeta, row.operations, row.layout.repetitions, currentRow_, row.force, value);
  };
  if (complex) {
    // Negative frequencies first, then 0 ... nBins - 1; the bin at R / 2 is left out. Result bin k lies at
    // k - R bins, where the filter responds as at R - k.
    column = sub - 1;
    for (std::uint64_t k = bins + 1; k < resultSize; ++k, column += sub) store(k, false, resultSize - k);
    for (std::uint64_t k = 0; k < bins; ++k, column += sub) store(k, true, k);
  } else {
    for (std::uint64_t k = 0; k < resultSize; ++k, column += sub) store(k, true, k);
  }
  return completed;
}

void GridWriter::writeHeader(ChunkHeader& header, GridRowPass const& pass, FFTMetaData const* spectrum,
                             NodeTrigMetaData const& nodeMeta, bool force) const {
  auto const& layout = pass.layout;
  if (spectrum != nullptr) {
    describeSpectrumColumns(header, *spectrum, layout.fftAbsolute);
  } else {
    describeTimeColumns(header, pass.record, layout.timebase);
  }
  header.changedTimestamp = pass.stamps.newestTimestamp;
  if (layout.waterfall) {
    header.activeRow = 0;
  } else if (force || rowComplete_) {
    header.activeRow = static_cast<std::uint32_t>(currentRow_);
  } else {
    header.activeRow = static_cast<std::uint32_t>(currentRow_ == 0 ? layout.rows - 1 : currentRow_ - 1);
  }
  setFlags(header, CHUNK_ROW_FINISHED, rowComplete_);
  // A grid that holds cells no sample reached is not exact.
  setFlags(header, kDaqExactSampling, nodeMeta.isExactSampling() && !cutShort_);
  setFlags(header, kDaqPreview, pass.previewOut);
}

void GridWriter::advanceRow(GridLayout const& layout, bool previewOut, WrittenRow& written) {
  // The next row: with row repetition once this one has all its repetitions, else after every row but a
  // preview.
  if (layout.rowRepetition) {
    if (rowComplete_) {
      ++currentRow_;
      if (currentRow_ >= layout.rows) {
        currentRow_ = 0;
        written.gridDone = true;
      } else {
        rowComplete_ = false;
      }
    }
  } else if (!previewOut) {
    ++currentRow_;
    if (currentRow_ >= layout.rows) {
      currentRow_ = 0;
      written.gridDone = rowComplete_;
    }
  } else if (currentRow_ >= layout.rows) {
    currentRow_ = 0;
    written.gridDone = rowComplete_;
  }
}

void GridWriter::startOver() {
  targets_.clear();
  currentRow_ = 0;
  rowComplete_ = true;
}

std::shared_ptr<TriggerMetaData> GridWriter::takeSpareRecord() {
  if (spareRecords_.empty()) return nullptr;
  auto record = std::move(spareRecords_.back());
  spareRecords_.pop_back();
  return record;
}

void GridWriter::keepSpareRecord(std::shared_ptr<TriggerMetaData> record) {
  if (record.use_count() == 1 && spareRecords_.size() < spareRecordLimit_) spareRecords_.push_back(std::move(record));
}

void GridWriter::limitSpareRecords(std::size_t limit) {
  spareRecordLimit_ = limit;
  if (spareRecords_.size() > spareRecordLimit_) spareRecords_.resize(spareRecordLimit_);
}

}  // namespace tolva::detail
