#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "files/mat/mat_elements.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/qx_data_chunk.h"

namespace tolva {
struct CoreDouble;
struct CoreInteger;
struct CoreComplex;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreImpedanceSample;
struct CoreCounterSample;
struct CoreTriggerSample;
}  // namespace tolva

// The sample columns of MAT records, drawn from the node's chunks only when
// the file is written: a record of a million samples costs no copy of them.
namespace tolva::matcolumns {

// The samples of one record: the samples of its chunks one after the other
// (an empty or missing chunk holds none). The arrays drawn from them share
// the chunks, so that these stay until the file is written; a chunk that has
// fewer samples by then than it had here is refused, before any is read.
template <class S>
class SampleRun {
 public:
  using Chunk = std::shared_ptr<QxDataChunk<S>>;

  explicit SampleRun(std::vector<Chunk> chunks) {
    for (auto& chunk : chunks) {
      if (!chunk || chunk->data.empty()) continue;
      std::size_t const count = chunk->data.size();
      total_ += count;
      parts_.push_back({std::move(chunk), count, total_});
    }
  }

  std::size_t size() const { return total_; }

  // Calls f(samples, n) for the samples first to first + count - 1, in
  // order: n samples at a time that lie one after the other in a chunk.
  template <class F>
  void spans(std::size_t first, std::size_t count, F&& f) const {
    if (count == 0) return;
    auto part = partOf(first);
    std::size_t offset = first - (part->end - part->count);
    while (count > 0) {
      std::vector<S> const& data = samplesOf(*part);
      std::size_t const n = std::min(count, part->count - offset);
      f(data.data() + offset, n);
      count -= n;
      offset = 0;
      ++part;
    }
  }

  S const& at(std::size_t index) const {
    auto const part = partOf(index);
    return samplesOf(*part)[index - (part->end - part->count)];
  }

 private:
  struct Part {
    Chunk chunk;
    std::size_t count;
    // The run's sample count up to and including this chunk.
    std::size_t end;
  };

  typename std::vector<Part>::const_iterator partOf(std::size_t index) const {
    return std::upper_bound(parts_.begin(), parts_.end(), index,
                            [](std::size_t i, Part const& part) { return i < part.end; });
  }

  static std::vector<S> const& samplesOf(Part const& part) {
    if (part.chunk->data.size() < part.count) {
      BOOST_THROW_EXCEPTION(Exception("A chunk of " + std::to_string(part.count) + " samples holds " +
                                      std::to_string(part.chunk->data.size()) +
                                      " as its MAT record is written; the file is not written."));
    }
    return part.chunk->data;
  }

  std::vector<Part> parts_;
  std::size_t total_ = 0;
};

// Shape of the per-field arrays of a record of n samples: 1 x n (0 x 0 when
// empty), or the header's grid when it holds exactly n samples.
struct SampleGrid {
  std::size_t rows = 0;
  std::size_t columns = 0;

  SampleGrid(std::size_t n, ChunkHeader const* header) {
    if (n != 0) {
      rows = 1;
      columns = n;
    }
    if (header != nullptr && (header->gridRows != 0 || header->gridCols != 0) &&
        n == std::uint64_t{header->gridRows} * header->gridCols) {
      rows = header->gridRows;
      columns = header->gridCols;
    }
  }
  // Always 1 x n.
  static SampleGrid row(std::size_t n) {
    SampleGrid grid(0, nullptr);
    grid.rows = 1;
    grid.columns = n;
    return grid;
  }

