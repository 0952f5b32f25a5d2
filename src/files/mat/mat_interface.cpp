/*
 * Converts a tree of node data into a tree of MAT elements and saves it as a numbered file. Every
 * non-null node's path is first entered into a SharedMatTree; convertTree then descends from its
 * root, making structs of inner nodes and sending leaf values through MATVisitor to the QxData
 * constructor, which chooses between an empty array, a cell of chunk records and a single record.
 * Paths that are too deep, carry too large an index or collide end the conversion with an
 * exception, before any file is created. MATInterfaceWrapper runs conversion, directory creation
 * and writing under one mutex and advances its counters last.
 */
#include "files/mat/mat_interface.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "files/common/naming.h"
#include "files/mat/mat_columns.h"
#include "files/mat/mat_file.h"
#include "nodes/chunk_header.h"
#include "nodes/path_to_branch.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {

namespace {

using Ptr = MATBase::Ptr_t;

Ptr emptyArray() { return makeElement<MATArray<std::uint8_t>>(); }

// A node that is not chunked is written as one record: all its chunks' samples
// in order under the newest chunk's header and continuity state, with the loss
// and timestamp flags of every chunk.
template <class T>
ContinuousTime mergedContinuity(QxData<T> const& node) {
  ContinuousTime merged;
  for (auto const& chunk : node) {
    if (!chunk) continue;
    merged.addFindingsOf(chunk->continuousTime);
  }
  // back() needs at least one chunk; the callers come here only with more than one. When the
  // newest chunk is null, trigger and minDelta keep their default values, even if older chunks
  // carried others.
  if (auto const& newest = node.back()) {
    merged.trigger = newest->continuousTime.trigger;
    merged.minDelta = newest->continuousTime.minDelta;
  }
  return merged;
}

template <class T>
QxDataChunk<T> mergeChunks(QxData<T> const& node) {
  QxDataChunk<T> merged;
  std::size_t total = 0;
  // Counting first lets the samples be appended without regrowing the vector: chunks of 3 samples,
  // null and 2 samples reserve 5. Null chunks add nothing in either pass.
  for (auto const& chunk : node) total += chunk ? chunk->data.size() : 0;
  merged.data.reserve(total);
  for (auto const& chunk : node) {
    if (chunk) merged.data.insert(merged.data.end(), chunk->data.begin(), chunk->data.end());
  }
  merged.continuousTime = mergedContinuity(node);
  if (auto const& newest = node.back()) merged.header = newest->header;
  return merged;
}

template <class T>
QxDataChunk<T> const& chunkOrEmpty(std::shared_ptr<QxDataChunk<T>> const& chunk) {
  // One empty chunk per sample type serves every null pointer, so the returned reference stays
  // valid. For a real chunk the reference lives only as long as the caller's shared pointer keeps
  // the chunk.
  static QxDataChunk<T> const& empty = neverDestroyed<QxDataChunk<T>>();
  return chunk ? *chunk : empty;
}

// The record of one chunk; a missing chunk is an empty one. Sample streams draw
// their columns from the chunk when the file is written.
template <class T>
Ptr chunkElement(std::shared_ptr<QxDataChunk<T>> const& chunk, bool timestamped) {
  if constexpr (matcolumns::kDrawn<T>) {
    // A null chunk may not enter the chunk list, so it becomes a record over no chunks with a null
    // header and default continuity.
    if (!chunk) return matcolumns::record(matcolumns::Chunks<T>{}, nullptr, ContinuousTime{});
    return matcolumns::record(matcolumns::Chunks<T>{chunk}, chunk->header, chunk->continuousTime);
  } else {
    return MATInterface(chunkOrEmpty(chunk), timestamped).element;
  }
}

// The record of every chunk of a node that is not chunked, one after the other.
template <class T>
Ptr mergedElement(QxData<T> const& node, bool timestamped) {
  if constexpr (matcolumns::kDrawn<T>) {
    auto const& newest = node.back();
    return matcolumns::record(matcolumns::Chunks<T>(node.begin(), node.end()),
                              newest ? newest->header : nullptr, mergedContinuity(node));
  } else {
    return MATInterface(mergeChunks(node), timestamped).element;
  }
}

// What the tree conversion knows beyond the path tree: the path each value
// came from, for messages.
struct TreePaths {
  using Entry = std::pair<SharedMatTree const*, std::string const*>;
  // The node of each key of the tree being converted (which outlives the
  // conversion), in the order of the nodes once complete() was called.
  std::vector<Entry> paths;
  // Selects the search in pathOf: linear while paths are still being added, binary once they are
  // sorted. An add() after complete() would break the order the binary search relies on.
  bool complete_ = false;

