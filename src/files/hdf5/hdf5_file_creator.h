#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/device_type.h"
#include "files/common/save_file_base.h"
#include "files/hdf5/h5/h5.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {

// One named vector per dataset of a node group, in ascending name order.
template <class V>
using HDF5DataMap = std::map<std::string, std::vector<V>>;

// Owner of the HDF5 file of a save: composes its path below the numbered save
// sub-directory, opens it (never truncating), writes the root attributes, the
// node group attributes, the "chunkheader" records and the datasets of a node
// group. The driver keeps the file open from one save to the next and closes
// it on every way out of a failed one; the destructor closes it.
//
// The typed dataset writers keep growing datasets of streamed nodes
// (`streamingMode`) and write complete, contiguous datasets of chunked nodes.
// Every failure is an Exception naming what failed; what was written before it
// stays in the file. Used by one thread at a time.
class HDF5FileCreator : public SaveFileBase {
 public:
  HDF5FileCreator(std::string directoryPath, std::string subDirectoryBase, std::uint64_t subDirectoryCounter,
                  std::string fileBase, std::uint64_t fileNumber, std::string moduleName, DeviceType deviceType);
  ~HDF5FileCreator() override;

  std::string getAbsoluteFilePath() const;
  // Opens the file of the current path for reading and writing, creating it
  // when missing. The file held open stays open while it is the one at that
  // path; another is closed first.
  void openHDF5File();
  // Closes the open file, if any; a failure to write it out throws.
  void closeHDF5File();
  // Writes out what the library holds of the open file, if any; a failure throws.
  void flushHDF5File();
  bool hasOpenFile() const { return file != nullptr; }
  // True when an object is at the absolute path of the open file.
  bool exists(std::string const& path) const;

  // The root attributes that the file does not have yet.
  void writeFileAttributes();
  // "nodetype" and "timebase" on the group, unless it has "nodetype" or the
  // type name is empty.
  void writeNodeAttributes(std::string const& groupPath, std::string const& typeName, double timeBase);
  // The group's "chunkheader" record, unless there is one.
  void writeChunkHeader(std::shared_ptr<ChunkHeader> const& header, ContinuousTime const& continuousTime,
                        std::string const& groupPath);
  // The group's "sweeperheader" record, unless there is one.
  void writeSweeperHeader(CoreSweeperWave::Header const& header, std::string const& groupPath);

  // Creates the group when missing, then writes every entry of `data` in name
  // order: appended to a growing dataset in streaming mode, else as a complete
  // dataset of `rows` rows.
  template <class V>
  void writeDataToFile(std::string const& groupPath, HDF5DataMap<V> const& data, std::uint64_t rows);
  // A complete dataset: rows × n/rows when rows > 1 divides n, else one row of
  // n, which an existing one-row dataset of n elements takes in place.
  template <class V>
  void writeNoneStreamingData(std::string const& datasetPath, std::vector<V> const& values, std::uint64_t rows);
  // A growing dataset, chunked by its first write clamped to 100 to 100000.
  template <class V>
  void wirteDataToNewDataSet(std::string const& datasetPath, std::vector<V> const& values);
  template <class V>
  void appendDataToExistingDataSet(std::string const& datasetPath, std::vector<V> const& values);

  // Column vectors of maps written before, to fill the maps of later writes
  // (see getDataAsMap), and the giving back of a written map's vectors: kept
  // while they hold at most kSpareBytes of memory in all, one per name and
  // element type of fixed size.
  template <class V>
  HDF5DataMap<V>* spareColumns();
  template <class V>
  void recycle(HDF5DataMap<V>&& written);

  std::string directoryPath;
  std::string subDirectoryBase;
  std::uint64_t subDirectoryCounter;
  std::string fileBase;
  // Grows only.
  std::uint64_t fileNumber;
  std::unique_ptr<h5::File> file;
  bool streamingMode = false;
  std::map<std::string, std::string> fileAttributes;
  bool numberedGroups = false;

 private:
  h5::File& openFile(std::string const& what);
  // Records that the object at `path` and every group above it exist.
  void remember(std::string const& path) const;
  void forgetOpenFile();

  // What is known of the open file, so that each path is looked up there
  // once: objects found or made (every path from the root down), groups that
  // carry their node attributes, root attributes present. Objects are never
  // removed from a file while it is open here, so nothing known goes stale.
  mutable std::unordered_set<std::string> knownObjects_;
  std::unordered_set<std::string> attributedGroups_;
  std::unordered_set<std::string> knownRootAttributes_;
  // The growing datasets of the open file that saves appended to, kept open
  // for the next append (at most kMaxAppendTargets; beyond, all are let go).
  // They keep no chunks in memory: every append goes to the file at once.
  static constexpr std::size_t kMaxAppendTargets = 256;
  struct AppendTarget {
    h5::Handle dataset;
    // The elements it holds: what it had when opened and what was appended.
    hsize_t size = 0;
    // Its chunk length when whole chunks go to the file as they lie in
    // memory (h5::rawChunkLength), else 0.
    hsize_t rawChunk = 0;
  };
  std::unordered_map<std::string, AppendTarget> appendTargets_;

  static constexpr std::size_t kSpareBytes = std::size_t{8} << 20;
  std::tuple<HDF5DataMap<float>, HDF5DataMap<double>, HDF5DataMap<unsigned char>, HDF5DataMap<short>,
             HDF5DataMap<unsigned short>, HDF5DataMap<int>, HDF5DataMap<unsigned int>, HDF5DataMap<unsigned long>,
             HDF5DataMap<long>, HDF5DataMap<std::complex<float>>, HDF5DataMap<std::complex<double>>>
      spareColumns_;
};

}  // namespace tolva
