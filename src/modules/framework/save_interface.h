#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_type.h"
#include "nodes/core_node_tree.h"
#include "nodes/file_format_properties.h"

namespace tolva::detail {

// Turns one save request into files: picks the numbered save directory below
// the base directory and the session directory, cleans the save name, keeps
// the file numbering of continuous saves and hands the tree to the writer of
// the requested format. One per background saver, used by its thread only.
//
// Directory layout: <base>/<session>/<name>_<ddd>/ (modes 0 and 1) or
// <base>/<session>/<name>_autosave_<ddd>/ (modes 2 and 3).
class SaveInterface {
 public:
  explicit SaveInterface(std::string sessionDirectoryName);

  // Writes `data`, taking over its chunks where a writer needs them. Every
  // failure (a base directory that cannot be created, the format check, the
  // writers, the standard and file system libraries) reaches the caller, which
  // reports it; files already written stay.
  void save(CoreNodeTree const& data, std::string const& directory, std::string const& name,
            FileFormatProperties const& properties, std::string const& moduleName, DeviceType const& deviceType);

  // One more than the largest counter of the save directories of `name` in
  // the session directory; 0 when there are none.
  std::uint64_t getDirectoryCounter(std::string const& name) const;

  std::uint64_t autosaveDirectoryCounter = 0;
  std::string lastBaseDirectory;
  std::string sessionDirectoryName;
  std::uint64_t fileCounter = 0;
  // Whether a continuous save has a directory of this dispatcher to continue in.
  bool autosaveStarted = false;

 private:
  void write(CoreNodeTree const& data, std::string const& sessionDirectory, std::string const& cleanName,
             std::uint64_t counter, FileFormatProperties const& properties, std::string const& moduleName,
             DeviceType const& deviceType);
};

// Part k holds the k-th chunk of every node that has one; the chunks are moved
// out of `data`.
std::vector<CoreNodeTree> splitByChunk(CoreNodeTree const& data);

}  // namespace tolva::detail
