/*
 * Lays a node's samples onto a trigger's grid of columns, then places the resulting rows into an
 * output grid that accumulates repetitions. A visit overload pairs its sample type with a
 * SampleAccess and hands both to resample, which picks either the one-to-one copy or the path that
 * averages and interpolates; both write into the buffers of nodeMeta. storeRow and storeSample
 * belong after the visit, since they read the resampled timestamps and the preview flag left
 * there. NaN stands for "no value" throughout: it travels through the rows and adds nothing to a
 * cell's count or statistics.
 */
#include "modules/daq/data_resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "base/errors/assertion.h"
#include "base/logging/log_record.h"
#include "base/utils/clock.h"
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva::detail {

namespace {

// Marks a column or cell without a value. Test for it with std::isnan, as NaN compares unequal
// even to itself.
constexpr double kResamplerNaN = std::numeric_limits<double>::quiet_NaN();

// How the resampler reads the samples of one type: their timestamp and the
// value of a signal index.
template <class TimestampOf, class SignalOf>
struct SampleAccess {
  TimestampOf timestamp;
  SignalOf signal;
};
// Lets the visits write SampleAccess{a, b} with lambdas, whose types cannot be spelled out.
template <class TimestampOf, class SignalOf>
SampleAccess(TimestampOf, SignalOf) -> SampleAccess<TimestampOf, SignalOf>;

auto const kOwnTimestamp = [](auto const& s) -> std::uint64_t { return s.timestamp; };
auto const kSelectSignal = [](auto const& s, std::uint64_t k) -> double { return selectSignal(s, k); };
// A demodulator sample's x and y, which a grid records most, without the call selectSignal takes for them.
auto const kDemodSignal = [](CoreDemodSample const& s, std::uint64_t k) -> double {
  return k == 0 ? s.x : k == 1 ? s.y : selectSignal(s, k);
};
// For samples that offer no single number: the rows receive NaN, while timestamps and preview
// length are still filled as for other types.
auto const kNoSignal = [](auto const&, std::uint64_t) -> double { return kResamplerNaN; };

// Takes the last sample of the first chunk that holds any, not the newest sample of the node. With
// no samples at all, *out keeps its former value.
template <class T>
void reportFrequency(QxData<T> const& node, double* out) {
  if (out == nullptr) {
    return;
  }
  for (auto const& chunk : node) {
    if (chunk && !chunk->data.empty()) {
      *out = chunk->data.back().frequency;
      return;
    }
  }
}

}  // namespace

// The smaller of the two sizes, so that a row index below it is valid both in the buffer and in
// signalIndices. Both pointers are dereferenced here, so resample checks them for null before
// anything calls this.
std::size_t DataResampler::rowCount() const {
  return std::min(nodeMeta->getResampledBuffer().size(), signalIndices->size());
}

// Only the column is checked; k must be below rowCount().
void DataResampler::writeValue(std::size_t k, std::uint64_t c, double value) {
  auto& row = nodeMeta->getResampledBuffer()[k];
  if (c < row.size()) {
    row[c] = value;
  }
}

void DataResampler::writeTimestamp(std::uint64_t c, std::uint64_t timestamp) {
  auto& ts = nodeMeta->getResampledTS();
  if (c < ts.size()) {
    ts[c] = timestamp;
  }
}

// The cast keeps the remainder signed, which matters for samples before gridStart. With gridStart
// 100 and spacing 10, timestamp 80 gives -20 % 10 = 0 and lies on the grid; in unsigned arithmetic
// -20 would wrap and leave remainder 6.
bool DataResampler::onGridTimestamp(std::uint64_t timestamp) const {
  return deltaTimestamp(gridStart, timestamp) % static_cast<std::int64_t>(columnSpacing) == 0;
}

template <class T, class Access>
bool DataResampler::isOnGrid(QxData<T> const& node, Access const& access) const {
  // Without a spacing (or one beyond the signed range) there is no grid to lie on.
  if (columnSpacing == 0 || columnSpacing > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  // One rate change anywhere in the node is enough to rule out the one-to-one copy, even if the
  // newest chunk would fit.
  for (auto const& chunk : node) {
    if (chunk->continuousTime.rateChange) {
      return false;
    }
  }
  // An equal spacing is not enough, the phase must match too: with gridStart 100 and spacing 10,
  // samples 10 apart that end at 205 leave a remainder of 5 and have to be interpolated.
  auto const fits = [&](auto const& chunk) {
    return chunk->continuousTime.minDelta == columnSpacing && onGridTimestamp(chunk->continuousTime.lastTimestamp);
  };
  // A burst needs a fit from each chunk that holds samples; for the other trigger types the newest
  // such chunk decides alone.
  if (triggerType == TriggerType::burst) {
    for (auto const& chunk : node) {
      if (!chunk->data.empty() && !fits(chunk)) {
        return false;
      }
    }
    return true;
  }
  // The newest chunk that holds samples: one the ring has just begun holds none, nor their spacing yet.
  auto newest = node.back();
  for (auto const& chunk : node) {
    if (!chunk->data.empty()) newest = chunk;
  }
  return fits(newest);
}

// Chooses the path for one node. An empty node or a missing pointer returns early with firstSample
// 0 and nodeMeta untouched. The emptiness check must stay ahead of isOnGrid, which calls
// node.back().
template <class T, class Access>
void DataResampler::resample(QxData<T> const& node, Access const& access) {
  firstSample = 0;
  if (node.begin() == node.end() || nodeMeta == nullptr || signalIndices == nullptr) {
    return;
  }
  for (auto const& chunk : node) {
    if (!chunk->data.empty()) {
      firstSample = access.timestamp(chunk->data.front());
      break;
    }
  }
  // A burst of one column skips the grid test: a single sample has no neighbour whose distance
  // could match columnSpacing.
  if ((triggerType == TriggerType::burst && columns == 1) || isOnGrid(node, access)) {
    resampleEquispacedData(node, access);
  } else {
    resampleGeneral(node, access);
  }
}

// Copies samples to columns without interpolating. c is the next free column and h its time. With
// gridStart 100, spacing 10 and 4 columns, samples at 100, 110 and 130 fill columns 0, 1 and 3;
// column 2 is not written, and count ends at 3, which logs the warning outside a preview.
template <class T, class Access>
void DataResampler::resampleEquispacedData(QxData<T> const& node, Access const& access) {
  nodeMeta->setExactSampling(true);
  std::uint64_t c = 0;
  std::uint64_t h = gridStart;
  std::uint64_t count = 0;
  std::uint64_t const end = columnTime(columns);
  // Every sample of the window lands on a column of its own: the rows are written through their pointers,
  // each column still checked against the row it goes to, as writeValue and writeTimestamp check it.
  auto& resampledTimestamps = nodeMeta->getResampledTS();
  std::uint64_t* const timestamps = resampledTimestamps.data();
  std::uint64_t const timestampCount = resampledTimestamps.size();
  // Row pointer, length and signal index gathered once, so the sample loop need not look them up.
  // The pointers hold only while the resampled rows are not resized, and nothing in this method
  // resizes them.
  struct RowOut {
    double* values;
    std::uint64_t size;
    std::uint64_t signal;
  };
  std::vector<RowOut> outs;
  outs.reserve(rowCount());
  for (std::size_t k = 0; k < rowCount(); ++k) {
    auto& row = nodeMeta->getResampledBuffer()[k];
    outs.push_back(RowOut{row.data(), row.size(), (*signalIndices)[k]});
  }
  for (auto const& chunk : node) {
    if (c == columns) break;
    auto const& data = chunk->data;
    // The search starts at h rather than gridStart, so a later chunk does not offer samples whose
    // columns are already taken.
    auto const q = lowerBoundTs(data.begin(), data.end(), h, columnSpacing);
    auto const e = lowerBoundTs(q, data.end(), end, columnSpacing);
    for (auto s = q; s != e; ++s) {
      // The window's samples were written a buffer period ago: they are asked for ahead of the read.
      prefetchAhead(s, e);
      std::uint64_t const t = access.timestamp(*s);
      // A sample at the next free column's time takes that column; any other is placed first.
      if (t != h) {
        // A sample before the next free column (a timestamp repeated or gone backwards, as a peer may send) has
        // no column left: each sample takes the first column from its time on.
        if (deltaTimestamp(h, t) < 0) continue;
        // Moves to the first column not earlier than the sample. With columns at 120 and 130, a
        // sample at 125 goes to 130 and keeps its own timestamp, 125.
        while (c < columns && columnTime(c) < t) {
          ++c;
        }
        // A sample between the last column and the window's end (off the grid's pace) has no column of its own.
        if (c == columns) break;
      }
      TOLVA_ASSERT(c < columns && c < timestampCount, "the resampled timestamps are shorter than the grid");
      timestamps[c] = t;
      for (RowOut const& out : outs) {
        if (c < out.size) out.values[c] = access.signal(*s, out.signal);
      }
      ++c;
      // Once the last column is filled, h equals end. Further samples of the window then count as
      // earlier than h and are skipped above, so c cannot run past the grid.
      h = columnTime(c);
      ++count;
    }
  }
  nodeMeta->setPreview(preview);
  nodeMeta->setPreviewLength(count);
  if (!preview && count != columns) {
    TOLVA_LOG(warning) << "Missed samples in on grid sampling. Number of samples: " << count << ", cols: " << columns;
  }
}

// Handles data off the grid. For each column it walks the samples up to the column's time K, then
// lets columnValue form the value from the neighbours on both sides. The column g, the left
// neighbour prev and minGap outlive a chunk, so a column left open at the end of one chunk is
// resumed in the next.
template <class T, class Access>
void DataResampler::resampleGeneral(QxData<T> const& node, Access const& access) {
  nodeMeta->setExactSampling(false);
  bool const linear = gridMode == GridMode::linear || gridMode == GridMode::exact;
  std::uint64_t const half = columnSpacing / 2;
  // The window starts half a spacing early so that the first column can average around its time;
  // near timestamp 0 the subtraction would wrap and is left out. With gridStart 100, spacing 10
  // and 4 columns, the window runs from 95 to 135.
  std::uint64_t const lo = gridStart < half ? gridStart : gridStart - half;
  std::uint64_t const hi = lo + columns * columnSpacing;
  std::size_t const rows = rowCount();
  auto const& indices = *signalIndices;
  std::uint64_t g = 0;
  // Points into a chunk's data, possibly an earlier chunk than the current one, so the node must
  // not change during the loop.
  T const* prev = nullptr;
  // Smallest distance seen so far between the two neighbours of a column, the yardstick for sample
  // loss. It is empty until a first pair is known, so that pair can never count as a loss.
  std::optional<std::uint64_t> minGap;
  std::uint64_t previewLength = 0;
  std::vector<double> sums(rows);
  std::vector<double> values(rows);

  for (auto const& chunk : node) {
    if (g >= columns) {
      break;
    }
    auto const& data = chunk->data;
    std::size_t const n = data.size();
    auto const before = [&](std::uint64_t bound) {
      return static_cast<std::size_t>(lowerBoundTs(data.begin(), data.end(), bound, chunk->continuousTime.minDelta) -
                                      data.begin());
    };
    std::size_t first = before(lo);
    // Widens the range by one sample on each side, where there is one, so that the outermost
    // columns have neighbours to interpolate between.
    if (first != n && first != 0) --first;
    std::size_t last = before(hi);
    if (last != n && last != 0) ++last;
    std::uint64_t filled = 0;
    std::uint64_t losses = 0;

    // The value of column g between prev P and next N; then the next column.
    auto const columnValue = [&](T const& P, std::size_t nextIndex, std::uint64_t K, std::size_t count,
                                 std::uint64_t t0) {
      T const& N = data[nextIndex];
      std::uint64_t const tP = access.timestamp(P);
      std::uint64_t const tN = access.timestamp(N);
      if (tP <= K) {
        std::uint64_t const gap = tN - tP;
        // A gap of at least twice the smallest one counts as loss and the column gets no value.
        // With minGap 10, a gap of 20 gives 10 >= 10 and is a loss; a gap of 19 gives 9 and is
        // still bridged.
        if (minGap && gap / 2 >= *minGap) {
          ++losses;
        } else if (linear && count > 0) {
          // Continues the average past K, up to but excluding K + half. With samples 10 apart,
          // spacing 100 and K = 1000, after a column at 900 the walk has summed 950 to 1000, and
          // this adds 1010 to 1040: ten samples, stamped t0 = 950.
          for (std::size_t m = nextIndex; m < last && access.timestamp(data[m]) < K + half; ++m) {
            for (std::size_t k = 0; k < rows; ++k) sums[k] += access.signal(data[m], indices[k]);
            ++count;
          }
          for (std::size_t k = 0; k < rows; ++k) writeValue(k, g, sums[k] / static_cast<double>(count));
          writeTimestamp(g, t0);
          ++filled;
        } else {
          // No average was collected, because the data are sparse or the mode takes the nearest
          // sample. Between 2 at time 100 and 4 at time 110, K = 105 gives 3 in the linear modes.
          // The nearest mode gives 2, as 5 > 5 fails and a tie goes to the earlier sample; K = 106
          // gives 4.
          std::int64_t const dN = deltaTimestamp(tP, tN);
          std::int64_t const dK = deltaTimestamp(tP, K);
          for (std::size_t k = 0; k < rows; ++k) {
            double const p = access.signal(P, indices[k]);
            double v = p;
            if (linear) {
              // Neighbours with equal timestamps would divide by zero; the earlier one's value
              // stands instead.
              if (dN != 0) v = p + (access.signal(N, indices[k]) - p) * (static_cast<double>(dK) / static_cast<double>(dN));
            } else if (dK > (dN >> 1)) {
              v = access.signal(N, indices[k]);
            }
            writeValue(k, g, v);
          }
          writeTimestamp(g, K);
          ++filled;
        }
        minGap = minGap ? std::min(*minGap, gap) : gap;
      }
      // The column advances even when it got no value, otherwise the loop over g would not end.
      // The next walk starts at N; if N also lies after the next column, that column reuses the
      // same left neighbour.
      ++g;
      first = nextIndex;
    };

    while (g < columns) {
      std::uint64_t const K = columnTime(g);
      std::fill(sums.begin(), sums.end(), 0.0);
      std::size_t count = 0;
      std::uint64_t t0 = 0;
      bool reachedEnd = false;
      // No samples of this chunk remain for column g. Its timestamp is cleared to 0 and g stays,
      // so a later chunk can still fill it.
      if (first >= last) {
        writeTimestamp(g, 0);
        reachedEnd = true;
      } else {
        std::size_t o = first;
        for (std::size_t i = 0; o < last && access.timestamp(data[o]) <= K; ++o, ++i) {
          std::uint64_t const t = access.timestamp(data[o]);
          // The first three samples of a walk are never averaged.
          if (i >= 3 && t + half >= K) {
            for (std::size_t k = 0; k < rows; ++k) sums[k] += access.signal(data[o], indices[k]);
            if (count == 0) t0 = t;
            ++count;
          }
        }
        // The next sample is already later than K, so the left neighbour must come from an earlier
        // column or chunk. Without one the column stays unfilled with timestamp 0.
        if (o == first) {
          writeTimestamp(g, t0);
          if (prev == nullptr) {
            ++g;
            continue;
          }
          columnValue(*prev, first, K, count, t0);
          continue;
        }
        prev = &data[o - 1];
        // Provisional: t0 is 0 unless samples were averaged, and columnValue overwrites it when it
        // interpolates. A column dropped as a loss keeps what is written here.
        writeTimestamp(g, t0);
        if (o == last) {
          reachedEnd = true;
        } else {
          columnValue(*prev, o, K, count, t0);
          continue;
        }
      }
      if (reachedEnd) {
        if (n > 0 && last == 0 && prev != nullptr) {
          // The whole chunk lies after the window: bridge the gap to it.
          columnValue(*prev, 0, K, 0, 0);
          continue;
        }
        // A chunk that ends before the window still supplies the left neighbour for the first
        // column, as long as none is known yet.
        if (n > 0 && prev == nullptr && last == n) {
          prev = &data[n - 1];
        }
        break;
      }
    }
    previewLength += filled;
    if (losses > 0) {
      TOLVA_LOG(debug) << "DataResampler detected sample loss " << losses << " times.";
    }
  }
  nodeMeta->setPreview(preview);
  nodeMeta->setPreviewLength(previewLength);
}

// The signal index is ignored, so all rows of the node receive the same value.
void DataResampler::visit(QxData<CoreDouble> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, [](CoreDouble const& s, std::uint64_t) { return s.value; }});
}
// A double holds whole numbers exactly only up to 2^53 in magnitude.
void DataResampler::visit(QxData<CoreInteger> const& node) {
  resample(node, SampleAccess{kOwnTimestamp,
                              [](CoreInteger const& s, std::uint64_t) { return static_cast<double>(s.value); }});
}
void DataResampler::visit(QxData<CoreComplex> const& node) { resample(node, SampleAccess{kOwnTimestamp, kSelectSignal}); }
void DataResampler::visit(QxData<CoreDemodSample> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kDemodSignal});
  reportFrequency(node, frequencyOut);
}
void DataResampler::visit(QxData<CoreImpedanceSample> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kSelectSignal});
  reportFrequency(node, frequencyOut);
}
void DataResampler::visit(QxData<CoreAuxInSample> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kSelectSignal});
}
void DataResampler::visit(QxData<CoreDioSample> const& node) {
  resample(node, SampleAccess{kOwnTimestamp,
                              [](CoreDioSample const& s, std::uint64_t) { return static_cast<double>(s.bits); }});
}
void DataResampler::visit(QxData<CoreCounterSample> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kSelectSignal});
}
void DataResampler::visit(QxData<CoreTriggerSample> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kSelectSignal});
}
void DataResampler::visit(QxData<CorePwaWave> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, [](CorePwaWave const& s, std::uint64_t k) {
                                return selectSignal(s, static_cast<std::size_t>(k));
                              }});
}
void DataResampler::visit(QxData<CoreString> const& node) { resample(node, SampleAccess{kOwnTimestamp, kNoSignal}); }
void DataResampler::visit(QxData<CoreTreeChange> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kNoSignal});
}
void DataResampler::visit(QxData<CoreAsyncReply> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kNoSignal});
}
void DataResampler::visit(QxData<CoreScopeWave> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kNoSignal});
}
void DataResampler::visit(QxData<CoreSpectrumWave> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kNoSignal});
}
void DataResampler::visit(QxData<CoreAdvisorWave> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kNoSignal});
}
void DataResampler::visit(QxData<CoreVectorData> const& node) {
  resample(node, SampleAccess{kOwnTimestamp, kNoSignal});
}
// The time comes from getTimestamp instead of being read off the sample as kOwnTimestamp does.
void DataResampler::visit(QxData<CoreSweeperWave> const& node) {
  resample(node, SampleAccess{[](CoreSweeperWave const& s) -> std::uint64_t { return getTimestamp(s); }, kNoSignal});
}