  // Only addresses are stored. The node must therefore stay where it is, and the path string must
  // live, until the last message could be built.
  void add(SharedMatTree const& node, std::string const& path) { paths.emplace_back(&node, &path); }

  // Orders the entries for the searches of the conversion.
  void complete() {
    std::sort(paths.begin(), paths.end(), [](Entry const& a, Entry const& b) { return earlier(a.first, b.first); });
    complete_ = true;
  }

  std::string pathOf(SharedMatTree const& node) const {
    auto found = paths.end();
    if (complete_) {
      // lower_bound gives the first entry not before the node, which may belong to another node,
      // hence the identity check after it. A node without an entry is reported by its own name.
      found = std::lower_bound(paths.begin(), paths.end(), &node,
                               [](Entry const& entry, SharedMatTree const* key) { return earlier(entry.first, key); });
      if (found != paths.end() && found->first != &node) found = paths.end();
    } else {
      found = std::find_if(paths.begin(), paths.end(), [&node](Entry const& entry) { return entry.first == &node; });
    }
    return found != paths.end() ? *found->second : node.name;
  }

  // std::less orders pointers to unrelated objects consistently, which the built-in comparison
  // does not promise and the sort needs.
  static bool earlier(SharedMatTree const* a, SharedMatTree const* b) { return std::less<SharedMatTree const*>()(a, b); }

  // The first path stored at or below `node`.
  std::string firstPathBelow(SharedMatTree const& node) const {
    // Depth first: a value at the node itself wins over anything below it. An empty result means
    // that no value was found, and callers then try the next element.
    if (node.value) return pathOf(node);
    for (auto const& [name, list] : node.fields) {
      for (auto const& element : list) {
        std::string path = firstPathBelow(element);
        if (!path.empty()) return path;
      }
    }
    return {};
  }
};

Ptr leafElement(SharedMatTree const& node, TreePaths const& paths) {
  // Missing and empty values are settled before the visitor runs, so the warning below is kept for
  // data that exists but whose kind leaves the visitor's element unset.
  if (!node.value || node.value->empty()) return emptyArray();
  MATVisitor visitor;
  node.get_value()->accept(visitor);
  if (!visitor.element) {
    TOLVA_LOG(warning) << "The data of node " << paths.pathOf(node)
                       << " has no MAT form; it is saved as an empty array.";
    return emptyArray();
  }
  return visitor.element;
}

// Recurses once per path level, which the depth check in the tree constructor bounds. A node with
// children, or the root with a value, becomes a struct; any other node becomes the bare element of
// its value, or an empty array if it has none.
Ptr convertTree(SharedMatTree& node, TreePaths const& paths, bool root) {
  auto const children = node.children();
  bool const ownValue = static_cast<bool>(node.value);
  // A lone value is the field value itself; only the root always is a struct,
  // so that whatever it holds is written under a name.
  if (children.empty() && !(root && ownValue)) return leafElement(node, paths);

  struct Field {
    std::string name;
    std::uint64_t count;
    bool own;
  };
  std::vector<Field> fields;
  fields.reserve(children.size() + 1);
  for (auto const& [name, count] : children) fields.push_back({name, count, false});
  if (ownValue) {
    // A node whose path begins other paths keeps its data in the field "value".
    static std::string const& valueName = neverDestroyed<std::string>("value");
    // With data at a node and another path continuing below it through a part named "value", both
    // would need the same field. The loop only looks for a path to name in the message; the
    // conversion fails in either case.
    if (auto const clash = node.fields.find(valueName); clash != node.fields.end()) {
      std::string other;
      for (auto const& element : clash->second) {
        other = paths.firstPathBelow(element);
        if (!other.empty()) break;
      }
      BOOST_THROW_EXCEPTION(Exception("Node paths '" + paths.pathOf(node) + "' and '" + other +
                                      "' both map to the same MAT field \"value\"."));
    }
    // The binary search requires that children() delivered the names in FieldOrder; inserting at
    // the found position keeps that order with the extra field.
    auto const position =
        std::lower_bound(fields.begin(), fields.end(), valueName, [](Field const& field, std::string const& name) {
          return SharedMatTree::FieldOrder()(field.name, name);
        });
    fields.insert(position, {valueName, 1, true});
  }

  // The struct array is as wide as its longest field, and at least 1. With field x holding 3
  // elements and y holding 1, the struct is 1 x 3 and y is set in column 0 only.
  std::uint64_t columns = 1;
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (auto const& field : fields) {
    columns = std::max(columns, field.count);
    names.push_back(field.name);
  }
  auto record = makeElement<MATStruct>("", 1, columns, std::move(names));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].own) {
      record->addElement(0, 0, i, leafElement(node, paths));
      continue;
    }
    // The name came from this node's own children, so the lookup result is used without a check.
    auto& list = node.fields.find(fields[i].name)->second;
    for (std::size_t j = 0; j < fields[i].count; ++j) {
      // Below the root a lone value is not wrapped: passing false puts its element directly into
      // the field.
      record->addElement(0, j, i, convertTree(list[j], paths, false));
    }
  }
  return record;
}

}  // namespace

