#include "modules/framework/save_interface.h"

#include <charconv>
#include <mutex>
#include <set>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "base/utils/filesystem/qx_folder.h"
#include "base/utils/string_utils.h"
#include "files/common/naming.h"
#include "files/csv/csv_interface.h"
#include "files/hdf5/hdf5_interface.h"
#include "files/mat/mat_interface.h"
#include "files/sxm/sxm_file.h"
#include "files/zview/zview_file.h"

namespace tolva::detail {
namespace {

namespace fs = boost::filesystem;

// Savers of one process that save under the same name into the same session
// directory would otherwise find the same counter and share a directory: the
// scan and the creation of the directory it names happen under this lock.
std::mutex& directoryCounterMutex() {
  static std::mutex mutex;
  return mutex;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `name`, "_" and a digit stand anywhere in `component`.
bool containsCounterPattern(std::string const& component, std::string const& name) {
  std::string const prefix = name + "_";
  for (auto pos = component.find(prefix); pos != std::string::npos; pos = component.find(prefix, pos + 1)) {
    std::size_t const digit = pos + prefix.size();
    if (digit < component.size() && isDigit(component[digit])) return true;
  }
  return false;
}

// The last component of a listed path, with "/" and "\" both separating.
std::string lastComponent(std::string const& path) {
  auto const end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return {};
  auto const separator = path.find_last_of("/\\", end);
  auto const start = separator == std::string::npos ? 0 : separator + 1;
  return path.substr(start, end + 1 - start);
}

// Whether the user edited the name or the colour of the chunk of `header`.
bool chunkNameOrColourEdited(ChunkHeader const& header) {
  return (header.status & (CHUNK_STATUS_COLOR_EDITED | CHUNK_STATUS_NAME_EDITED)) != 0;
}

// The files under `folder`, at any depth.
std::set<fs::path> filesUnder(fs::path const& folder) {
  std::set<fs::path> files;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::is_directory(it->status())) files.insert(it->path());
  }
  return files;
}

// After a failed save into `folder`: removes what the save made, the folder itself when it made that, else the
// files that were not there before (a file it appended to holds earlier saves and stays). Never throws.
void removeWhatTheSaveMade(fs::path const& folder, bool existed, std::set<fs::path> const& before) noexcept {
  try {
    boost::system::error_code ec;
    if (!existed) {
      fs::remove_all(folder, ec);
    } else {
      for (auto const& file : filesUnder(folder)) {
        if (!before.contains(file)) fs::remove(file, ec);
      }
    }
    if (ec) TOLVA_LOG(warning) << "A file of the failed save in " << folder.string() << " stays: " << ec.message();
  } catch (std::exception const& e) {
    TOLVA_LOG(warning) << "The files of the failed save in " << folder.string() << " stay: " << e.what();
  }
}

}  // namespace

SaveInterface::SaveInterface(std::string sessionDirectoryName_)
    : sessionDirectoryName(std::move(sessionDirectoryName_)) {}

void SaveInterface::save(CoreNodeTree const& data, std::string const& directory, std::string const& name,
                         FileFormatProperties const& properties, std::string const& moduleName,
                         DeviceType const& deviceType) {
  if (directory != lastBaseDirectory) {
    makeDirectories(directory);
    lastBaseDirectory = directory;
  }
  if (data.empty()) return;
  std::string const sessionDirectory = (fs::path(lastBaseDirectory) / sessionDirectoryName).string();
  std::string cleanName = name;
  xmlUnescape(cleanName);
  xmlEscapeCritical(cleanName);
  sanitizeFilename(cleanName);
  if (!properties.saveFormat()) {
    BOOST_THROW_EXCEPTION(QXAPIException(fmt::format("Invalid file format: {}.", properties.format)));
  }
  // A continuous save without an autosave of this dispatcher before it
  // starts one: appending to the files of an earlier run would mix runs.
  bool const continuing = properties.mode() == SaveMode::continuous && autosaveStarted;
  std::uint64_t counter = 0;
  fs::path folder;
  bool existed = false;
  std::set<fs::path> before;
  {
    std::lock_guard lock(directoryCounterMutex());
    if (properties.autosaves()) {
      cleanName += "_autosave";
      if (!continuing) {
        autosaveDirectoryCounter = getDirectoryCounter(cleanName);
        autosaveStarted = true;
      }
      counter = autosaveDirectoryCounter;
    } else {
      counter = getDirectoryCounter(cleanName);
    }
    folder = fs::path(sessionDirectory) / makeSubDirectoryName(cleanName, counter);
    existed = fs::exists(folder);
    if (existed) before = filesUnder(folder);
    fs::create_directories(folder);
  }
  if (!continuing) fileCounter = 0;
  try {
    write(data, sessionDirectory, cleanName, counter, properties, moduleName, deviceType);
  } catch (...) {
    // A failed save leaves no cut files behind.
    removeWhatTheSaveMade(folder, existed, before);
    throw;
  }
}

