/*
 * Turns one node's chunks into HDF5 datasets, headers and attributes, a chunk group at a time.
 * writeChunks either collects creation timestamps or picks the chunks that belong to the current
 * pass. Each picked chunk goes through writeChunk once per element type, where getDataAsMap yields
 * the fields of that type and the shared HDF5FileCreator stores them. Where there are no samples,
 * the node's last value is written instead, unless its datasets exist already. The caller sets the
 * mode, the chunk group and the group index in the public fields before the visit.
 */
#include "files/hdf5/hdf5_core_node_visitor.h"

#include <algorithm>
#include <cstdio>

#include "files/hdf5/hdf5_data_maps.h"

namespace tolva {

namespace {

// The "nodetype" attribute of each node type; empty: none is written.
template <class T>
char const* nodeTypeName() {
  // These strings are stored in the file and are not derived from the C++ names: CorePwaWave is
  // stored as "qxPwaWave".
  if constexpr (std::is_same_v<T, CoreDemodSample>) return "CoreDemodSample";
  else if constexpr (std::is_same_v<T, CoreDouble>) return "CoreDouble";
  else if constexpr (std::is_same_v<T, CorePwaWave>) return "qxPwaWave";
  else if constexpr (std::is_same_v<T, CoreScopeWave>) return "qxScopeWave";
  else if constexpr (std::is_same_v<T, CoreSweeperWave>) return "CoreSweeperWave";
  else if constexpr (std::is_same_v<T, CoreImpedanceSample>) return "CoreImpedanceSample";
  else return "";
}

// Pads to at least three digits: index 7 gives "/007" and 1234 gives "/1234". No separator is
// added, so nodePath must bring its own leading slash. The buffer holds the longest 64-bit number,
// 20 digits.
std::string groupPathOf(std::uint64_t index, std::string const& nodePath) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "/%03llu", static_cast<unsigned long long>(index));
  return prefix + nodePath;
}

}  // namespace

HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(std::string const& nodePath_, std::shared_ptr<HDF5FileCreator> fileCreator_)
    : nodePath(nodePath_), fileCreator(std::move(fileCreator_)) {}

template <class T>
void HDF5CoreNodeVisitor::writeChunks(QxData<T> const& node) {
  // Set before any return, so a node that writes nothing in this pass still counts as visited.
  visited = true;
  if (collectTimestamps) {
    chunkTimestamps[nodePath] = getTimeStampsOfNode(node);
    return;
  }
  // The file creator is shared, so the mode is set anew for each node before anything is written.
  fileCreator->streamingMode = !node.isChunked();

  // Null chunks keep their place, so that positions here match those of getTimeStampsOfNode and
  // chunkGroupNumbers.
  std::vector<QxDataChunk<T> const*> chunks;
  for (auto const& chunk : node) chunks.push_back(chunk.get());
  std::size_t first = 0;
  std::size_t end = 0;
  if (node.isChunked()) {
    auto const found = chunkGroupNumbers.find(nodePath);
    if (found == chunkGroupNumbers.end()) return;
    auto const& numbers = found->second;
    // The list holds the group number of each chunk, so the position found is the chunk's index.
    // With {0, 2, 3}, group 2 selects chunk 1, and in group 1 the node writes nothing.
    auto const position = std::find(numbers.begin(), numbers.end(), chunkGroup);
    if (position == numbers.end()) return;
    first = static_cast<std::size_t>(position - numbers.begin());
    end = first + 1;
  } else {
    // With five chunks and a last pass of 2, pass 0 writes chunk 0, pass 1 chunk 1 and pass 2
    // chunks 2, 3 and 4. With a single chunk, pass 2 has first = 2 and end = 1, and the loop does
    // not run.
    first = chunkGroup;
    end = chunkGroup == lastChunkGroup ? chunks.size() : first + 1;
  }

  // Without numbered groups everything goes under "/000".
  std::string const groupPath = groupPathOf(fileCreator->numberedGroups ? groupIndex : 0, nodePath);
  if (chunks.empty() && chunkGroup == 0) {
    // No chunk at all: the node's own last value stands for it.
    writeOneValueIfNoneExistsForAllTypes(node, groupPath);
    return;
  }
  for (std::size_t i = first; i < end && i < chunks.size(); ++i) {
    QxDataChunk<T> const* chunk = chunks[i];
    if (chunk == nullptr) continue;
    if (chunk->data.empty()) {
      writeOneValueIfNoneExistsForAllTypes(node, groupPath);
      continue;
    }
    // A missing header or a grid of 0 rows counts as one row.
    std::uint64_t const rows = chunk->header && chunk->header->gridRows > 0 ? chunk->header->gridRows : 1;
    writeChunkForAllTypes(*chunk, groupPath, rows);
    if (!fileCreator->streamingMode) {
      fileCreator->writeChunkHeader(chunk->header, chunk->continuousTime, groupPath);
    }
    if constexpr (std::is_same_v<T, CoreSweeperWave>) {
      // front() exists here, since empty chunks were dealt with above.
      fileCreator->writeSweeperHeader(chunk->data.front().header(), groupPath);
    }
    fileCreator->writeNodeAttributes(groupPath, nodeTypeName<T>(), node.getTimeBase());
    fileCreator->writeFileAttributes();
  }
}