  // The file's element order runs down the columns; the grid is row-major
  // among the samples.
  std::size_t sampleOf(std::size_t element) const { return (element % rows) * columns + element / rows; }
};

// The samples of a record and the shape of its arrays, shared (and kept) by
// the arrays drawn from them.
template <class S>
struct Samples {
  SampleRun<S> run;
  SampleGrid grid;
};

template <class S>
using SamplesPtr = std::shared_ptr<Samples<S> const>;

// Draws get(sample) for every sample, in the grid's element order. It holds
// the samples by a plain pointer (the array keeps them), so that the function
// object stores it in place instead of allocating.
template <class V, class S, class Get>
typename MATArray<V>::Fill drawn(Samples<S> const* samples, Get get) {
  return [samples, get](std::size_t first, std::size_t count, V* out) {
    SampleRun<S> const& run = samples->run;
    SampleGrid const& grid = samples->grid;
    if (grid.rows <= 1) {
      // Indexed and unrolled: a field of each sample is a load and a store,
      // and the loop's own steps would otherwise cost as much again.
      run.spans(first, count, [&out, &get](S const* samples, std::size_t n) {
        V* const to = out;
#pragma GCC unroll 8
        for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<V>(get(samples[i]));
        out += n;
      });
      return;
    }
    for (std::size_t k = first; k < first + count; ++k) *out++ = static_cast<V>(get(run.at(grid.sampleOf(k))));
  };
}

// The array of one field of every sample.
template <class V, class S, class Get>
MATBase::Ptr_t column(SamplesPtr<S> const& samples, MATArrayType_enum arrayClass, Get get) {
  return makeElement<MATArray<V>>("", samples->grid.rows, samples->grid.columns, arrayClass,
                                       drawn<V>(samples.get(), get), nullptr, samples.get(), samples);
}

// The complex array of two fields of every sample.
template <class S, class GetReal, class GetImaginary>
MATBase::Ptr_t complexColumn(SamplesPtr<S> const& samples, GetReal re, GetImaginary im) {
  return makeElement<MATArray<double>>("", samples->grid.rows, samples->grid.columns, mxDOUBLE_CLASS,
                                            drawn<double>(samples.get(), re), drawn<double>(samples.get(), im),
                                            samples.get(), samples);
}

// Sample types whose records are columns drawn from the chunks.
template <class T>
inline constexpr bool kDrawn =
    std::disjunction_v<std::is_same<T, CoreDouble>, std::is_same<T, CoreInteger>, std::is_same<T, CoreComplex>,
                       std::is_same<T, CoreDemodSample>, std::is_same<T, CoreAuxInSample>,
                       std::is_same<T, CoreDioSample>, std::is_same<T, CoreImpedanceSample>,
                       std::is_same<T, CoreCounterSample>, std::is_same<T, CoreTriggerSample>,
                       std::is_same<T, std::uint64_t>>;

// While one lives on a thread (the conversion of one node tree), records
// share one header element per header value. In a tree every header lies two
// or more levels below the root, where a file holds no array names (see
// MATBase::stripChildNames), so each copy of a header value would be written
// the same.
class SharedHeaders {
 public:
  SharedHeaders();
  ~SharedHeaders();
  SharedHeaders(SharedHeaders const&) = delete;
  SharedHeaders& operator=(SharedHeaders const&) = delete;

  // The one serving this thread, if any.
  static SharedHeaders* active();
  MATBase::Ptr_t element(ChunkHeader const& header);

 private:
  std::unordered_map<std::string, MATBase::Ptr_t> elements_;
  // The key of the header looked up last.
  std::string key_;
  SharedHeaders* outer_;
};

// The header element of a record: shared while a SharedHeaders allows it.
MATBase::Ptr_t headerElement(std::shared_ptr<ChunkHeader> const& header);

template <class S>
using Chunks = std::vector<std::shared_ptr<QxDataChunk<S>>>;

// The record of the samples of `chunks` one after the other, under `header`
// (a zero header when there is none) with the continuity state `continuity`.
#define TOLVA_MAT_STREAM_RECORD(S)                                                  \
  MATBase::Ptr_t record(Chunks<S> chunks, std::shared_ptr<ChunkHeader> const& header, \
                        ContinuousTime const& continuity);
TOLVA_MAT_STREAM_RECORD(CoreDouble)
TOLVA_MAT_STREAM_RECORD(CoreInteger)
TOLVA_MAT_STREAM_RECORD(CoreComplex)
TOLVA_MAT_STREAM_RECORD(CoreDemodSample)
TOLVA_MAT_STREAM_RECORD(CoreAuxInSample)
TOLVA_MAT_STREAM_RECORD(CoreDioSample)
TOLVA_MAT_STREAM_RECORD(CoreImpedanceSample)
TOLVA_MAT_STREAM_RECORD(CoreCounterSample)
TOLVA_MAT_STREAM_RECORD(CoreTriggerSample)
TOLVA_MAT_STREAM_RECORD(std::uint64_t)
#undef TOLVA_MAT_STREAM_RECORD

}  // namespace tolva::matcolumns
