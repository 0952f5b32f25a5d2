#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/core_node_tree.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data_chunk.h"
#include "nodes/qx_node.h"
#include "tolva/qx_types.h"

namespace tolva {

template <class T>
class QxData;
struct CoreDemodSample;
struct CoreDioSample;
struct CoreAuxInSample;
struct CoreDiscoveryProperty;

// The Python value of one piece of node data: a node, one chunk of it, a single
// sample, a chunk header, a node tree or list, or a plain value. Each
// constructor builds the object once; take it with object() or release().
//
// Shapes: a node without chunks is [], a chunked node a list with one value per
// chunk, any other node the value of its last chunk. Sample fields become numpy
// arrays made once with their final shape and filled in one pass, never one
// Python object per sample. Everything runs with the interpreter lock held.
class PyData {
 public:
  PyData() = default;

  explicit PyData(QxNodeNone const&);
  // The node's value by the shape rules above; `debug` adds the raw headers of
  // vector records.
  template <class T>
  PyData(QxData<T> const& node, bool debug);
  // One chunk. `timestamped` is the node's flag (read by plain double and
  // integer chunks and scope waves only), `debug` as for nodes (read by vector
  // chunks only). Wave chunks give a list with one dict per wave.
  template <class T>
  PyData(QxDataChunk<T> const& chunk, bool timestamped, bool debug);

  // One wave as a dict, "header" first when `header` is valid. Scope waves of
  // untimed nodes (`timestamped` clear) have the older record's five entries.
  PyData(CorePwaWave const& wave, std::shared_ptr<ChunkHeader> const& header);
  PyData(CoreScopeWave const& wave, bool timestamped, std::shared_ptr<ChunkHeader> const& header);
  PyData(CoreSweeperWave const& wave, std::shared_ptr<ChunkHeader> const& header);
  PyData(CoreSpectrumWave const& wave, std::shared_ptr<ChunkHeader> const& header);
  PyData(CoreAdvisorWave const& wave, std::shared_ptr<ChunkHeader> const& header);

  explicit PyData(CoreDemodSample const& sample);
  explicit PyData(CoreDioSample const& sample);
  explicit PyData(CoreAuxInSample const& sample);
  explicit PyData(ContinuousTime const& continuity);
  explicit PyData(ChunkHeader const& header);
  explicit PyData(CoreDiscoveryProperty const& property);

  // Flat: {path: value} in the tree's order. Nested: dicts by path segment.
  PyData(CoreNodeTree const& tree, bool flat, bool debug);
  // Flat: an OrderedDict by node name (a repeated name keeps its first place and
  // its last value). Nested: as for trees; the nodes are moved out of `nodes`
  // and destroyed with the temporary tree.
  PyData(std::vector<std::unique_ptr<QxNode>>&& nodes, bool flat, bool debug);

  // Single numbers are one-element arrays of their own dtype.
  explicit PyData(std::uint64_t value);
  explicit PyData(std::uint32_t value);
  explicit PyData(double value);
  // Decoded as UTF-8, invalid bytes replaced.
  explicit PyData(std::string const& text);
  explicit PyData(std::vector<std::string> const& texts);
  explicit PyData(std::vector<double> const& values);
  explicit PyData(std::vector<std::uint32_t> const& values);
  explicit PyData(std::vector<std::uint64_t> const& values);
  // Raw vector bytes of an element type: a numpy array of whole elements, or a
  // str for text (up to one trailing NUL dropped).
  PyData(std::vector<unsigned char> const& bytes, QXVectorElementType_enum type);

  pybind11::object const& object() const& { return object_; }
  pybind11::object release() && { return std::move(object_); }

 private:
  explicit PyData(pybind11::object object) : object_(std::move(object)) {}

  pybind11::object object_;
};

// The result of a poll: PyData(tree, flat, debug).object(), with its large
// arrays in memory that earlier polls' arrays gave back and filled by several
// threads once they are all made.
pybind11::object pollResult(CoreNodeTree const& tree, bool flat, bool debug);

// The shape of a chunk's arrays and the "header" entry of its result dict. The
// arrays are one-dimensional of the sample count, or rows x columns of the
// header's grid when the grid holds exactly that many samples (anything else
// stays one-dimensional, so no sample lands outside its array). A valid header
// becomes the first entry, "header".
class PyChunkHeader {
 public:
  PyChunkHeader(std::shared_ptr<ChunkHeader> const& header, std::size_t samples);

  pybind11::dict fields() const { return fields_; }
  std::int64_t const* dimensions() const { return dimensions_; }
  int rank() const { return rank_; }

 private:
  void processChunkHeader(ChunkHeader const& header);

  pybind11::dict fields_;
  std::int64_t dimensions_[2];
  int rank_ = 1;
};

// Builds the Python value of whatever node kind it is given; the result is read
// after construction.
class PythonVisitor : private CoreNodeVisitor {
 public:
  PythonVisitor(QxNode const& node, bool debug);

  pybind11::object const& result() const { return result_; }

 private:
  void visit(QxNodeNone const& node) override;
  void visit(QxData<CoreString> const& node) override;
  void visit(QxData<std::string> const& node) override;
  void visit(QxData<CoreInteger> const& node) override;
  void visit(QxData<std::uint64_t> const& node) override;
  void visit(QxData<CoreDemodSample> const& node) override;
  void visit(QxData<CoreAuxInSample> const& node) override;
  void visit(QxData<CoreDioSample> const& node) override;
  void visit(QxData<CoreDouble> const& node) override;
  void visit(QxData<CoreComplex> const& node) override;
  void visit(QxData<CorePwaWave> const& node) override;
  void visit(QxData<CoreScopeWave> const& node) override;
  void visit(QxData<CoreTreeChange> const& node) override;
  void visit(QxData<CoreSweeperWave> const& node) override;
  void visit(QxData<CoreSpectrumWave> const& node) override;
  void visit(QxData<CoreAdvisorWave> const& node) override;
  void visit(QxData<CoreAsyncReply> const& node) override;
  void visit(QxData<CoreVectorData> const& node) override;
  void visit(QxData<CoreImpedanceSample> const& node) override;
  void visit(QxData<CoreCounterSample> const& node) override;
  void visit(QxData<CoreTriggerSample> const& node) override;
  void visit(QxData<RhvWaveformVectorData> const& node) override;
  void visit(QxData<RhvResultLoggerVectorData> const& node) override;
  void visit(QxData<RhvScopeVectorData> const& node) override;
  void visit(QxData<RhvDemodulatorVectorData> const& node) override;
  void visit(QxData<CoreError> const& node) override;

  pybind11::object result_;
  bool debug_;
};

}  // namespace tolva
