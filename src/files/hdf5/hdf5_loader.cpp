/*
 * Loads a saved HDF5 file into a node tree. The root attributes are checked first, then each
 * top-level group is walked recursively until a group with a "nodetype" attribute turns up. Its
 * path goes into currentGroupPath_, from which the dataset reads build their own paths, and
 * nodeFactory picks the initializeNode specialization that makes a one-chunk node of the datasets.
 * The node then gets its header, time base and place in the tree. beginBaseGroup has to run before
 * a top-level group is walked, because it sets the counter that goes into the chunk timestamps.
 */
#include "files/hdf5/hdf5_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errors/exception.h"
#include "base/utils/path_utils.h"
#include "device/device_family.h"
#include "files/hdf5/hdf5_compounds.h"
#include "files/hdf5/hdf5_constants.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {

std::atomic<std::uint32_t> HDF5Loader::counter_i{0};

namespace {

// Both bounds are inclusive: the check below refuses only what is smaller than the lowest or
// greater than the highest.
constexpr double kLowestVersion = 0.0;
constexpr double kHighestVersion = 1.99;
// Node paths are a handful of levels deep; a file nesting deeper is damaged.
constexpr std::size_t kMaxDepth = 256;

// Being noreturn, it can end a branch of a function that returns a value, as in nodeFactory,
// without a return after it.
[[noreturn]] void refuse(std::string const& message) { BOOST_THROW_EXCEPTION(Exception(message)); }

// openMemberGroup compares against this exact text, so the two strings have to change together.
[[noreturn]] void outsideOfNodes() { refuse("Cannot load file, found data outside of nodes."); }

// Compares the root group's attributes with what the caller expects, in the order version, device
// family, module. It reads no node, so a file refused here has not touched the tree.
void throwIfFileMayNotBeLoaded(h5::File const& file, DeviceType const& deviceType, std::string const& moduleName) {
  h5::Handle const root = h5::openGroup(file.id(), "/");
  std::string const version =
      h5::readStringAttribute(root.id(), HDF5Constants::MeridanHDF5VersionKeyword, file.path());
  double const number = std::strtod(version.c_str(), nullptr);
  if (number < kLowestVersion || number > kHighestVersion) {
    char message[128];
    std::snprintf(message, sizeof message, "Loading supported only for MeridanHDF5Version %f to %f", kLowestVersion,
                  kHighestVersion);
    refuse(message);
  }
  std::string const type = h5::readStringAttribute(root.id(), HDF5Constants::deviceTypeKeyword, file.path());
  // Only the family has to agree, so a file from another device type of the same family passes.
  if (toDeviceFamily(type) != deviceType.family()) refuse("Loading only allowed for same device families");
  if (h5::readStringAttribute(root.id(), HDF5Constants::moduleKeyword, file.path()) != moduleName) {
    refuse("Loading data from different module.");
  }
}

// The group `name` below `parent` (at `path`), with its member names; anything
// else there (a dataset, a soft or external link) is no part of the layout.
h5::Handle openMemberGroup(hid_t parent, std::string const& name, std::string const& path) {
  try {
    // The link test comes first and short-circuits, so objectType is not asked about a soft or
    // external link.
    if (!h5::isHardLink(parent, name, path) || h5::objectType(parent, name) != H5O_TYPE_GROUP) outsideOfNodes();
    return h5::openGroup(parent, name);
  } catch (Exception const& e) {
    // A refusal from the line above passes through unchanged; any other Exception, such as a
    // failed open, is replaced by that same message.
    if (std::string(e.what()) == "Cannot load file, found data outside of nodes.") throw;
    outsideOfNodes();
  }
}

// The object header address identifies an object within its file: two hard links to one group give
// the same address although their paths differ. walkHDF5file relies on this to notice repeated
// groups.
haddr_t addressOf(hid_t object, std::string const& path) {
  H5O_info_t info;
  h5::check(H5Oget_info2(object, &info, H5O_INFO_BASIC), "inspect", path);
  return info.addr;
}

// Refuses a dataset that claims more values than the file stores for it, so
// that a damaged extent cannot make the reader allocate without bound.
// Without filters every value is stored; a filter compresses by at most 1032:1.
void checkStored(hid_t dataset, std::string const& path, hsize_t elements, std::size_t elementSize) {
  // An empty dataset may have no storage at all, and it leads to no allocation.
  if (elements == 0) return;
  h5::Handle const dcpl = h5::checked(H5Dget_create_plist(dataset), H5Pclose, "read the properties of", path);
  // HDF5 reports failure as a negative count, which falls into the unfiltered case below and so
  // gets the stricter limit.
  int const filters = H5Pget_nfilters(dcpl.id());
  hsize_t const stored = H5Dget_storage_size(dataset);
  // Floating point keeps a huge extent from wrapping: 2^61 elements of 8 bytes are 2^64 bytes,
  // which would be 0 in 64-bit integers and pass. For 1000 doubles the size is 8000 bytes;
  // unfiltered, all 8000 must be stored, while with a filter 8 stored bytes suffice (limit 8256)
  // and 7 do not (7224).
  long double const logical = static_cast<long double>(elements) * elementSize;
  long double const limit = static_cast<long double>(stored) * (filters > 0 ? 1032.0L : 1.0L);
  if (logical > limit) {
    refuse("Cannot load '" + path + "': its extent of " + std::to_string(elements) +
           " values exceeds the data stored for it.");
  }
}

// A dataset's values as V, any rank, after its extent has been checked.
template <class V>
std::vector<V> readChecked(hid_t file, std::string const& path, std::vector<hsize_t>* dims = nullptr) {
  h5::Handle const dataset = h5::openDataset(file, path);
  std::vector<hsize_t> const extent = h5::extent(dataset.id(), path);
  hsize_t const n = h5::elementCount(extent);
  {
    // The size is that of the type in the file, not of V, because HDF5 converts between the two
    // while reading and the storage holds the file's type.
    h5::Handle const stored = h5::checked(H5Dget_type(dataset.id()), H5Tclose, "read the type of", path);
    checkStored(dataset.id(), path, n, H5Tget_size(stored.id()));
  }
  // Allocated only now that checkStored has bounded n.
  std::vector<V> values(n);
  h5::Handle const type = h5::elementType<V>();
  h5::readAll(dataset.id(), path, type.id(), values.data());
  if (dims != nullptr) *dims = extent;
  return values;
}

}  // namespace

