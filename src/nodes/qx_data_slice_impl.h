#pragma once

// Member definitions of QxData<T>: making chunks out of other nodes' samples
// (split at streaming transitions, cut between two times, resampled onto a
// grid). Part of qx_data_impl.h, which the files in src/nodes/instances/
// include.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/grid_storage.h"
#include "nodes/node_traits.h"
#include "nodes/qx_data.h"

namespace tolva {

// ---- making and splitting chunks ------------------------------------------------

template <class T>
typename QxData<T>::ChunkPtr QxData<T>::makeNodeAddEmptyChunk(ContinuousTime const& continuity,
                                                              std::vector<std::shared_ptr<QxNode>>& output) {
  auto node = std::make_shared<QxData<T>>(isTimestamped());
  node->setTimeBase(getTimeBase());
  node->last_ = last_;
  auto chunk = std::make_shared<Chunk>();
  chunk->continuousTime = continuity;
  node->chunks_.push_back(chunk);
  output.push_back(std::move(node));
  return chunk;
}

template <class T>
void QxData<T>::makeNodeAddChunk(typename std::vector<T>::const_iterator first,
                                 typename std::vector<T>::const_iterator last, ContinuousTime const& continuity,
                                 std::vector<std::shared_ptr<QxNode>>& output) {
  ChunkPtr chunk = makeNodeAddEmptyChunk(continuity, output);
  chunk->data.assign(first, last);
}

template <class T>
void QxData<T>::splitNonTimestampNode(std::vector<std::shared_ptr<QxNode>>& output,
                                      StreamingTransitions const& transitions) {
  std::size_t const pieces = (transitions.size() + 1) / 2;
  if (pieces == 0 || chunks_.empty()) {
    return;
  }
  for (std::size_t i = 0; i < pieces; ++i) {
    auto node = std::make_shared<QxData<T>>(isTimestamped());
    node->pushBackChunk(*chunks_.front());
    node->last_ = last_;
    output.push_back(std::move(node));
  }
}

template <class T>
void QxData<T>::split(std::vector<std::shared_ptr<QxNode>>& output, StreamingTransitions const& transitions,
                      std::string const& device) {
  if constexpr (!detail::TimedSample<T>) {
    splitNonTimestampNode(output, transitions);
  } else {
    if (chunks_.empty() || transitions.empty()) {
      BOOST_THROW_EXCEPTION(QXAPIException("No chunk available to split."));
    }
    Chunk const& chunk = *chunks_.front();
    std::vector<T> const& data = chunk.data;
    if (!isTimestamped()) {
      if (!transitions.back().excludesUntimed) {
        makeNodeAddChunk(data.begin(), data.end(), chunk.continuousTime, output);
      }
      return;
    }
    auto segmentStart = data.begin();
    auto search = data.begin();
    for (auto const& transition : transitions) {
      search = detail::lowerBoundTs(search, data.end(), transition.timestampForDevice(device));
      if (transition.startsSegment) {
        segmentStart = search;
      } else {
        makeNodeAddChunk(segmentStart, search, chunk.continuousTime, output);
      }
    }
    if (transitions.back().startsSegment) {
      makeNodeAddChunk(segmentStart, data.end(), chunk.continuousTime, output);
    }
  }
}

template <class T>
bool QxData<T>::makeDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) {
  if constexpr (!detail::TimedSample<T> || !detail::GridTraits<T>::supported) {
    return false;
  } else {
    QxData<T> const& src = sameTypeSource(source);
    auto chunk = std::make_shared<Chunk>();
    chunk->continuousTime.trigger = trigger;
    chunks_.push_back(chunk);
    for (auto const& sourceChunk : src.chunks_) {
      std::vector<T> const& data = sourceChunk->data;
      TickType const spacing = sourceChunk->continuousTime.minDelta;
      auto a = detail::lowerBoundTs(data.begin(), data.end(), start, spacing);
      auto b = detail::lowerBoundTs(a, data.end(), end, spacing);
      if (widen) {
        if (a != data.begin() && a != data.end()) --a;
        if (b != data.begin() && b != data.end()) ++b;
      }
      chunk->data.reserve(chunk->data.size() + static_cast<std::size_t>(std::distance(a, b)));
      chunk->data.insert(chunk->data.end(), a, b);
    }
    return true;
  }
}

template <class T>
bool QxData<T>::appendToDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) {
  if constexpr (!detail::TimedSample<T> || !detail::GridTraits<T>::supported) {
    return false;
  } else {
    QxData<T> const& src = sameTypeSource(source);
    if (!chunks_.empty() && !chunks_.back()->data.empty() &&
        detail::timestampOf(chunks_.back()->data.back()) >= start) {
      Chunk& chunk = *chunks_.back();
      TickType const lastTs = detail::timestampOf(chunk.data.back());
      for (auto const& sourceChunk : src.chunks_) {
        std::vector<T> const& data = sourceChunk->data;
        TickType const spacing = sourceChunk->continuousTime.minDelta;
        auto a = detail::upperBoundTs(data.begin(), data.end(), lastTs, spacing);
        auto b = detail::lowerBoundTs(a, data.end(), end, spacing);
        if (widen && b != data.begin() && b != data.end()) ++b;
        detail::reserveFor(chunk.data, static_cast<std::size_t>(std::distance(a, b)));
        chunk.data.insert(chunk.data.end(), a, b);
      }
      return false;
    }
    return makeDataChunk(source, start, end, trigger, widen);
  }
}