namespace {

// Places one value into a cell of the grid and the cell's output sample; true when the cell's value is complete.
// `statistics` is the cell's running statistics where the signal shows a mean or a spread, else null.
inline bool placeValue(GridCell& cell, Statistics* statistics, CoreDouble& sample, std::uint64_t column,
                       std::vector<std::uint64_t> const& resampled, StoreOperations const& operations,
                       std::uint64_t repetitions, bool preview, bool force, double value) {
  // A NaN value leaves the cell's count, timestamp and statistics as they were. Squaring comes
  // before the push, so a mean with power set is a mean of squares. With 3 repetitions the first
  // two values are only accumulated, and the third completes the cell.
  bool complete = false;
  double v = kResamplerNaN;
  if (!std::isnan(value)) {
    if (column < resampled.size()) cell.timestamp = resampled[column];
    v = operations.power ? value * value : value;
    ++cell.count;
    if (statistics != nullptr) statistics->push(v);
    complete = !preview && cell.count >= repetitions;
  }
  sample.timestamp = cell.timestamp;
  // Until the cell is complete the output keeps its former value, though its timestamp is already
  // updated. With force the current state is shown early; a signal without statistics then shows
  // NaN if no value came. The average and standardDeviation cases need a non-null statistics.
  if (complete || force) {
    if (operations.average) {
      sample.value = statistics->mean();
    } else if (operations.standardDeviation) {
      sample.value = statistics->rms();
    } else {
      sample.value = v;
    }
  }
  // A preview must not count as a repetition, so the cell starts from nothing again once it has
  // been shown.
  if (preview) {
    cell.count = 0;
    if (statistics != nullptr) statistics->reset();
  }
  return complete;
}

// Decides whether placeValue gets a statistics pointer, so it has to cover each operation that
// reads statistics there.
bool keepsStatistics(StoreOperations const& operations) {
  return operations.average || operations.standardDeviation;
}

// Of 5 columns, column 1 becomes 5 - 1 - 1 = 3 when mirrored; bidirectional grids mirror the odd
// rows only. The column must be below columns, or the unsigned subtraction wraps.
std::uint64_t mirroredColumn(std::uint64_t row, std::uint64_t columns, GridDirection direction,
                             std::uint64_t column) {
  if (direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row % 2 == 1)) {
    return columns - 1 - column;
  }
  return column;
}

