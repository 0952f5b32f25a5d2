/*
 * Writes the HDF5 file of a save: root attributes, node groups with their attributes, header
 * records and typed datasets. A file has to be opened first, since each writer fetches it through
 * one guard that throws when none is open. Data enters per group as a map of named vectors and,
 * depending on the streaming flag, is appended to growing datasets or stored as complete ones.
 * Lookups are cached in sets that describe the open file alone, as do the dataset handles kept for
 * appending, so closing the file drops them all together. Written column vectors can be handed
 * back and reused for later maps.
 */
#include "files/hdf5/hdf5_file_creator.h"

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <tuple>
#include <type_traits>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/version/meridan_version.h"
#include "files/common/naming.h"
#include "files/hdf5/hdf5_compounds.h"
#include "files/hdf5/hdf5_constants.h"

namespace tolva {

// Year and month are padded to two digits and the casts match the format whatever integer type the
// constants have: year 24 and month 7 give "24.07".
std::string HDF5Constants::MeridanReleaseValue() {
  char text[32];
  std::snprintf(text, sizeof text, "%02llu.%02llu", static_cast<unsigned long long>(MeridanVersion::year),
                static_cast<unsigned long long>(MeridanVersion::month));
  return text;
}

// The build number is added without padding, so release "24.07" with build 12 gives "24.07.12".
std::string HDF5Constants::MeridanVersionValue() {
  return MeridanReleaseValue() + "." + std::to_string(MeridanVersion::build);
}

namespace {

// The C library's asctime text of the local time, without its newline.
std::string creationDate() {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64] = {};
  if (asctime_r(&local, text) == nullptr) return {};
  std::string date = text;
  date.erase(std::remove(date.begin(), date.end(), '\n'), date.end());
  return date;
}

// Bounds, in elements, for the chunk length of a growing dataset. The lower one also keeps the
// length above zero when the first write is empty, as HDF5 refuses a chunk dimension of zero.
constexpr std::uint64_t kMinChunk = 100;
constexpr std::uint64_t kMaxChunk = 100000;

}  // namespace

// The base class is initialised before the members, so it sees the directory and file base strings
// before they are moved from. The attribute values are fixed here: the date is that of
// constructing this object, and it goes into each file the object later writes root attributes to.
HDF5FileCreator::HDF5FileCreator(std::string directoryPath_, std::string subDirectoryBase_,
                                 std::uint64_t subDirectoryCounter_, std::string fileBase_,
                                 std::uint64_t fileNumber_, std::string moduleName, DeviceType deviceType)
    : SaveFileBase("", directoryPath_, fileBase_, "h5"),
      directoryPath(std::move(directoryPath_)),
      subDirectoryBase(std::move(subDirectoryBase_)),
      subDirectoryCounter(subDirectoryCounter_),
      fileBase(std::move(fileBase_)),
      fileNumber(fileNumber_) {
  fileAttributes[HDF5Constants::moduleKeyword] = std::move(moduleName);
  fileAttributes[HDF5Constants::deviceTypeKeyword] = toString(deviceType);
  fileAttributes[HDF5Constants::authorKeyword] = HDF5Constants::authorValue;
  fileAttributes[HDF5Constants::dateKeyword] = creationDate();
  fileAttributes[HDF5Constants::MeridanReleaseKeyword] = HDF5Constants::MeridanReleaseValue();
  fileAttributes[HDF5Constants::MeridanVersionKeyword] = HDF5Constants::MeridanVersionValue();
  fileAttributes[HDF5Constants::MeridanHDF5VersionKeyword] = HDF5Constants::MeridanHDF5VersionValue;
}

// An exception leaving a destructor would end the program, so a failed close is only logged.
// Callers that need to know of the failure call closeHDF5File themselves beforehand.
HDF5FileCreator::~HDF5FileCreator() {
  try {
    closeHDF5File();
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << e.what();
  }
}

// Composed anew from the public fields on each call, so a changed file number or sub-directory
// counter takes effect at the next openHDF5File.
std::string HDF5FileCreator::getAbsoluteFilePath() const {
  return directoryPath + "/" + makeSubDirectoryName(subDirectoryBase, subDirectoryCounter) + "/" +
         makeFileName(fileBase, fileNumber, "h5");
}