template <class T>
std::shared_ptr<GridStorage> QxData<T>::makeGridStorage(std::size_t maxBytes) const {
  if constexpr (!detail::TimedSample<T> || !detail::GridTraits<T>::supported) {
    return nullptr;
  } else {
    return std::make_shared<GridStorageOf<T>>(maxBytes);
  }
}

template <class T>
void QxData<T>::useGridStorage(std::weak_ptr<GridStorage> storage) {
  gridStorage_ = std::move(storage);
}

template <class T>
typename QxData<T>::ChunkPtr QxData<T>::makeGridChunk(std::size_t cells) {
  auto storage = std::dynamic_pointer_cast<GridStorageOf<T>>(gridStorage_.lock());
  if (!storage) {
    return std::make_shared<Chunk>();
  }
  // The chunk gives its samples' storage back when its last pointer goes, if the storage still lives then.
  // Made in one allocation with its count (a module cuts many thousands of grids a second); the pointer
  // destroys it as what it was made, and a copy of it is a plain chunk.
  struct Recycling final : Chunk {
    std::weak_ptr<GridStorageOf<T>> kept;
    explicit Recycling(std::weak_ptr<GridStorageOf<T>> storage) : kept(std::move(storage)) {}
    Recycling(Recycling const&) = delete;
    Recycling& operator=(Recycling const&) = delete;
    ~Recycling() {
      if (auto const live = kept.lock()) live->give(std::move(this->data));
    }
  };
  auto chunk = std::make_shared<Recycling>(storage);
  chunk->data = storage->take(cells);
  return chunk;
}

