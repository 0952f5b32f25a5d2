// Whole nodes as Python objects, and the visitor that picks the conversion of a
// node's kind.

#include <type_traits>

#include "nodes/qx_data.h"
#include "python/py_data_detail.h"

namespace py = pybind11;

namespace tolva {

namespace {

template <class T>
constexpr bool readsTimestampedFlag =
    std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger> || std::is_same_v<T, CoreScopeWave>;

template <class T>
constexpr bool readsDebugFlag = std::is_base_of_v<CoreVectorData, T>;

template <class T>
py::object chunkOf(std::shared_ptr<QxDataChunk<T>> const& chunk, bool timestamped, bool debug) {
  if (!chunk) return pydetail::chunkValue(QxDataChunk<T>{}, timestamped, debug);
  return pydetail::chunkValue(*chunk, timestamped, debug);
}

template <class T>
py::object nodeValue(QxData<T> const& node, bool debug) {
  if (node.begin() == node.end()) return py::list();
  bool const timestamped = readsTimestampedFlag<T> && node.isTimestamped();
  bool const withDebug = readsDebugFlag<T> && debug;
  if (!node.isChunked()) return chunkOf(node.back(), timestamped, withDebug);
  py::list list;
  for (auto const& chunk : node) list.append(chunkOf(chunk, timestamped, withDebug));
  return list;
}

}  // namespace

template <class T>
PyData::PyData(QxData<T> const& node, bool debug) : object_(nodeValue(node, debug)) {}

template <class T>
PyData::PyData(QxDataChunk<T> const& chunk, bool timestamped, bool debug)
    : object_(pydetail::chunkValue(chunk, timestamped, debug)) {}

#define TOLVA_PYDATA_INSTANTIATE(T)                                  \
  template PyData::PyData(QxData<T> const& node, bool debug);        \
  template PyData::PyData(QxDataChunk<T> const& chunk, bool, bool);  \
  void PythonVisitor::visit(QxData<T> const& node) { result_ = PyData(node, debug_).release(); }

TOLVA_PYDATA_INSTANTIATE(CoreString)
TOLVA_PYDATA_INSTANTIATE(std::string)
TOLVA_PYDATA_INSTANTIATE(CoreInteger)
TOLVA_PYDATA_INSTANTIATE(std::uint64_t)
TOLVA_PYDATA_INSTANTIATE(CoreDemodSample)
TOLVA_PYDATA_INSTANTIATE(CoreAuxInSample)
TOLVA_PYDATA_INSTANTIATE(CoreDioSample)
TOLVA_PYDATA_INSTANTIATE(CoreDouble)
TOLVA_PYDATA_INSTANTIATE(CoreComplex)
TOLVA_PYDATA_INSTANTIATE(CorePwaWave)
TOLVA_PYDATA_INSTANTIATE(CoreScopeWave)
TOLVA_PYDATA_INSTANTIATE(CoreTreeChange)
TOLVA_PYDATA_INSTANTIATE(CoreSweeperWave)
TOLVA_PYDATA_INSTANTIATE(CoreSpectrumWave)
TOLVA_PYDATA_INSTANTIATE(CoreAdvisorWave)
TOLVA_PYDATA_INSTANTIATE(CoreAsyncReply)
TOLVA_PYDATA_INSTANTIATE(CoreVectorData)
TOLVA_PYDATA_INSTANTIATE(CoreImpedanceSample)
TOLVA_PYDATA_INSTANTIATE(CoreCounterSample)
TOLVA_PYDATA_INSTANTIATE(CoreTriggerSample)
TOLVA_PYDATA_INSTANTIATE(RhvWaveformVectorData)
TOLVA_PYDATA_INSTANTIATE(RhvResultLoggerVectorData)
TOLVA_PYDATA_INSTANTIATE(RhvScopeVectorData)
TOLVA_PYDATA_INSTANTIATE(RhvDemodulatorVectorData)
TOLVA_PYDATA_INSTANTIATE(CoreError)
#undef TOLVA_PYDATA_INSTANTIATE

void PythonVisitor::visit(QxNodeNone const& node) { result_ = PyData(node).release(); }

PythonVisitor::PythonVisitor(QxNode const& node, bool debug) : debug_(debug) { node.accept(*this); }

}  // namespace tolva