void HDF5FileCreator::openHDF5File() {
  std::string const path = getAbsoluteFilePath();
  if (file && file->isAt(path)) return;
  closeHDF5File();
  file = std::make_unique<h5::File>(h5::File::openOrCreate(path));
}

void HDF5FileCreator::flushHDF5File() {
  if (file) file->flush();
}

void HDF5FileCreator::closeHDF5File() {
  if (!file) return;
  // The caches must be emptied while the file is still open, because the append targets hold
  // dataset handles inside it.
  forgetOpenFile();
  // Taking the file out of the member first leaves the object without an open file even when close
  // throws, so neither a later open nor the destructor tries to close it again.
  std::unique_ptr<h5::File> closing = std::move(file);
  closing->close();
}

void HDF5FileCreator::forgetOpenFile() {
  // Datasets go before their file: a file closes only once nothing in it is open.
  appendTargets_.clear();
  // These sets hold bare paths and names with no mention of the file; kept for the next one, they
  // would make its missing objects and attributes look present.
  knownObjects_.clear();
  attributedGroups_.clear();
  knownRootAttributes_.clear();
}

// Cuts the path at each slash: "/a/b" stores "/a" and then "/a/b". The root and prefixes ending in
// a slash are left out. Call it only once the object has been created, since exists trusts these
// entries without asking the file.
void HDF5FileCreator::remember(std::string const& path) const {
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    std::string prefix = path.substr(0, end);
    if (prefix.size() > 1 && prefix.back() != '/') knownObjects_.insert(std::move(prefix));
  }
}

// Turns a missing file into an Exception that names the path being written, instead of a null
// dereference.
h5::File& HDF5FileCreator::openFile(std::string const& what) {
  if (!file) {
    BOOST_THROW_EXCEPTION(Exception("HDF5: no file is open to write '" + what + "'"));
  }
  return *file;
}

// A miss is not cached, so an object created later is still found. Empty components are skipped,
// which makes "/a//b" look up "/a" and "/a/b", and makes "/" true whenever a file is open.
bool HDF5FileCreator::exists(std::string const& path) const {
  if (!file) return false;
  if (knownObjects_.contains(path)) return true;
  // Level by level from the root, asking the file only below what is known.
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last component has no slash after it; clamping npos to the path's length lets it pass
    // through the same code, and the start then moves past the end and stops the loop.
    std::size_t const end = std::min(path.find('/', start), path.size());
    if (end > start) {
      prefix.append("/").append(path, start, end - start);
      if (!knownObjects_.contains(prefix)) {
        // HDF5 reports an error, not a plain no, when a group in the middle of a path is missing,
        // so each parent is confirmed before its child is asked for.
        if (!h5::lastComponentExists(file->id(), prefix)) return false;
        knownObjects_.insert(prefix);
      }
    }
    start = end + 1;
  }
  return true;
}

void HDF5FileCreator::writeFileAttributes() {
  h5::File& f = openFile("/");
  // When every name is already known, the root group need not be opened at all, which is the usual
  // case for repeated saves into one file.
  bool known = true;
  for (auto const& [name, value] : fileAttributes) known = known && knownRootAttributes_.contains(name);
  if (known) return;
  h5::Handle const root = h5::openGroup(f.id(), "/");
  for (auto const& [name, value] : fileAttributes) {
    if (knownRootAttributes_.contains(name)) continue;
    // An attribute already in the file keeps its value, so reopening a file does not replace its
    // date. As names alone are remembered, changing a value in the map after it was written has no
    // effect on that file.
    if (!h5::hasAttribute(root.id(), name)) {
      h5::writeAttribute(root.id(), name, value);
    }
    knownRootAttributes_.insert(name);
  }
}

void HDF5FileCreator::writeNodeAttributes(std::string const& groupPath, std::string const& typeName,
                                          double timeBase) {
  h5::File& f = openFile(groupPath);
  if (attributedGroups_.contains(groupPath)) return;
  // The group has to exist by now; writeDataToFile is the method that creates groups.
  h5::Handle const group = h5::openGroup(f.id(), groupPath);
  // Returns without recording the group, so a later call that does have a type name can still
  // write the attributes.
  if (typeName.empty()) return;
  if (!h5::hasAttribute(group.id(), "nodetype")) {
    h5::writeAttribute(group.id(), "nodetype", typeName);
    h5::writeAttribute(group.id(), "timebase", timeBase);
  }
  attributedGroups_.insert(groupPath);
}