// Stores a row whose cells all start new (a restart, or a row cleared since its last use) for a signal that keeps
// no running statistics, outside a preview: each cell and its output sample is written whole, once, as
// placeValue leaves them, without reading what the cell held before.
bool storeNewRow(std::uint64_t row, std::uint64_t columns, GridDirection direction, std::span<double const> values,
                 GridCell* cells, CoreDouble* samples, std::vector<std::uint64_t> const& resampled, bool power,
                 std::uint64_t repetitions, bool force, bool outputCleared) {
  // A new cell holds one value at most after this call, so it can complete only if a single
  // repetition suffices.
  bool const completes = repetitions <= 1;
  bool complete = false;
  for (std::uint64_t c = 0; c < columns; ++c) {
    // Values and timestamps are read at c, in time order; only the place in the grid, col, is
    // mirrored.
    std::uint64_t const col = mirroredColumn(row, columns, direction, c);
    double const value = c < values.size() ? values[c] : kResamplerNaN;
    bool const holds = !std::isnan(value);
    std::uint64_t const timestamp = holds && c < resampled.size() ? resampled[c] : 0;
    bool const done = holds && completes;
    double shown = kResamplerNaN;
    if (done || force) {
      if (holds) shown = power ? value * value : value;
    } else if (!outputCleared) {
      // The value shown so far survives unless the output was to be cleared, just as placeValue
      // leaves it for an incomplete cell.
      shown = samples[col].value;
    }
    cells[col] = GridCell{timestamp, holds ? 1u : 0u};
    samples[col] = CoreDouble{timestamp, shown};
    complete |= done;
  }
  return complete;
}

}  // namespace

