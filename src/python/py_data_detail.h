#pragma once

// Building blocks shared by the conversions of node data (internal to this folder).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nodes/samples/core_error.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"
#include "python/numpy_api.h"
#include "python/py_data.h"
#include "python/python_text.h"

namespace tolva::pydetail {

// A new C-ordered numpy array of `typenum`; the error pending from numpy (a
// MemoryError) is thrown on when it cannot be made, before anything is written.
pybind11::object newArray(int rank, std::int64_t const* dimensions, int typenum);
pybind11::object newArray(std::size_t count, int typenum);

template <class E>
E* dataOf(pybind11::object const& array) {
  return static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
}

// An array of a chunk's shape, ready to be filled.
inline pybind11::object newArray(PyChunkHeader const& shape, int typenum) {
  return newArray(shape.rank(), shape.dimensions(), typenum);
}

// The chunk conversions, one per sample type.
pybind11::object chunkValue(QxDataChunk<CoreString> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<std::string> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreInteger> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<std::uint64_t> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreDemodSample> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreAuxInSample> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreDioSample> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreDouble> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreComplex> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CorePwaWave> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreScopeWave> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreTreeChange> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreSweeperWave> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreSpectrumWave> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreAdvisorWave> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreAsyncReply> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreVectorData> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreImpedanceSample> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreCounterSample> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreTriggerSample> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<RhvWaveformVectorData> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<RhvResultLoggerVectorData> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<RhvScopeVectorData> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<RhvDemodulatorVectorData> const& chunk, bool timestamped, bool debug);
pybind11::object chunkValue(QxDataChunk<CoreError> const& chunk, bool timestamped, bool debug);

}  // namespace tolva::pydetail