MATInterface::MATInterface(QxNodeNone const&) : element(emptyArray()) {}

// The order of the cases matters: back() and lastValue() are reached only with at least one chunk,
// and chunked nodes return before samples are counted, so the last value never replaces their
// chunk records.
template <class T>
MATInterface::MATInterface(QxData<T> const& node, bool useLastValue) {
  std::size_t const n = node.size();
  bool const timestamped = node.isTimestamped();
  if (n == 0) {
    element = emptyArray();
    return;
  }
  if (node.isChunked()) {
    // Only a single empty or null chunk gives the 0 x 0 cell. Two empty chunks still give a 1 x 2
    // cell with a record for each, so chunk positions are kept.
    if (n == 1 && chunkOrEmpty(*node.begin()).empty()) {
      element = makeElement<MATCell>("", 0, 0);
      return;
    }
    auto cell = makeElement<MATCell>("", 1, n);
    std::size_t k = 0;
    for (auto const& chunk : node) cell->setCell(k++, chunkElement(chunk, timestamped));
    element = cell;
    return;
  }
  std::size_t samples = 0;
  for (auto const& chunk : node) samples += chunk ? chunk->data.size() : 0;
  // Counts samples over all chunks, so several empty chunks also lead here. The last value is
  // wrapped in a temporary chunk and takes the same route as ordinary data, though without a
  // header.
  if (samples == 0 && useLastValue) {
    QxDataChunk<T> lastValue;
    lastValue.push_back(node.lastValue());
    element = MATInterface(lastValue, timestamped).element;
    return;
  }
  // A single chunk is handed on directly; only two or more need merging.
  element = n > 1 ? mergedElement(node, timestamped) : chunkElement(node.back(), timestamped);
}

// The constructor template is defined in this source file, so each sample type must be
// instantiated here for other translation units to link. The same line defines the matching
// visit(), which keeps the two lists in step.
#define TOLVA_MAT_NODE(T, useLastValue)                                                 \
  template MATInterface::MATInterface(QxData<T> const&, bool);                          \
  void MATVisitor::visit(QxData<T> const& node) { element = MATInterface(node, useLastValue).element; }

// The flag is true for strings, integers, doubles and complex values, which fall back to the last
// value when their chunks hold no samples. The other types give a record without samples instead.
TOLVA_MAT_NODE(CoreString, true)
TOLVA_MAT_NODE(std::string, true)
TOLVA_MAT_NODE(CoreInteger, true)
TOLVA_MAT_NODE(std::uint64_t, true)
TOLVA_MAT_NODE(CoreDemodSample, false)
TOLVA_MAT_NODE(CoreAuxInSample, false)
TOLVA_MAT_NODE(CoreDioSample, false)
TOLVA_MAT_NODE(CoreDouble, true)
TOLVA_MAT_NODE(CoreComplex, true)
TOLVA_MAT_NODE(CorePwaWave, false)
TOLVA_MAT_NODE(CoreScopeWave, false)
TOLVA_MAT_NODE(CoreTreeChange, false)
TOLVA_MAT_NODE(CoreSweeperWave, false)
TOLVA_MAT_NODE(CoreSpectrumWave, false)
TOLVA_MAT_NODE(CoreAdvisorWave, false)
TOLVA_MAT_NODE(CoreAsyncReply, false)
TOLVA_MAT_NODE(CoreVectorData, false)
TOLVA_MAT_NODE(CoreImpedanceSample, false)
TOLVA_MAT_NODE(CoreCounterSample, false)
TOLVA_MAT_NODE(CoreTriggerSample, false)

#undef TOLVA_MAT_NODE

void MATVisitor::visit(QxNodeNone const& node) { element = MATInterface(node).element; }