void HDF5FileCreator::writeChunkHeader(std::shared_ptr<ChunkHeader> const& header,
                                       ContinuousTime const& continuousTime, std::string const& groupPath) {
  std::string const path = groupPath + "/chunkheader";
  h5::File& f = openFile(path);
  if (exists(path)) return;
  // A null header is stored as a default-constructed one, so the group gets a record either way.
  ChunkHeader const zero;
  unsigned char record[detail::kChunkHeaderRecordSize];
  detail::fillChunkHeaderRecord(record, header ? *header : zero, continuousTime);
  h5::Handle const type = detail::createChunkHeaderCompund();
  h5::Handle const dataset = h5::createDataset(f.id(), path, type.id(), {1});
  remember(path);
  h5::writeAll(dataset.id(), path, type.id(), record);
}

void HDF5FileCreator::writeSweeperHeader(CoreSweeperWave::Header const& header, std::string const& groupPath) {
  std::string const path = groupPath + "/sweeperheader";
  h5::File& f = openFile(path);
  if (exists(path)) return;
  static_assert(sizeof(CoreSweeperWave::Header) == 16);
  // The record starts zeroed and is filled field by field, so bytes 12 to 15, which no field sets,
  // are written as zeros rather than as whatever padding the struct holds.
  unsigned char record[16] = {};
  std::memcpy(record, &header.sampleCount, sizeof header.sampleCount);
  record[8] = header.flags;
  record[9] = header.sampleFormat;
  record[10] = header.sweepMode;
  record[11] = header.bandwidthMode;
  h5::Handle const type = detail::createSweeperHeaderCompund();
  h5::Handle const dataset = h5::createDataset(f.id(), path, type.id(), {1});
  remember(path);
  h5::writeAll(dataset.id(), path, type.id(), record);
}

// The streaming flag chooses the path for each entry, and the row count matters only outside
// streaming. An exception stops the loop, leaving the entries before it written and those after it
// not.
template <class V>
void HDF5FileCreator::writeDataToFile(std::string const& groupPath, HDF5DataMap<V> const& data,
                                      std::uint64_t rows) {
  h5::File& f = openFile(groupPath);
  if (!exists(groupPath)) {
    h5::createGroup(f.id(), groupPath);
    remember(groupPath);
  }
  for (auto const& [name, values] : data) {
    std::string const datasetPath = groupPath + "/" + name;
    if (!streamingMode) {
      writeNoneStreamingData<V>(datasetPath, values, rows);
    } else if (exists(datasetPath)) {
      appendDataToExistingDataSet<V>(datasetPath, values);
    } else {
      wirteDataToNewDataSet<V>(datasetPath, values);
    }
  }
}

template <class V>
void HDF5FileCreator::writeNoneStreamingData(std::string const& datasetPath, std::vector<V> const& values,
                                             std::uint64_t rows) {
  h5::File& f = openFile(datasetPath);
  h5::Handle const type = h5::elementType<V>();
  std::uint64_t const n = values.size();
  // Only a count that fills every row makes a grid; any other count is kept
  // whole as one row, so that no value is dropped.
  if (rows > 1 && n > 0 && n % rows == 0) {
    h5::Handle const dataset = h5::createDataset(f.id(), datasetPath, type.id(), {rows, n / rows});
    remember(datasetPath);
    h5::write(dataset.id(), datasetPath, values, 0, true);
    return;
  }
  if (!exists(datasetPath)) {
    h5::Handle const dataset = h5::createDataset(f.id(), datasetPath, type.id(), {n});
    remember(datasetPath);
    h5::write(dataset.id(), datasetPath, values, 0, true);
  } else {
    if (h5::objectType(f.id(), datasetPath) != H5O_TYPE_DATASET) {
      BOOST_THROW_EXCEPTION(Exception("HDF5: cannot write dataset '" + datasetPath + "': another object is there"));
    }
    h5::Handle const dataset = h5::openDataset(f.id(), datasetPath);
    std::vector<hsize_t> const dims = h5::extent(dataset.id(), datasetPath);
    // Equal element counts are not enough: 12 values do not overwrite a 3 x 4 dataset. The message
    // spells out the extent found, or "scalar" when there are no dimensions.
    if (dims.size() != 1 || dims[0] != n) {
      std::string shape;
      for (hsize_t d : dims) shape += (shape.empty() ? "" : " x ") + std::to_string(d);
      BOOST_THROW_EXCEPTION(Exception("HDF5: cannot overwrite dataset '" + datasetPath + "' of extent " +
                                      (shape.empty() ? "scalar" : shape) + " with " + std::to_string(n) +
                                      " values"));
    }
    h5::write(dataset.id(), datasetPath, values, 0, true);
  }
  f.flush();
}