bool storeSample(std::uint64_t row, std::uint64_t columns, GridDirection direction, std::uint64_t column,
                 QxDataChunk<CoreDouble>& output, TargetChunkMetaData& target, NodeTrigMetaData& nodeMeta,
                 StoreOperations const& operations, std::uint64_t repetitions, std::uint64_t statisticsRow,
                 bool force, double value) {
  std::uint64_t const col = mirroredColumn(row, columns, direction, column);
  // The statistics cell and the output cell are addressed separately, as their rows may differ.
  // The slot is split again by the target's own width: with 4 columns, statisticsRow 1 and col 2
  // the slot is 6, which in a target 8 wide is row 0, column 6.
  std::uint64_t const slot = statisticsRow * columns + col;
  std::uint64_t const cell = row * columns + col;
  TOLVA_ASSERT(col < columns && slot < target.cellCount() && cell < output.data.size(),
               "a grid cell outside the grid it is stored into");
  std::uint64_t const targetRow = slot / target.getCols();
  std::uint64_t const targetCol = slot % target.getCols();
  Statistics* statistics = keepsStatistics(operations) ? target.statistics(targetRow) + targetCol : nullptr;
  // Passes the unmirrored column, because the resampled timestamps follow time and not the grid's
  // direction.
  return placeValue(target.cells(targetRow)[targetCol], statistics, output.data[cell], column,
                    nodeMeta.getResampledTS(), operations, repetitions, nodeMeta.isPreview(), force, value);
}