// Keeps references to the file and the tree, so both must outlive the loader.
HDF5Loader::HDF5Loader(h5::File const& file, std::uint64_t timestampBase, CoreNodeTree& tree, std::string deviceId)
    : file_(file), timestampBase_(timestampBase), tree_(tree), deviceId_(std::move(deviceId)) {}

// The atomic increment gives loads running at once different numbers. The loader keeps its own
// copy, so a group's timestamp stays the same while other loads move the shared counter on.
void HDF5Loader::beginBaseGroup() { counter_ = ++counter_i; }

void HDF5Loader::walkHDF5file(std::string const& path) {
  // Counts before testing: 256 nested calls are allowed, the 257th is refused.
  if (++depth_ > kMaxDepth) refuse("Cannot load file, its groups nest too deeply.");
  h5::Handle const group = h5::openGroup(file_.id(), path);
  std::vector<std::string> const names = h5::memberNames(group.id(), path);
  for (auto const& name : names) {
    std::string const child = path + "/" + name;
    h5::Handle const childGroup = openMemberGroup(group.id(), name, child);
    try {
      // The list is thrown away; the call only tests that the group can be read, so that a failure
      // is reported as data outside of nodes.
      h5::memberNames(childGroup.id(), child);
    } catch (Exception const&) {
      outsideOfNodes();
    }
    // The set lasts for the whole load, so a group shared by two top-level groups is refused too.
    // Top-level groups are not entered themselves; a link back to one is therefore caught one
    // round later at the latest.
    if (!walked_.insert(addressOf(childGroup.id(), child)).second) {
      refuse("Cannot load file, the group '" + child + "' is linked more than once.");
    }
    // The attribute ends the descent. The members of a node group are datasets, which
    // openMemberGroup would refuse, so they must not be walked.
    if (h5::hasAttribute(childGroup.id(), "nodetype")) {
      // Must be set before the load, since datasetPath prefixes every dataset name with it.
      currentGroupPath_ = child;
      loadDataIntoLookup(childGroup.id());
    } else {
      walkHDF5file(child);
    }
  }
  // Leaves only the open levels counted, so many sibling groups do not add up to the limit.
  --depth_;
}