template <class V>
void HDF5FileCreator::wirteDataToNewDataSet(std::string const& datasetPath, std::vector<V> const& values) {
  h5::File& f = openFile(datasetPath);
  h5::Handle const type = h5::elementType<V>();
  hsize_t const n = values.size();
  // A first write of 5 values gives chunks of 100, one of 5000 gives 5000, and one of 1000000
  // gives 100000. HDF5 fixes the chunk length at creation, so the first write decides it for all
  // later appends. The unlimited maximum extent is what allows the dataset to be extended, and it
  // requires a chunked layout.
  hsize_t const chunk = std::max<hsize_t>(std::min<hsize_t>(n, kMaxChunk), kMinChunk);
  h5::Handle const dataset = h5::createDataset(f.id(), datasetPath, type.id(), {n}, {H5S_UNLIMITED}, {chunk});
  remember(datasetPath);
  h5::write(dataset.id(), datasetPath, values, 0, true);
}

template <class V>
void HDF5FileCreator::appendDataToExistingDataSet(std::string const& datasetPath, std::vector<V> const& values) {
  h5::File& f = openFile(datasetPath);
  auto target = appendTargets_.find(datasetPath);
  // The first append to a dataset opens it and reads its size; later ones use the cached entry.
  // This comes before the test for empty input, so even an empty append checks the rank and caches
  // the handle.
  if (target == appendTargets_.end()) {
    h5::Handle dataset = h5::openDatasetWritingThrough(f.id(), datasetPath);
    std::vector<hsize_t> const dims = h5::extent(dataset.id(), datasetPath);
    if (dims.size() != 1) {
      BOOST_THROW_EXCEPTION(Exception("HDF5: cannot append to dataset '" + datasetPath + "' of rank " +
                                      std::to_string(dims.size())));
    }
    hsize_t rawChunk = 0;
    // Strings and complex values keep a raw chunk length of 0 and therefore take the general write
    // at the end.
    if constexpr (std::is_arithmetic_v<V>) {
      rawChunk = h5::rawChunkLength(dataset.id(), datasetPath, h5::NativeType<V>::id());
    }
    // Clearing has to come before the insertion, or the new entry would be lost with the old ones.
    // Datasets let go here are simply reopened at their next append.
    if (appendTargets_.size() >= kMaxAppendTargets) appendTargets_.clear();
    target = appendTargets_.emplace(datasetPath, AppendTarget{std::move(dataset), dims[0], rawChunk}).first;
  }
  if (values.empty()) return;
  AppendTarget& appended = target->second;
  hid_t const dataset = appended.dataset.id();
  hsize_t const old = appended.size;
  hsize_t const grown = old + values.size();
  h5::check(H5Dset_extent(dataset, &grown), "extend dataset", datasetPath);
  // Updated as soon as the extent has changed and before any data is written, so the cached size
  // still matches the dataset if a write below throws.
  appended.size = grown;
  if constexpr (std::is_arithmetic_v<V>) {
    if (appended.rawChunk > 0) {
      // The whole chunks of the appended range go to the file straight from
      // the values; the library would first fill a chunk buffer and copy them
      // into it. The part before the first chunk boundary and the last,
      // partial chunk are written as a selection.
      hsize_t const chunk = appended.rawChunk;
      hid_t const type = h5::NativeType<V>::id();
      V const* data = values.data();
      hsize_t position = old;
      hsize_t left = values.size();
      // With chunks of 100, a size of 250 and 320 new values, the head is 50 values at 250, then
      // whole chunks go to 300 and 400, and the remaining 70 go to 500. The outer remainder makes
      // the head 0 when the old size already lies on a boundary. After the head, either nothing is
      // left or the position is a multiple of the chunk length, as the loop needs.
      hsize_t const head = std::min(left, (chunk - position % chunk) % chunk);
      if (head > 0) h5::writeRange(dataset, datasetPath, type, data, position, head);
      position += head;
      data += head;
      left -= head;
      for (; left >= chunk; position += chunk, data += chunk, left -= chunk) {
        h5::writeRawChunk(dataset, datasetPath, position, data, chunk * sizeof(V));
      }
      if (left > 0) h5::writeRange(dataset, datasetPath, type, data, position, left);
      return;
    }
  }
  h5::write(dataset, datasetPath, values, old, false);
}

