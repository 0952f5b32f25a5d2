// The data acquisition module's grid output: each trigger the spectrum worker returns becomes one row of the
// grids of every recorded signal, with repetitions, waterfall and spectra.
#include "modules/daq/grid_writer.h"

#include <algorithm>
#include <cmath>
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
#include "modules/daq/data_acquisition_module.h"
#include "modules/daq/data_resampler.h"
#include "modules/framework/demodulator_filter.h"
#include "nodes/qx_data.h"

namespace tolva::detail {

namespace {

constexpr double kDaqNaN = std::numeric_limits<double>::quiet_NaN();
// Header flags of a grid beside those of ChunkHeaderFlags.
constexpr std::uint32_t kDaqExactSampling = 0x400;
constexpr std::uint32_t kDaqPreview = 0x1000;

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

WrittenRow GridWriter::write(TriggerMetaData& record, GridLayout const& layout, Subscriptions const& subscriptions,
                             CoreNodeTree& grids, ChunkNameGenerator& names, GridStamps const& stamps) {
  WrittenRow written;
  auto const& trigger = record.triggerTime();
  written.frameStart = addSignedTicks(trigger.timestamp, layout.delayTicks);
  auto const frameStart = written.frameStart;
  auto const rows = layout.rows;
  auto const repetitions = layout.repetitions;
  bool const rowRepetition = layout.rowRepetition;
  if (layout.awgControl) currentRow_ = trigger.trigger >> 18;
  if (currentRow_ >= rows) currentRow_ %= rows;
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
  for (auto const& entry : record.getNodesMap()) {
    if (!subscribedByCaller(subscriptions, entry.first)) continue;
    if (!entry.second->isPreview() && entry.second->getPreviewLength() < layout.columns) cutShort_ = true;
  }
  auto const chunkCount = getChunkCount(grids);
  bool previewOut = false;
  bool completedCells = false;

  auto const& lowpassPath = layout.lowpassPath;
  for (auto& entry : record.getNodesMap()) {
    // Plain references: the lambdas below use them, and Clang 14 does not let a lambda capture a structured binding.
    auto const& path = entry.first;
    auto& nodeMeta = entry.second;
    auto const subscription = subscriptions.find(path);
    if (subscription == subscriptions.end()) {
      written.abandoned = true;
      return written;
    }
    auto const& signals = subscription->second.signals;
    bool const display = !lowpassPath.empty() && path == lowpassPath;
    for (auto const& [signalText, signal] : subscription->second.signalTable) {
      if ((signal.state & subscribedExternal) == 0 && !(display && signal.state != 0)) continue;
      auto const resultPath = signalText.empty() ? path : path + "." + signalText;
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
      auto* node = dynamic_cast<QxData<CoreDouble>*>(resultNode.get());
      if (node == nullptr) continue;
      auto const& info = DataAcquisitionModuleSigInfo::get(signal.info);
      std::uint64_t columns = layout.columns;
      FFTMetaData* request = nullptr;
      if (info.fft) {
        auto& requests = nodeMeta->getFFTReqs();
        auto const found = requests.find(info.signalName);
        if (found == requests.end()) {
          TOLVA_LOG(error) << "No fft result found for frequency domain signal";
        } else {
          request = &found->second;
          columns = std::max<std::uint64_t>(request->getResultSize(), 1);
        }
      }
      auto& target = targets_.getByPathSignal(resultPath, rows, columns, newChunk);
      bool chunkCreated = false;
      if (newChunk || node->size() == 0) {
        // The grid the history lets go of lends its memory to the new one, unless a reader still holds it:
        // memory the allocator handed back to the system would be slow to touch again.
        std::vector<CoreDouble> storage;
        if (layout.historyLength > 1 && node->size() >= layout.historyLength) {
          if (auto& oldest = *node->begin(); oldest && oldest.use_count() == 1) storage = std::move(oldest->data);
          node->resize(layout.historyLength - 1);
        }
        node->growBy(1);
        if (!storage.empty()) {
          storage.resize(target.getRows() * target.getCols());
          blankGrid(storage);
        }
        node->getLastDataChunk().data = std::move(storage);
        chunkCreated = true;
      }
      auto& chunk = node->getLastDataChunk();
      auto const cells = target.getRows() * target.getCols();
      chunk.data.resize(cells, CoreDouble{});
      bool const force = !rowRepetition || (currentRow_ == 0 && !isFinished(*node->getLastChunkHeader()));
      StoreOperations const operations{info.avg, info.pwr, info.std};
      auto const direction = layout.direction;
      auto const targetCols = target.getCols();
      // A row that has all its repetitions starts over. A cleared row is only read here: the store that follows
      // writes it anew.
      auto const restarts = [&] { return target.firstCellCount(currentRow_) >= repetitions; };
      auto startRow = [&](std::uint64_t cols) {
        target.restartRow(currentRow_);
        auto const first = currentRow_ * cols;
        for (std::uint64_t c = 0; c < cols && !layout.waterfall && first + c < chunk.data.size(); ++c) {
          chunk.data[first + c] = CoreDouble{};
        }
      };
      // `count`: what the row's first cell holds once the row started or not.
      auto shiftWaterfall = [&](std::uint64_t cols, std::uint64_t count) {
        if (!layout.waterfall || rows <= 1 || nodeMeta->isPreview() || force || count != repetitions - 1) return;
        std::copy_backward(chunk.data.begin(), chunk.data.end() - static_cast<std::ptrdiff_t>(cols), chunk.data.end());
        std::fill(chunk.data.begin(), chunk.data.begin() + static_cast<std::ptrdiff_t>(cols), CoreDouble{});
      };
      auto const targetRow = layout.waterfall ? 0 : currentRow_;
      if (!info.fft && currentRow_ < target.getRows()) {
        bool const restart = restarts();
        shiftWaterfall(targetCols, restart ? 0 : target.firstCellCount(currentRow_));
        auto const x = signalPosition(signals, info.signalIndex);
        auto const& buffer = nodeMeta->getResampledBuffer();
        std::span<double const> const values =
            x < buffer.size() ? std::span<double const>(buffer[x]) : std::span<double const>();
        completedCells |= storeRow(targetRow, direction, values, chunk, target, *nodeMeta, operations, repetitions,
                                   currentRow_, force, restart, !layout.waterfall);
      } else if (info.fft && request != nullptr && currentRow_ < target.getRows()) {
        double const tc = request->getTc();
        auto const& result = request->getFFTResult();
        auto const resultSize = result.size();
        auto const sub = std::max<std::uint64_t>(request->getSubSampling(), 1);
        double const binWidth = 1.0 / (static_cast<double>(request->getDt()) * request->getTimeBase() *
                                       static_cast<double>(std::max<std::uint64_t>(request->getFFTSize(), 1)));
        bool const complex = request->isComplex();
        auto const bins = complex ? resultSize / 2 : resultSize;
        std::vector<double> const* response = nullptr;
        if (info.complexSelector() == DaqSelector::filterOutput && !std::isnan(tc)) {
          response = &daqFilterResponse(transferFunctions_, tc, request->getOrder(), binWidth, bins);
        }
        if (restarts()) startRow(targetCols);
        shiftWaterfall(targetCols, target.firstCellCount(currentRow_));
        double const factor = request->getFFTFactor();
        auto valueOf = [&](std::uint64_t k, bool weighted, std::uint64_t responseBin) {
          if (info.complexSelector() == DaqSelector::filterOutput) {
            return response != nullptr && responseBin < response->size() ? (*response)[responseBin] : kDaqNaN;
          }
          double w = 1.0;
          if (weighted && !complex) w = k == 0 ? 1.0 : 2.0;
          if (request->getSourceSel() == SourceSel_enum::deltaFreq) w *= static_cast<double>(k) * binWidth;
          double const re = result[k].real() * factor * w;
          double const im = result[k].imag() * factor * w;
          switch (info.complexSelector()) {
            case DaqSelector::real:
              return re;
            case DaqSelector::imag:
              return im;
            case DaqSelector::abs:
              return std::sqrt(re * re + im * im);
            case DaqSelector::phase:
              return std::atan2(im, re);
            default:
              return kDaqNaN;
          }
        };
        std::uint64_t column = 0;
        auto store = [&](double value) {
          completedCells |= storeSample(targetRow, targetCols, GridDirection::forward, column, chunk, target, *nodeMeta,
                                        operations, repetitions, currentRow_, force, value);
        };
        if (complex) {
          // Negative frequencies first, then 0 ... nBins - 1; the bin at R / 2 is left out. Result
          // bin k lies at k - R bins, where the filter responds as at R - k.
          column = sub - 1;
          for (std::uint64_t k = bins + 1; k < resultSize; ++k, column += sub) {
            store(valueOf(k, false, resultSize - k));
          }
          for (std::uint64_t k = 0; k < bins; ++k, column += sub) store(valueOf(k, true, k));
        } else {
          for (std::uint64_t k = 0; k < resultSize; ++k, column += sub) store(valueOf(k, true, k));
        }
      }
      rowComplete_ = rowComplete_ || completedCells;
      chunk.continuousTime.trigger = trigger.timestamp;
      if (rows * columns != cells) {
        TOLVA_LOG(error) << "Illegal size in data acquisition (" << rows << " * " << columns << " != " << cells << ").";
      }
      if (newChunk || chunkCreated) {
        auto header = std::make_shared<ChunkHeader>(frameStart, names.get(frameStart));
        header->triggerNumber = stamps.gridsStarted;
        setFlags(*header, CHUNK_FINISHED, false);
        setFlags(*header, CHUNK_FREQ_DOMAIN, info.fft);
        setFlags(*header, CHUNK_SPECTRUM, layout.spectrum);
        setFlags(*header, CHUNK_OVERLAPPED, layout.overlapped);
        setFlags(*header, CHUNK_ROW_REPETITION, rowRepetition);
        bool const window = request != nullptr && !std::isnan(request->getTc());
        setModuleFlags(*header, 3, window ? static_cast<std::uint32_t>(request->getFFTWindow()) : 0);
        header->gridRows = static_cast<std::uint32_t>(rows);
        header->gridCols = static_cast<std::uint32_t>(columns);
        header->gridMode = static_cast<std::uint32_t>(layout.mode);
        header->gridOperation = static_cast<std::uint32_t>(layout.operation);
        header->gridDirection = static_cast<std::uint32_t>(layout.direction);
        header->gridRepetitions = static_cast<std::uint32_t>(std::min<std::uint64_t>(repetitions, UINT32_MAX));
        header->gridRowDelta = 1.0;
        header->gridRowOffset = 0.0;
        node->setLastChunkHeader(header);
      }
      auto const header = node->getLastChunkHeader();
      if (info.fft && request != nullptr) {
        auto const sub = std::max<std::uint64_t>(request->getSubSampling(), 1);
        double const b = 1.0 / (static_cast<double>(request->getDt()) * request->getTimeBase() *
                                static_cast<double>(std::max<std::uint64_t>(request->getFFTSize(), 1)));
        double const df = b / static_cast<double>(sub);
        auto const r = request->getFFTResult().size();
        double const f0 = request->isComplex() ? (1.0 - std::floor(static_cast<double>(r * sub) / 2.0)) * df : 0.0;
        header->gridColDelta = df;
        header->gridColOffset = f0 + (layout.fftAbsolute ? request->getCenterFrequency() : 0.0);
        header->center = request->getCenterFrequency();
        header->nenbw = request->getNENBW();
        header->bandwidth = kDaqNaN;
        if (!std::isnan(request->getTc())) {
          try {
            header->bandwidth = DemodulatorFilter(request->getOrder()).tc2nebw(request->getTc());
          } catch (Exception const&) {
            // An order the filter tables do not hold, as an instrument may report: no bandwidth.
          }
        }
      } else {
        double const delta = static_cast<double>(record.delta()) * layout.timebase;
        header->gridColDelta = delta;
        header->gridColOffset = delta * record.shiftSamples();
        header->center = 0.0;
        header->nenbw = kDaqNaN;
        header->bandwidth = kDaqNaN;
      }
      header->changedTimestamp = stamps.newestTimestamp;
      if (layout.waterfall) {
        header->activeRow = 0;
      } else if (force || rowComplete_) {
        header->activeRow = static_cast<std::uint32_t>(currentRow_);
      } else {
        header->activeRow = static_cast<std::uint32_t>(currentRow_ == 0 ? rows - 1 : currentRow_ - 1);
      }
      setFlags(*header, CHUNK_ROW_FINISHED, rowComplete_);
      // A grid that holds cells no sample reached is not exact.
      setFlags(*header, kDaqExactSampling, nodeMeta->isExactSampling() && !cutShort_);
      previewOut = previewOut || nodeMeta->isPreview();
      setFlags(*header, kDaqPreview, previewOut);
      if (node->size() > 0) node->setNodeLastTimeStamp(stamps.newestTimestamp);
      written.rowFraction =
          previewOut ? static_cast<double>(nodeMeta->getPreviewLength()) / static_cast<double>(columns) : 0.0;
    }
  }
  written.preview = previewOut;
  // The next row: with row repetition once this one has all its repetitions, else after every row but a
  // preview.
  if (rowRepetition) {
    if (rowComplete_) {
      ++currentRow_;
      if (currentRow_ >= rows) {
        currentRow_ = 0;
        written.gridDone = true;
      } else {
        rowComplete_ = false;
      }
    }
  } else if (!previewOut) {
    ++currentRow_;
    if (currentRow_ >= rows) {
      currentRow_ = 0;
      written.gridDone = rowComplete_;
    }
  } else if (currentRow_ >= rows) {
    currentRow_ = 0;
    written.gridDone = rowComplete_;
  }
  return written;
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