bool storeRow(std::uint64_t row, GridDirection direction, std::span<double const> values,
              QxDataChunk<CoreDouble>& output, TargetChunkMetaData& target, NodeTrigMetaData& nodeMeta,
              StoreOperations const& operations, std::uint64_t repetitions, std::uint64_t statisticsRow, bool force,
              bool restart, bool clearOutput) {
  std::uint64_t const columns = target.getCols();
  auto const valueAt = [&](std::uint64_t c) { return c < values.size() ? values[c] : kResamplerNaN; };
  bool complete = false;
  // The zero test comes first since the last condition divides by columns. That division counts
  // the whole rows the output holds.
  TOLVA_ASSERT(columns != 0 && statisticsRow < target.getRows() && row < output.data.size() / columns,
               "a grid row outside the grid it is stored into");
  CoreDouble* const samples = output.data.data() + row * columns;
  auto const& resampled = nodeMeta.getResampledTS();
  bool const preview = nodeMeta.isPreview();
  // The short way writes cells without reading them, so it needs a row that starts new. Statistics
  // and previews go through placeValue, which pushes values and resets the cell afterwards.
  if ((restart || target.rowCleared(statisticsRow)) && !keepsStatistics(operations) && !preview) {
    return storeNewRow(row, columns, direction, values, target.rewriteRow(statisticsRow), samples, resampled,
                       operations.power, repetitions, force, restart && clearOutput);
  }
  GridCell* const cells = target.cells(statisticsRow);
  Statistics* const statistics = keepsStatistics(operations) ? target.statistics(statisticsRow) : nullptr;
  // Every column lands on a cell of its own, so each cell may start over just before it takes its value.
  for (std::uint64_t c = 0; c < columns; ++c) {
    std::uint64_t const col = mirroredColumn(row, columns, direction, c);
    if (restart) {
      cells[col] = GridCell{};
      if (statistics != nullptr) statistics[col] = Statistics{};
      if (clearOutput) samples[col] = CoreDouble{};
    }
    // The |= makes sure each cell is placed; a short-circuiting || would stop calling placeValue
    // after the first complete cell.
    complete |= placeValue(cells[col], statistics != nullptr ? statistics + col : nullptr, samples[col], c,
                           resampled, operations, repetitions, preview, force, valueAt(c));
  }
  return complete;
}

}  // namespace tolva::detail