template <class V>
HDF5DataMap<V>* HDF5FileCreator::spareColumns() {
  // The tuple has no map for strings, so std::get must not be compiled for them; their null result
  // tells recycle to keep nothing.
  if constexpr (std::is_same_v<V, std::string>) {
    return nullptr;
  } else {
    return &std::get<HDF5DataMap<V>>(spareColumns_);
  }
}

// Vectors are kept with their old contents, so whoever reuses one has to overwrite or clear them.
// Columns that are not taken stay in the caller's map.
template <class V>
void HDF5FileCreator::recycle(HDF5DataMap<V>&& written) {
  HDF5DataMap<V>* const spare = spareColumns<V>();
  if (spare == nullptr) return;
  // The budget is shared by all element types and counts capacity rather than size, since capacity
  // is the memory really held.
  std::size_t held = 0;
  std::apply(
      [&held](auto const&... maps) {
        auto bytes = [](auto const& map) {
          std::size_t sum = 0;
          for (auto const& [name, values] : map) sum += values.capacity() * sizeof(values[0]);
          return sum;
        };
        held = (bytes(maps) + ...);
      },
      spareColumns_);
  for (auto it = written.begin(); it != written.end();) {
    // The successor is taken first because extracting moves the node into another map, where the
    // iterator no longer leads through this one.
    auto const next = std::next(it);
    std::size_t const bytes = it->second.capacity() * sizeof(V);
    // With the 8 MiB limit, two float columns of capacity 1000000 fit, at 4000000 bytes each, and
    // a third does not. A smaller column later in the map may still fit, so the loop goes on. The
    // name test avoids an insertion that would be refused and would destroy the extracted vector.
    if (held + bytes <= kSpareBytes && !spare->contains(it->first)) {
      spare->insert(written.extract(it));
      held += bytes;
    }
    it = next;
  }
}

// The template bodies are visible only in this source file, so each element type used elsewhere
// must be instantiated here. A new type also needs its map in the spareColumns_ tuple, or
// spareColumns will not compile for it.
#define TOLVA_HDF5_WRITERS(V)                                                                                   \
  template void HDF5FileCreator::writeDataToFile<V>(std::string const&, HDF5DataMap<V> const&, std::uint64_t); \
  template void HDF5FileCreator::writeNoneStreamingData<V>(std::string const&, std::vector<V> const&,         \
                                                           std::uint64_t);                                     \
  template void HDF5FileCreator::wirteDataToNewDataSet<V>(std::string const&, std::vector<V> const&);         \
  template void HDF5FileCreator::appendDataToExistingDataSet<V>(std::string const&, std::vector<V> const&);     \
  template HDF5DataMap<V>* HDF5FileCreator::spareColumns<V>();                                                  \
  template void HDF5FileCreator::recycle<V>(HDF5DataMap<V> &&);

TOLVA_HDF5_WRITERS(float)
TOLVA_HDF5_WRITERS(double)
TOLVA_HDF5_WRITERS(unsigned char)
TOLVA_HDF5_WRITERS(short)
TOLVA_HDF5_WRITERS(unsigned short)
TOLVA_HDF5_WRITERS(int)
TOLVA_HDF5_WRITERS(unsigned int)
TOLVA_HDF5_WRITERS(unsigned long)
TOLVA_HDF5_WRITERS(long)
TOLVA_HDF5_WRITERS(std::string)
TOLVA_HDF5_WRITERS(std::complex<float>)
TOLVA_HDF5_WRITERS(std::complex<double>)
#undef TOLVA_HDF5_WRITERS

}  // namespace tolva