void HDF5Loader::loadDataIntoLookup(hid_t group) {
  // Cuts off the top-level group: in "/000/dev1/demods/0" the second slash is at index 4, which
  // leaves "/dev1/demods/0". The search starts at 1 to skip the leading slash.
  std::size_t const second = currentGroupPath_.find('/', 1);
  std::string nodePath = second == std::string::npos ? std::string() : currentGroupPath_.substr(second);
  // A node found in several chunk groups is listed once, at its first appearance. The path is
  // recorded with the device id from the file; loadHDF5file replaces it at the end.
  if (std::find(loadedPaths_.begin(), loadedPaths_.end(), nodePath) == loadedPaths_.end()) {
    loadedPaths_.push_back(nodePath);
  }
  replaceDeviceId(nodePath, deviceId_);
  std::shared_ptr<QxNode> node = nodeFactory(h5::readStringAttribute(group, "nodetype", currentGroupPath_));
  node->setTimeBase(h5::readDoubleAttribute(group, "timebase", currentGroupPath_));
  node->setChunked(true);
  copyNodeToLookup(node, nodePath);
}

// The first chunk group that holds a path puts its node into the tree, and later ones are copied
// into that node. An entry with a null pointer is filled like a missing one. The tree may already
// hold the path from before this load, in which case the loaded data joins that node.
void HDF5Loader::copyNodeToLookup(std::shared_ptr<QxNode> const& node, std::string const& path) {
  auto const found = tree_.find(path);
  if (found == tree_.end() || !found->second) {
    tree_[path] = node;
    return;
  }
  node->copyTo(found->second, 1);
}

// The specializations are declared ahead of nodeFactory because C++ does not allow one to follow a
// use that would already instantiate the primary template.
template <>
void HDF5Loader::initializeNode<CoreDouble>(std::shared_ptr<QxNode>& node);
template <>
void HDF5Loader::initializeNode<CoreScopeWave>(std::shared_ptr<QxNode>& node);
template <>
void HDF5Loader::initializeNode<CoreSweeperWave>(std::shared_ptr<QxNode>& node);

std::shared_ptr<QxNode> HDF5Loader::nodeFactory(std::string const& typeName) {
  std::shared_ptr<QxNode> node;
  // These strings are matched exactly against the file's attribute, including the differing "qx"
  // prefix of the first.
  if (typeName == "qxScopeWave") {
    initializeNode<CoreScopeWave>(node);
  } else if (typeName == "CoreSweeperWave") {
    initializeNode<CoreSweeperWave>(node);
  } else if (typeName == "CoreDouble") {
    initializeNode<CoreDouble>(node);
  } else {
    refuse("Unknown node type. Cannot load file.");
  }
  node->setLastChunkHeader(std::make_shared<ChunkHeader>(loadChunkHeader()));
  // Zeroed because loadContinuousTime leaves it untouched when the group has no header record.
  ContinuousTime continuity{};
  loadContinuousTime(continuity);
  node->setLastContinuousTime(continuity);
  return node;
}