// Works in two phases: all paths are checked and entered first, then the finished tree is
// converted. Null nodes are skipped and leave no field.
MATInterface::MATInterface(CoreNodeTree const& tree) {
  using Value = std::shared_ptr<QxNode>;
  MATElementArena arena;
  MATSharedEmpty sharedEmpty;
  SharedMatTree root;
  TreePaths paths;
  paths.paths.reserve(tree.size());
  for (auto const& [path, node] : tree) {
    if (!node) continue;
    // Made where it is returned: a deque made empty first takes memory of its own.
    auto const keys = [&path = path] {
      try {
        return pathToBranch<Value>(path, true, true);
      } catch (std::out_of_range const&) {
        BOOST_THROW_EXCEPTION(Exception("Node path '" + path + "' holds an index beyond 64 bits."));
      }
    }();
    // Depth and indices are checked before root(keys) creates nodes for the path. A depth of 200
    // passes and 201 is refused.
    if (keys.size() > kMATMaxPathDepth) {
      BOOST_THROW_EXCEPTION(Exception("Node path '" + path + "' is nested more than " +
                                      std::to_string(kMATMaxPathDepth) + " levels deep."));
    }
    for (auto const& key : keys) {
      // The index 999999 is the largest accepted, as it makes an array of 1000000 elements.
      if (key.index >= kMATMaxPathIndex) {
        BOOST_THROW_EXCEPTION(Exception("Node path '" + path + "' holds the index " + std::to_string(key.index) +
                                        "; a MAT struct array is written with at most " +
                                        std::to_string(kMATMaxPathIndex) + " elements."));
      }
    }
    SharedMatTree& leaf = root(keys);
    if (leaf.value) {
      // Paths that differ only where the file cannot tell them apart ("a.b"
      // and "a_b", a leading index 0, empty parts) would otherwise share one
      // field, and one of them would be lost.
      BOOST_THROW_EXCEPTION(Exception("Node paths '" + paths.pathOf(leaf) + "' and '" + path +
                                      "' both map to the same MAT element."));
    }
    leaf.clearPending();
    leaf.value = node;
    paths.add(leaf, path);
  }
  // Must follow the last add() and precede the conversion, whose messages look paths up by binary
  // search.
  paths.complete();
  matcolumns::SharedHeaders sharedHeaders;
  element = convertTree(root, paths, true);
}

// Without recorded paths, messages name nodes by their own names. A lone value is returned bare,
// because the node is not treated as the root.
MATBase::Ptr_t MATInterface::mxTreeConversion(SharedMatTree& node) { return convertTree(node, TreePaths{}, false); }

// --- the file writer ---------------------------------------------------------------

MATInterfaceWrapper::MATInterfaceWrapper(std::string directory, std::string baseName, std::uint64_t directoryCounter,
                                         std::uint64_t fileCounter)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      directoryCounter_(directoryCounter),
      fileCounter_(fileCounter) {}

// The lock is held for the whole save, so two saves cannot take the same file number. If
// conversion or writing throws, the counters keep their values and the next save uses the same
// number again.
std::size_t MATInterfaceWrapper::save(CoreNodeTree const& tree) {
  namespace fs = boost::filesystem;
  std::lock_guard lock(mutex_);
  MATInterface const converted(tree);
  fs::path const folder = fs::path(directory_) / makeSubDirectoryName(baseName_, directoryCounter_);
  fs::path const file = folder / makeFileName(baseName_, fileCounter_, "mat");
  fs::create_directories(folder);
  std::uint64_t const bytes = writeMATFile(file, *converted.element);
  bytesWritten_ += bytes;
  // Both totals cover all files since the last reset: files of 1000 and 500 bytes give 1500, not
  // 500.
  bytesSaved_ = bytesWritten_;
  ++fileCounter_;
  return 1;
}

void MATInterfaceWrapper::updateDirectoryCounter(std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  // Setting the current counter again changes nothing. After a real change bytesSaved_ still holds
  // the old total until the next save, while bytesWritten_ is 0 at once.
  if (counter != directoryCounter_) {
    fileCounter_ = 0;
    bytesWritten_ = 0;
  }
  directoryCounter_ = counter;
}

// This and the other getters wait for a running save to finish, because save holds the same mutex
// throughout.
std::uint64_t MATInterfaceWrapper::bytesSaved() const {
  std::lock_guard lock(mutex_);
  return bytesSaved_;
}

std::uint64_t MATInterfaceWrapper::bytesWritten() const {
  std::lock_guard lock(mutex_);
  return bytesWritten_;
}

std::uint64_t MATInterfaceWrapper::directoryCounter() const {
  std::lock_guard lock(mutex_);
  return directoryCounter_;
}

std::uint64_t MATInterfaceWrapper::fileCounter() const {
  std::lock_guard lock(mutex_);
  return fileCounter_;
}

}  // namespace tolva
