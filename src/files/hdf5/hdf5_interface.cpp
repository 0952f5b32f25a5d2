#include "files/hdf5/hdf5_interface.h"

#include <algorithm>
#include <map>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/scope_exit.h"
#include "files/common/naming.h"
#include "files/hdf5/hdf5_core_node_visitor.h"

namespace tolva {

namespace fs = boost::filesystem;

HDF5Interface::HDF5Interface(std::string directory_, std::string name_, std::uint64_t directoryCounter_,
                             std::string moduleName_, DeviceType deviceType_, std::uint64_t groupOffset_,
                             bool autosave_, FileFormatProperties::FileStructure fileStructure_)
    : directory(std::move(directory_)),
      name(std::move(name_)),
      directoryCounter(directoryCounter_),
      fileCreator(std::make_shared<HDF5FileCreator>(
          directory, name, directoryCounter, name,
          fileStructure_ == FileFormatProperties::SingleFile ? 0 : groupOffset_, moduleName_, deviceType_)),
      autosave(autosave_),
      fileStructure(fileStructure_),
      moduleName(std::move(moduleName_)),
      deviceType(std::move(deviceType_)),
      groupOffset(groupOffset_) {}

namespace {

// A file-system failure as the library's own exception, naming the path.
template <class F>
auto onFileSystem(std::string const& what, std::string const& path, F&& f) {
  try {
    return f();
  } catch (fs::filesystem_error const& e) {
    BOOST_THROW_EXCEPTION(Exception("Cannot " + what + " '" + path + "': " + e.code().message()));
  }
}

// The chunk group of every chunk of the chunked nodes. Chunks are ranked by
// their creation timestamps, those of one node that share a timestamp by their
// order in the node: a chunk group holds one chunk of a node, so each such
// chunk needs a group of its own. A timestamp of 0 (a node that is not
// chunked, or a chunk created without one) ranks after all others. Nodes
// without chunks get no entry.
std::map<std::string, std::vector<std::uint64_t>> chunkGroupNumbers(
    std::map<std::string, std::vector<std::uint64_t>> const& timestamps) {
  // A chunk's rank key: its timestamp, and how many chunks before it in its node have that timestamp.
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  std::map<std::string, std::vector<Key>> keys;
  std::vector<Key> distinct;
  for (auto const& [path, list] : timestamps) {
    if (list.empty()) continue;
    std::map<std::uint64_t, std::uint64_t> earlier;
    auto& nodeKeys = keys[path];
    for (std::uint64_t t : list) {
      Key const key{t, earlier[t]++};
      nodeKeys.push_back(key);
      if (t != 0) distinct.push_back(key);
    }
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::map<std::string, std::vector<std::uint64_t>> numbers;
  for (auto const& [path, nodeKeys] : keys) {
    auto& nodeNumbers = numbers[path];
    for (Key const& key : nodeKeys) {
      auto const rank = std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin();
      nodeNumbers.push_back(key.first == 0 ? distinct.size() + key.second : static_cast<std::uint64_t>(rank));
    }
  }
  return numbers;
}

}  // namespace

std::uint64_t HDF5Interface::save(CoreNodeTree const& tree) {
  // The file is closed on every way out of a failed save, so that no later
  // save writes through a handle left open here.
  bool saved = false;
  ScopeExit closeOnFailure([creator = fileCreator, &saved] {
    if (!saved && creator->hasOpenFile()) creator->closeHDF5File();
  });
  std::string const subDirectory = directory + "/" + makeSubDirectoryName(name, directoryCounter);
  onFileSystem("create the save directory", subDirectory, [&] {
    boost::system::error_code ec;
    if (!fs::exists(subDirectory, ec)) fs::create_directories(subDirectory);
    return 0;
  });

  // Which chunk of which node goes to which chunk group (chunkGroupNumbers).
  std::map<std::string, std::vector<std::uint64_t>> timestamps;
  for (auto const& [path, node] : tree) {
    if (!node) continue;
    HDF5CoreNodeVisitor collector(path, nullptr);
    collector.collectTimestamps = true;
    collector.getNodeTypeAndCallWriteChunks(*node);
    if (collector.visited) timestamps[path] = std::move(collector.chunkTimestamps[path]);
  }
  std::map<std::string, std::vector<std::uint64_t>> const groupNumbers = chunkGroupNumbers(timestamps);
  if (groupNumbers.empty()) {
    saved = true;
    return 0;
  }
  std::uint64_t last = 0;
  for (auto const& [path, numbers] : groupNumbers) last = std::max(last, *std::ranges::max_element(numbers));

  for (std::uint64_t i = 0; i <= last; ++i) {
    fileCreator->subDirectoryCounter = directoryCounter;
    std::string const path = fileCreator->getAbsoluteFilePath();
    boost::system::error_code ec;
    bool const present = fs::exists(path, ec);
    if (present && fileStructure == FileFormatProperties::FilePerGroup) ++fileCreator->fileNumber;
    fileCreator->numberedGroups = fileStructure == FileFormatProperties::SingleFile;
    if (present && onFileSystem("read the size of", path, [&] { return fs::file_size(path); }) > maxFileSize) {
      ++fileCreator->fileNumber;
    }

    fileCreator->openHDF5File();
    fileCreator->writeFileAttributes();
    for (auto const& [nodePath, node] : tree) {
      auto const numbers = groupNumbers.find(nodePath);
      if (!node || numbers == groupNumbers.end()) continue;
      HDF5CoreNodeVisitor writer(nodePath, fileCreator);
      writer.chunkGroupNumbers[nodePath] = numbers->second;
      writer.chunkGroup = i;
      writer.groupIndex = groupOffset + i;
      writer.lastChunkGroup = last;
      writer.getNodeTypeAndCallWriteChunks(*node);
    }
    // A failure to write the file out is the save's failure. The file stays
    // open for the next save, complete on disk.
    fileCreator->flushHDF5File();
    if (autosave && fileStructure == FileFormatProperties::FilePerGroup) ++fileCreator->fileNumber;
  }
  saved = true;
  return last + 1;
}

std::uint64_t HDF5Interface::getBytesSaved() const {
  std::uint64_t total = 0;
  try {
    std::string const subDirectory = directory + "/" + makeSubDirectoryName(name, directoryCounter);
    for (fs::recursive_directory_iterator it(subDirectory), end; it != end; ++it) {
      if (!fs::is_directory(it->status())) total += fs::file_size(it->path());
    }
  } catch (std::exception const&) {
    TOLVA_LOG(warning) << "Getting streaming folder size failed.";
    return 0;
  }
  return total;
}

}  // namespace tolva