// Returns false, with both outputs untouched, when there is no record; a record of the wrong shape
// throws. Both loadChunkHeader and loadContinuousTime call it, so the record is read twice per
// node.
bool HDF5Loader::readChunkHeaderRecord(ChunkHeader& header, ContinuousTime& continuity) {
  std::string const path = datasetPath("chunkheader");
  // A streamed node is saved without one.
  if (!h5::exists(file_.id(), path)) return false;
  h5::Handle const dataset = h5::openDataset(file_.id(), path);
  if (h5::elementCount(h5::extent(dataset.id(), path)) != 1) {
    refuse("Cannot load '" + path + "': it must hold one record.");
  }
  {
    // The record's name is read as a pointer: a record that stores no text
    // under "name" would leave it undefined.
    h5::Handle const stored = h5::checked(H5Dget_type(dataset.id()), H5Tclose, "read the type of", path);
    // Members exist only in a compound type, so any other class goes straight to -1, the same
    // outcome as a missing "name".
    int const name = H5Tget_class(stored.id()) == H5T_COMPOUND ? H5Tget_member_index(stored.id(), "name") : -1;
    if (name < 0 || H5Tget_member_class(stored.id(), static_cast<unsigned>(name)) != H5T_STRING) {
      // The failed lookup may leave entries on HDF5's error stack, which would otherwise linger
      // after the refusal below.
      H5Eclear2(H5E_DEFAULT);
      refuse("Cannot load '" + path + "': it is no chunk header record.");
    }
  }
  h5::Handle const type = detail::createChunkHeaderCompund();
  unsigned char record[detail::kChunkHeaderRecordSize] = {};
  h5::readAll(dataset.id(), path, type.id(), record);
  detail::readChunkHeaderRecord(record, header, continuity);
  h5::Handle const space = h5::checked(H5Dget_space(dataset.id()), H5Sclose, "read the extent of", path);
  // Frees the text HDF5 allocated for the name during the read. It has to follow the decoding
  // above, because the pointer inside the record is invalid afterwards.
  H5Dvlen_reclaim(type.id(), space.id(), H5P_DEFAULT, record);
  return true;
}

ChunkHeader HDF5Loader::loadChunkHeader() {
  ChunkHeader header;
  ContinuousTime continuity{};
  // A chunk stored as "sweep" comes back as "loaded sweep"; the prefix is added only when a record
  // was found.
  if (readChunkHeaderRecord(header, continuity)) header.name = "loaded " + header.name;
  // The stored times are replaced, record or not. With a base of 1000 and a counter of 3, every
  // chunk of the top-level group gets 1003, and since HDF5Interface::save groups chunks by
  // creation timestamp, equal stamps keep them together when saved again.
  header.createdTimestamp = header.changedTimestamp = timestampBase_ + counter_;
  header.status = 0;
  header.gridReserved = 0;
  return header;
}

void HDF5Loader::loadContinuousTime(ContinuousTime& continuousTime) {
  ChunkHeader header;
  ContinuousTime stored{};
  // Only the four fields below are taken over; the header is read along with them and dropped.
  if (!readChunkHeaderRecord(header, stored)) return;
  continuousTime.dataLoss = stored.dataLoss;
  continuousTime.minDelta = stored.minDelta;
  continuousTime.rateChange = stored.rateChange;
  continuousTime.trigger = stored.trigger;
}

template <class T>
T HDF5Loader::load(std::string const& name) {
  std::string const path = datasetPath(name);
  std::vector<T> const values = readChecked<T>(file_.id(), path);
  // Also keeps front() from being called on an empty vector.
  if (values.size() != 1) {
    refuse("Cannot load '" + path + "': it holds " + std::to_string(values.size()) + " values where one is expected.");
  }
  return values.front();
}

template <class T>
std::array<T, 4> HDF5Loader::loadScopeArray(std::string const& name) {
  std::string const path = datasetPath(name);
  std::vector<T> const values = readChecked<T>(file_.id(), path);
  // Extra values are ignored: of eight, the first four are returned.
  if (values.size() < 4) {
    refuse("Cannot load '" + path + "': it holds " + std::to_string(values.size()) +
           " values where four are expected.");
  }
  return {values[0], values[1], values[2], values[3]};
}