void SaveInterface::write(CoreNodeTree const& data, std::string const& sessionDirectory,
                          std::string const& cleanName, std::uint64_t counter,
                          FileFormatProperties const& properties, std::string const& moduleName,
                          DeviceType const& deviceType) {
  bool const autosave = properties.autosaves();
  auto const format = properties.saveFormat();
  TOLVA_ASSERT(format.has_value(), "save() refuses a format number no writer has");
  switch (*format) {
    case SaveFormat::mat:
      if (autosave) {
        // One file per chunk, so that a continuous save adds files instead of
        // rewriting one that grows.
        for (auto const& part : splitByChunk(data)) {
          MATInterfaceWrapper mat(sessionDirectory, cleanName, counter, fileCounter);
          fileCounter += mat.save(part);
        }
      } else {
        MATInterfaceWrapper mat(sessionDirectory, cleanName, counter, fileCounter);
        fileCounter += mat.save(data);
      }
      break;
    case SaveFormat::csv: {
      CSVInterface csv(sessionDirectory, cleanName, counter, fileCounter, properties.csvSeparator, false);
      fileCounter += csv.save(data, properties.csvLocale);
      // Closed here, so that a file that cannot be written to its end fails the save.
      csv.closeFiles();
      csv.closeStructureXML();
      break;
    }
    case SaveFormat::zview: {
      ZViewInterface zview(sessionDirectory, cleanName, counter, !autosave);
      fileCounter += zview.save(data);
      break;
    }
    case SaveFormat::sxm: {
      SxmInterface sxm(sessionDirectory, cleanName, counter, fileCounter);
      fileCounter += sxm.save(data);
      break;
    }
    case SaveFormat::hdf5: {
      HDF5Interface hdf5(sessionDirectory, cleanName, counter, moduleName, deviceType, fileCounter, autosave,
                         properties.fileStructure);
      fileCounter += hdf5.save(data);
      break;
    }
  }
}

std::uint64_t SaveInterface::getDirectoryCounter(std::string const& name) const {
  fs::path const dir = fs::path(lastBaseDirectory) / sessionDirectoryName;
  if (!fs::exists(dir)) return 0;
  bool found = false;
  std::uint64_t largest = 0;
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    if (!fs::is_directory(it->status())) continue;
    std::string const component = lastComponent(it->path().string());
    if (!containsCounterPattern(component, name)) continue;
    std::size_t digits = component.size();
    while (digits > 0 && isDigit(component[digits - 1])) --digits;
    // Entries such as x_000_old or with a counter beyond 64 bits are not ours
    // to number after.
    if (digits == component.size()) continue;
    std::uint64_t value = 0;
    auto const [last, error] = std::from_chars(component.data() + digits, component.data() + component.size(), value);
    if (error != std::errc() || last != component.data() + component.size()) continue;
    if (!found || value > largest) largest = value;
    found = true;
  }
  return found ? largest + 1 : 0;
}

std::vector<CoreNodeTree> splitByChunk(CoreNodeTree const& data) {
  std::vector<CoreNodeTree> parts;
  for (auto const& [path, node] : data) {
    if (!node) continue;
    // The chunks may be shared with the module that made them: they are handed
    // on whole and never emptied or changed here. Only a renamed or recoloured
    // last chunk, whose name and colour every part takes over, makes the chunks
    // copied first.
    std::shared_ptr<QxNode> source = node;
    if (node->size() > 0 && chunkNameOrColourEdited(*node->getLastChunkHeader())) {
      source = node->copyEmpty();
      node->copyTo(source, node->size());
      node->resize(0);
    }
    for (std::size_t k = 0; source->size() > 0; ++k) {
      if (parts.size() <= k) parts.emplace_back();
      auto part = source->copyEmpty();
      parts[k].insert(path, part);
      if (source == node) {
        node->transfer(part, 1);
        continue;
      }
      part->growBy(1);
      part->setLastChunkHeader(source->getLastChunkHeader());
      std::size_t const before = source->size();
      source->moveFirstChunkData(part);
      // A node that gives up no chunk would be split forever.
      if (source->size() >= before) {
        BOOST_THROW_EXCEPTION(QXAPIException("The chunks of " + path + " cannot be split into files."));
      }
    }
  }
  return parts;
}

}  // namespace tolva::detail