template <class T>
bool QxData<T>::makeDataChunkResampled(QxNode const* source, ChunkMetaData& metaData, TickType t0, TickType dt,
                                       TickType trigger, std::size_t columns, GridMode mode, GridOperation operation,
                                       bool forceNewChunk, std::size_t row, std::size_t rows, GridDirection direction) {
  using G = detail::GridTraits<T>;
  if constexpr (!detail::TimedSample<T> || !G::supported) {
    return false;
  } else {
    QxData<T> const& src = sameTypeSource(source);
    if (dt == 0) {
      return false;  // no grid to place anything on
    }
    std::size_t const cells = rows * columns;
    bool const newChunk = chunks_.empty() || forceNewChunk || metaData.cellCounts.size() != cells;
    if (newChunk) {
      chunks_.push_back(makeGridChunk(cells));
      metaData.cellCounts.clear();
      metaData.rowValues.clear();
      metaData.maxCount = 0;
    }
    metaData.cellCounts.resize(cells, 0);
    metaData.rowValues.resize(rows, 0);
    Chunk& chunk = *chunks_.back();
    chunk.continuousTime.trigger = trigger;
    bool const reversed =
        direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row % 2 == 1);
    // A new grid filled in column order gets its cells as they are reached,
    // those passed over with the default value: each cell of the fresh chunk
    // is written once, not cleared first and written again. The room is taken
    // first, so that completing the grid on the way out cannot fail.
    bool const inOrder = newChunk && !reversed && row < rows && columns != 0;
    if (inOrder) {
      chunk.data.reserve(cells);
    } else {
      chunk.data.resize(cells);
    }
    struct Complete {
      std::vector<T>& data;
      std::size_t cells;
      ~Complete() { data.resize(cells); }
    } const complete{chunk.data, cells};
    if (row >= rows || columns == 0) {
      return newChunk;
    }

    auto cellOf = [&](std::size_t i) { return row * columns + (reversed ? columns - 1 - i : i); };
    auto cellAt = [&](std::size_t c) -> T& {
      while (chunk.data.size() <= c) chunk.data.emplace_back();
      return chunk.data[c];
    };
    auto write = [&](std::size_t i, T const& x) {
      std::size_t const c = cellOf(i);
      if (c == chunk.data.size()) {
        // The next cell of a new grid: written as a default cell would be, then moved in, so that the
        // grid's memory is stored to once.
        T cell{};
        G::write(cell, x, metaData.cellCounts[c], operation);
        chunk.data.push_back(std::move(cell));
      } else {
        G::write(cellAt(c), x, metaData.cellCounts[c], operation);
      }
      std::uint32_t const count = ++metaData.cellCounts[c];
      metaData.maxCount = std::max(metaData.maxCount, count);
    };
    auto gridTime = [&](std::size_t i) { return t0 + static_cast<TickType>(i) * dt; };

    // A source without any chunk is refused here, after the grid chunk has
    // been prepared: there is nothing to take a spacing from.
    bool const fast = src.getTimeStampDelta() == dt && (src.getLatestTimeStamp() - t0) % dt == 0;
    if (fast) {
      TOLVA_LOG(status) << "Ultra fast grid assignment possible";
      TickType const end = t0 + static_cast<TickType>(columns) * dt;
      std::size_t i = 0;
      for (auto const& sourceChunk : src.chunks_) {
        if (i >= columns) break;
        std::vector<T> const& data = sourceChunk->data;
        // A later chunk is searched from the grid point reached so far: its
        // records before that point have no cell left.
        TickType const spacing = sourceChunk->continuousTime.minDelta;
        auto a = detail::lowerBoundTs(data.begin(), data.end(), gridTime(i), spacing);
        // Every record written takes a column of its own, so no more than the
        // columns left can come from this chunk: the window's end is searched
        // among those records only, not over the whole chunk.
        auto const left = std::min<std::size_t>(columns - i, static_cast<std::size_t>(data.end() - a));
        auto b = detail::lowerBoundTs(a, a + static_cast<std::ptrdiff_t>(left), end, spacing);
        for (auto it = a; it != b; ++it) {
          while (i < columns && gridTime(i) < detail::timestampOf(*it)) ++i;
          if (i >= columns) break;
          if constexpr (detail::FirstWriteCopies<G>) {
            if (inOrder && cellOf(i) == chunk.data.size()) {
              // The cells from here on are fresh (count 0): each record that takes the next column without
              // passing one over is that cell as it is, so the run of them is copied at once.
              auto run = it;
              std::size_t j = i;
              while (run != b && j < columns && gridTime(j) >= detail::timestampOf(*run)) {
                // The ring's samples are asked for ahead of the read.
                detail::prefetchAhead(run, b);
                ++run;
                ++j;
              }
              chunk.data.insert(chunk.data.end(), it, run);
              auto const counts = metaData.cellCounts.begin() + static_cast<std::ptrdiff_t>(cellOf(i));
              std::fill(counts, counts + static_cast<std::ptrdiff_t>(j - i), std::uint32_t{1});
              metaData.maxCount = std::max<std::uint32_t>(metaData.maxCount, 1);
              i = j;
              it = run - 1;
              continue;
            }
          }
          write(i, *it);
          ++i;
        }
      }
      return newChunk;
    }

    TickType const h = dt / 2;
    TickType const lo = t0 < h ? t0 : t0 - h;
    TickType const hi = lo + static_cast<TickType>(columns) * dt;
    std::size_t i = 0;
    T const* earlier = nullptr;  // most recent sample at or before the grid time
    TickType smallestGap = 0;
    bool gapRecorded = false;
    // One scratch element for the whole call: meanStart overwrites it, and
    // element types that own buffers are not built anew for every grid point.
    T mean{};
    for (auto const& sourceChunk : src.chunks_) {
      if (i >= columns) break;
      std::vector<T> const& data = sourceChunk->data;
      if (data.empty()) continue;
      auto const first = data.begin();
      auto const last = data.end();
      TickType const spacing = sourceChunk->continuousTime.minDelta;
      auto a = detail::lowerBoundTs(first, last, lo, spacing);
      auto b = detail::lowerBoundTs(a, last, hi, spacing);
      if (a != first && a != last) --a;
      if (b != first && b != last) ++b;
      auto scan = a;
      while (i < columns) {
        TickType const V = gridTime(i);
        TickType const meanFrom = V < h ? 0 : V - h;
        std::size_t meanCount = 0;
        std::size_t walked = 0;
        auto it = scan;
        for (; it != b && detail::timestampOf(*it) <= V; ++it) {
          ++walked;
          earlier = &*it;
          if (walked >= 4 && detail::timestampOf(*it) >= meanFrom) {
            if (meanCount == 0) {
              G::meanStart(mean, *it);
            } else {
              G::meanAdd(mean, *it, meanCount);
            }
            ++meanCount;
          }
        }
        auto laterIt = it;
        if (it != b) {
          scan = it;
        } else if (a == b && b == first && earlier) {
          // The whole chunk lies after the window: its first sample closes the gap.
          laterIt = first;
          meanCount = 0;
        } else {
          if (b == last && !earlier) {
            earlier = &data.back();
          }
          break;  // this column continues in the next chunk
        }
        T const& later = *laterIt;
        if (earlier && detail::timestampOf(*earlier) <= V) {
          TickType const gap = detail::timestampOf(later) - detail::timestampOf(*earlier);
          if (gapRecorded && gap >= 2 * smallestGap) {
            if constexpr (G::marksHoles) {
              cellAt(cellOf(i)) = G::holeValue(V);
            }
          } else {
            if (meanCount > 0) {
              TickType const meanTo = V + h;
              for (auto e = laterIt; e != b && detail::timestampOf(*e) < meanTo; ++e) {
                G::meanAdd(mean, *e, meanCount);
                ++meanCount;
              }
              write(i, G::meanResult(mean, *earlier, later, V, gap));
            } else {
              write(i, G::pick(*earlier, later, V, gap, mode == GridMode::linear));
            }
            smallestGap = gapRecorded ? std::min(smallestGap, gap) : gap;
            gapRecorded = true;
          }
        }
        ++i;
      }
    }
    return newChunk;
  }
}

}  // namespace tolva