template <>
void HDF5Loader::initializeNode<CoreDouble>(std::shared_ptr<QxNode>& node) {
  std::vector<hsize_t> valueDims;
  std::vector<hsize_t> stampDims;
  std::vector<double> const values = readChecked<double>(file_.id(), datasetPath("value"), &valueDims);
  std::vector<std::uint64_t> const stamps =
      readChecked<unsigned long>(file_.id(), datasetPath("timestamp"), &stampDims);
  // Grids are stored row by row, so both read flat in sample order; a count
  // that made no full grid was stored flat, whatever the header's rows.
  bool const sameGrid = valueDims.size() < 2 || valueDims == stampDims;
  if (valueDims.size() > 2 || !sameGrid || stamps.size() < values.size()) {
    refuse("Cannot load '" + datasetPath("timestamp") + "': it does not hold one timestamp for each value.");
  }
  QxDataChunk<CoreDouble> chunk;
  chunk.data.reserve(values.size());
  // The flat index pairs both datasets: in a grid with 100 columns, row 1, column 5 is element 105
  // of each. Without values the node still gets a chunk, an empty one.
  for (std::size_t i = 0; i < values.size(); ++i) chunk.data.emplace_back(stamps[i], values[i]);
  node = std::make_shared<QxData<CoreDouble>>(true, chunk);
}

template <>
void HDF5Loader::initializeNode<CoreScopeWave>(std::shared_ptr<QxNode>& node) {
  CoreScopeWave wave;
  wave.timestamp = load<unsigned long>("timestamp");
  wave.firstsampletimestamp = load<unsigned long>("firstsampletimestamp");
  wave.triggertimestamp = load<unsigned long>("triggertimestamp");
  wave.dt = load<double>("dt");
  wave.enabledchannels = load<unsigned int>("enabledchannels");
  wave.channelenable = loadScopeArray<unsigned char>("channelenable");
  wave.channelinput = loadScopeArray<unsigned char>("channelinput");
  wave.triggerenable = load<unsigned char>("triggerenable");
  wave.triggerinput = load<unsigned char>("triggerinput");
  wave.channelbwlimit = loadScopeArray<unsigned char>("channelbwlimit");
  wave.channelmath = loadScopeArray<unsigned char>("channelmath");
  wave.channelscaling = loadScopeArray<float>("channelscaling");
  wave.channeloffset = loadScopeArray<double>("channeloffset");
  wave.sequencenumber = load<unsigned int>("sequencenumber");
  wave.segmentnumber = load<unsigned int>("segmentnumber");
  wave.totalsegments = load<unsigned int>("totalsegments");
  wave.blocknumber = load<unsigned int>("blocknumber");
  wave.totalsamples = load<unsigned long>("totalsamples");
  wave.datatransfermode = load<unsigned char>("datatransfermode");
  wave.blockmarker = load<unsigned char>("blockmarker");
  wave.flags = load<unsigned char>("flags");
  wave.sampleformat = load<unsigned char>("sampleformat");
  wave.samplecount = load<unsigned int>("samplecount");
  wave.centerfrequency = load<double>("centerfrequency");

  std::string const path = datasetPath("wave");
  {
    h5::Handle const dataset = h5::openDataset(file_.id(), path);
    h5::Handle const type = h5::checked(H5Dget_type(dataset.id()), H5Tclose, "read the type of", path);
    // Tested before the read, because HDF5 would silently convert integers or doubles to float.
    // H5Tequal gives 0 for different types and a negative value on failure, and both are refused.
    if (H5Tequal(type.id(), H5T_NATIVE_FLOAT) <= 0) refuse("Loading only supported for float waves.");
  }
  std::vector<float> const samples = readChecked<float>(file_.id(), path);
  wave.floatData.assign(samples.begin(), samples.end());
  QxDataChunk<CoreScopeWave> chunk;
  chunk.data.push_back(std::move(wave));
  node = std::make_shared<QxData<CoreScopeWave>>(true, chunk);
}

