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

  // Which chunk of which node goes to which chunk group: chunks are ranked by
  // their creation timestamps; a streamed node records 0, which ranks after
  // them all.
  std::map<std::string, std::vector<std::uint64_t>> timestamps;
  for (auto const& [path, node] : tree) {
    if (!node) continue;
    HDF5CoreNodeVisitor collector(path, nullptr);
    collector.collectTimestamps = true;
    collector.getNodeTypeAndCallWriteChunks(*node);
    if (collector.visited) timestamps[path] = std::move(collector.chunkTimestamps[path]);
  }
  std::vector<std::uint64_t> distinct;
  for (auto const& [path, list] : timestamps) {
    for (std::uint64_t t : list) {
      if (t != 0) distinct.push_back(t);
    }
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::map<std::string, std::vector<std::uint64_t>> groupNumbers;
  bool any = false;
  std::uint64_t last = 0;
  for (auto const& [path, list] : timestamps) {
    // A chunked node without chunks has nothing to write.
    if (list.empty()) continue;
    auto& numbers = groupNumbers[path];
    for (std::uint64_t t : list) {
      auto const found = std::lower_bound(distinct.begin(), distinct.end(), t);
      std::uint64_t const number = (t != 0 && found != distinct.end() && *found == t)
                                       ? static_cast<std::uint64_t>(found - distinct.begin())
                                       : distinct.size();
      numbers.push_back(number);
      last = any ? std::max(last, number) : number;
      any = true;
    }
  }
  if (!any) {
    saved = true;
    return 0;
  }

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