template <class T, class V>
void HDF5CoreNodeVisitor::writeChunk(QxDataChunk<T> const& chunk, std::string const& groupPath, std::uint64_t rows) {
  // The map takes over spare vectors and recycle hands them back after the write, so the map must
  // not be used after that. For an element type the sample does not have, the map is empty.
  HDF5DataMap<V> map = getDataAsMap(chunk, V{}, fileCreator->spareColumns<V>());
  fileCreator->writeDataToFile<V>(groupPath, map, rows);
  fileCreator->recycle(std::move(map));
}

template <class T>
void HDF5CoreNodeVisitor::writeChunkForAllTypes(QxDataChunk<T> const& chunk, std::string const& groupPath,
                                                std::uint64_t rows) {
  // Each call writes only the fields of its own type: for CoreDemodSample the double and unsigned
  // long calls find fields, the others none.
  writeChunk<T, float>(chunk, groupPath, rows);
  writeChunk<T, double>(chunk, groupPath, rows);
  writeChunk<T, unsigned char>(chunk, groupPath, rows);
  writeChunk<T, short>(chunk, groupPath, rows);
  writeChunk<T, unsigned short>(chunk, groupPath, rows);
  writeChunk<T, int>(chunk, groupPath, rows);
  writeChunk<T, unsigned int>(chunk, groupPath, rows);
  writeChunk<T, unsigned long>(chunk, groupPath, rows);
  writeChunk<T, long>(chunk, groupPath, rows);
  writeChunk<T, std::string>(chunk, groupPath, rows);
  writeChunk<T, std::complex<float>>(chunk, groupPath, rows);
  writeChunk<T, std::complex<double>>(chunk, groupPath, rows);
}

template <class T>
void HDF5CoreNodeVisitor::writeOneValueIfNoneExistsForAllTypes(QxData<T> const& node, std::string const& groupPath) {
  writeOneValueIfNoneExists(node, groupPath, float{});
  writeOneValueIfNoneExists(node, groupPath, double{});
  writeOneValueIfNoneExists(node, groupPath, static_cast<unsigned char>(0));
  writeOneValueIfNoneExists(node, groupPath, static_cast<unsigned short>(0));
  writeOneValueIfNoneExists(node, groupPath, 0u);
  writeOneValueIfNoneExists(node, groupPath, 0ul);
  writeOneValueIfNoneExists(node, groupPath, 0);
  writeOneValueIfNoneExists(node, groupPath, 0l);
  writeOneValueIfNoneExists(node, groupPath, std::string());
}

template <class T, class V>
void HDF5CoreNodeVisitor::writeOneValueIfNoneExists(QxData<T> const& node, std::string const& groupPath, V) {
  // A chunk of one sample lets getDataAsMap choose the names and types, as for a full chunk.
  QxDataChunk<T> single;
  single.data.push_back(node.getLast());
  HDF5DataMap<V> const map = getDataAsMap(single, V{});
  // Only the first dataset of the map is looked up; it stands for the others.
  if (map.empty() || fileCreator->exists(groupPath + "/" + map.begin()->first)) return;
  // A map without a timestamp is written, followed by the sample's unsigned long fields if those
  // are missing. For CoreInteger the long map brings the timestamp along. A map that has a
  // timestamp is written only if it holds another field too, so a timestamp is not stored on its
  // own from there.
  if (!map.contains("timestamp")) {
    fileCreator->writeDataToFile<V>(groupPath, map, 1);
    HDF5DataMap<unsigned long> const stamps = getDataAsMap(single, 0ul);
    if (!stamps.empty() && !fileCreator->exists(groupPath + "/" + stamps.begin()->first)) {
      fileCreator->writeDataToFile<unsigned long>(groupPath, stamps, 1);
    }
  } else if (map.size() > 1) {
    fileCreator->writeDataToFile<V>(groupPath, map, 1);
  }
}

// The body of writeChunks is visible only in this source, while the visit overrides in the header
// call it. A new sample type therefore needs a line here, or linking fails.
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreString> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<std::string> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreInteger> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<std::uint64_t> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreDemodSample> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreAuxInSample> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreDioSample> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreDouble> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreComplex> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CorePwaWave> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreScopeWave> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreTreeChange> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreSweeperWave> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreSpectrumWave> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreAdvisorWave> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreAsyncReply> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreVectorData> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreImpedanceSample> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreCounterSample> const&);
template void HDF5CoreNodeVisitor::writeChunks(QxData<CoreTriggerSample> const&);

}  // namespace tolva
