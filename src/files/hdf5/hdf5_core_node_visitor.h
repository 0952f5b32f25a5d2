#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/hdf5/hdf5_file_creator.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/qx_node.h"

namespace tolva {

// The node writer of the HDF5 export, one per node and pass. In collection
// mode it records the creation timestamps of the node's chunks; in writing
// mode it writes the chunk of the node that belongs to the current chunk group
// into the group "/<group index %03d><node path>": one dataset per sample
// field, the "chunkheader" of a chunked node, the "sweeperheader" of sweep
// results, and the group and file attributes.
//
// A streamed (not chunked) node gives chunk i to pass i; the last pass also
// takes every chunk after it, oldest first, so that none is left out. A chunk
// without samples writes the node's latest sample where its datasets are
// still missing.
class HDF5CoreNodeVisitor : public SampleValueVisitor {
 public:
  HDF5CoreNodeVisitor(std::string const& nodePath, std::shared_ptr<HDF5FileCreator> fileCreator);

  void visit(QxData<CoreString> const& node) override { writeChunks(node); }
  void visit(QxData<std::string> const& node) override { writeChunks(node); }
  void visit(QxData<CoreInteger> const& node) override { writeChunks(node); }
  void visit(QxData<std::uint64_t> const& node) override { writeChunks(node); }
  void visit(QxData<CoreDemodSample> const& node) override { writeChunks(node); }
  void visit(QxData<CoreAuxInSample> const& node) override { writeChunks(node); }
  void visit(QxData<CoreDioSample> const& node) override { writeChunks(node); }
  void visit(QxData<CoreDouble> const& node) override { writeChunks(node); }
  void visit(QxData<CoreComplex> const& node) override { writeChunks(node); }
  void visit(QxData<CorePwaWave> const& node) override { writeChunks(node); }
  void visit(QxData<CoreScopeWave> const& node) override { writeChunks(node); }
  void visit(QxData<CoreTreeChange> const& node) override { writeChunks(node); }
  void visit(QxData<CoreSweeperWave> const& node) override { writeChunks(node); }
  void visit(QxData<CoreSpectrumWave> const& node) override { writeChunks(node); }
  void visit(QxData<CoreAdvisorWave> const& node) override { writeChunks(node); }
  void visit(QxData<CoreAsyncReply> const& node) override { writeChunks(node); }
  void visit(QxData<CoreVectorData> const& node) override { writeChunks(node); }
  void visit(QxData<CoreImpedanceSample> const& node) override { writeChunks(node); }
  void visit(QxData<CoreCounterSample> const& node) override { writeChunks(node); }
  void visit(QxData<CoreTriggerSample> const& node) override { writeChunks(node); }
  // A node without samples is not stored: `visited` stays false.
  void visit(QxNodeNone const&) override {}

  template <class T>
  void writeChunks(QxData<T> const& node);
  // The chunk's datasets of all twelve element types.
  template <class T>
  void writeChunkForAllTypes(QxDataChunk<T> const& chunk, std::string const& groupPath, std::uint64_t rows);
  template <class T, class V>
  void writeChunk(QxDataChunk<T> const& chunk, std::string const& groupPath, std::uint64_t rows);
  // The node's latest sample as one-element datasets, where they are missing.
  template <class T>
  void writeOneValueIfNoneExistsForAllTypes(QxData<T> const& node, std::string const& groupPath);
  template <class T, class V>
  void writeOneValueIfNoneExists(QxData<T> const& node, std::string const& groupPath, V);
  void getNodeTypeAndCallWriteChunks(QxNode const& node) { node.accept(*this); }

  std::string nodePath;
  std::shared_ptr<HDF5FileCreator> fileCreator;
  bool collectTimestamps = false;
  std::map<std::string, std::vector<std::uint64_t>> chunkTimestamps;
  std::map<std::string, std::vector<std::uint64_t>> chunkGroupNumbers;
  std::uint64_t chunkGroup = 0;
  std::uint64_t groupIndex = 0;
  // The number of the last pass of the save.
  std::uint64_t lastChunkGroup = 0;
  // True once the visited node had a node type this writer stores.
  bool visited = false;
};

}  // namespace tolva