template <>
void HDF5Loader::initializeNode<CoreSweeperWave>(std::shared_ptr<QxNode>& node) {
  std::string const path = datasetPath("sweeperheader");
  // The buffer must be as large as the type from createSweeperHeaderCompund, since the read fills
  // it by that layout: the point count in bytes 0 to 7, then single-byte fields, with the result
  // type in byte 9.
  unsigned char record[16] = {};
  {
    h5::Handle const dataset = h5::openDataset(file_.id(), path);
    if (h5::elementCount(h5::extent(dataset.id(), path)) != 1) {
      refuse("Cannot load '" + path + "': it must hold one record.");
    }
    h5::Handle const type = detail::createSweeperHeaderCompund();
    h5::readAll(dataset.id(), path, type.id(), record);
  }
  std::uint64_t sampleCount = 0;
  // Copied rather than cast, as a byte array need not be aligned for a 64-bit integer.
  std::memcpy(&sampleCount, record, sizeof sampleCount);
  auto const resultType = static_cast<CoreSweeperWave::ResultType>(record[9]);
  // The second argument only selects the overload by its type: double here, unsigned long on the
  // next line.
  auto const& doubleNames = CoreSweeperWave::names(resultType, 0.0);
  auto const& uint64Names = CoreSweeperWave::names(resultType, 0ul);

  // Every signal is read and checked against the header's point count before
  // the wave, sized by that count, is made.
  std::vector<std::pair<std::string, std::vector<double>>> doubles;
  std::vector<std::pair<std::string, std::vector<unsigned long>>> uint64s;
  // With a header of 100 points, a signal of 99 or 101 values is refused.
  auto checkLength = [&](std::string const& name, std::size_t length) {
    if (length != sampleCount) {
      refuse("Cannot load '" + datasetPath(name) + "': it holds " + std::to_string(length) + " values for " +
             std::to_string(sampleCount) + " sweep points.");
    }
  };
  for (auto const& name : doubleNames) {
    doubles.emplace_back(name, readChecked<double>(file_.id(), datasetPath(name)));
    checkLength(name, doubles.back().second.size());
  }
  for (auto const& name : uint64Names) {
    uint64s.emplace_back(name, readChecked<unsigned long>(file_.id(), datasetPath(name)));
    checkLength(name, uint64s.back().second.size());
  }
  CoreSweeperWave wave(resultType, sampleCount, record[8], record[10], record[11]);
  wave.updateTimestamp(load<unsigned long>("timestamp"));
  for (auto const& [name, values] : doubles) wave.insertData(name, values);
  for (auto const& [name, values] : uint64s) wave.insertData(name, values);
  QxDataChunk<CoreSweeperWave> chunk;
  chunk.data.push_back(std::move(wave));
  node = std::make_shared<QxData<CoreSweeperWave>>(true, chunk);
}

namespace {

void walkHDF5BaseGroups(h5::File const& file, HDF5Loader& loader) {
  h5::Handle const root = h5::openGroup(file.id(), "/");
  for (auto const& name : h5::memberNames(root.id(), "/")) {
    std::string const path = "/" + name;
    {
      // The scope closes this handle before the walk opens the group again by its path.
      h5::Handle const group = openMemberGroup(root.id(), name, path);
      try {
        h5::memberNames(group.id(), path);
      } catch (Exception const&) {
        outsideOfNodes();
      }
    }
    // Comes before the walk so that all chunks below this group share one new number.
    loader.beginBaseGroup();
    loader.walkHDF5file(path);
  }
}

}  // namespace

std::vector<std::string> loadHDF5file(CoreNodeTree& tree, std::string const& fileName, std::uint64_t timestampBase,
                                      std::string const& moduleName, std::string const& deviceId,
                                      DeviceType const& deviceType) {
  h5::File const file = h5::File::openReadOnly(fileName);
  // Runs before the loader exists, so a refused file leaves the tree as it was.
  throwIfFileMayNotBeLoaded(file, deviceType, moduleName);
  HDF5Loader loader(file, timestampBase, tree, deviceId);
  walkHDF5BaseGroups(file, loader);
  std::vector<std::string> paths = loader.loadedPaths();
  // Applies the same replacement that the tree's keys received, so the returned paths can be
  // looked up in the tree.
  for (auto& path : paths) replaceDeviceId(path, deviceId);
  return paths;
}

}  // namespace tolva
