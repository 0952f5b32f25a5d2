#pragma once

#include <array>
#include <set>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_type.h"
#include "files/hdf5/h5/h5.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_node.h"

namespace tolva {

// Reads an HDF5 file in the export's layout back into `tree`: the chunk groups
// at the root, below them the groups along each node path down to the node
// groups (those with a "nodetype"), of which double values, scope waves and
// sweep results are loaded, each as one chunk appended to the node of its path
// with `deviceId` as the first path component. Returns the loaded node paths,
// each once, with the device id replaced.
//
// The file must carry a layout version from 0 to 1.99, a device type of the
// family of `deviceType` and the module name `moduleName`. Every failure,
// a damaged file or extents that do not fit included, is an Exception; nodes
// loaded before it stay in the tree.
std::vector<std::string> loadHDF5file(CoreNodeTree& tree, std::string const& fileName, std::uint64_t timestampBase,
                                      std::string const& moduleName, std::string const& deviceId,
                                      DeviceType const& deviceType);

// The walk over one open file; one per load.
class HDF5Loader {
 public:
  HDF5Loader(h5::File const& file, std::uint64_t timestampBase, CoreNodeTree& tree, std::string deviceId);

  // Descends into the group at `path` down to its node groups.
  void walkHDF5file(std::string const& path);
  void loadDataIntoLookup(hid_t group);
  void copyNodeToLookup(std::shared_ptr<QxNode> const& node, std::string const& path);
  std::shared_ptr<QxNode> nodeFactory(std::string const& typeName);

  template <class T>
  void initializeNode(std::shared_ptr<QxNode>& node);
  // One value of a dataset that must hold exactly one.
  template <class T>
  T load(std::string const& name);
  // The first four values of a dataset that must hold at least four.
  template <class T>
  std::array<T, 4> loadScopeArray(std::string const& name);
  // The stored chunk header; an all-zero one for a group without
  // "chunkheader" (a streamed node).
  ChunkHeader loadChunkHeader();
  void loadContinuousTime(ContinuousTime& continuousTime);

  // Starts a top-level group: its chunks get the next creation timestamp.
  void beginBaseGroup();

  std::vector<std::string> const& loadedPaths() const { return loadedPaths_; }

  // Counts the top-level groups of every file this process loads; their
  // chunks are stamped with timestampBase + counter. Loads may run at once.
  static std::atomic<std::uint32_t> counter_i;

 private:
  std::string datasetPath(std::string const& name) const { return currentGroupPath_ + "/" + name; }
  bool readChunkHeaderRecord(ChunkHeader& header, ContinuousTime& continuity);

  h5::File const& file_;
  std::string currentGroupPath_;
  std::uint64_t timestampBase_;
  std::vector<std::string> loadedPaths_;
  CoreNodeTree& tree_;
  std::string deviceId_;
  std::uint32_t counter_ = 0;
  // Addresses of the groups walked so far: a group linked twice (a cycle of
  // hard links) is refused instead of walked forever.
  std::set<haddr_t> walked_;
  std::size_t depth_ = 0;
};

}  // namespace tolva
