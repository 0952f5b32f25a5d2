#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/device_type.h"
#include "files/hdf5/hdf5_file_creator.h"
#include "nodes/core_node_tree.h"
#include "nodes/file_format_properties.h"

namespace tolva {

// The HDF5 export of node trees. A save writes the tree chunk group by chunk
// group below the numbered save sub-directory: chunks of chunked nodes are
// grouped by their creation timestamps, a streamed node gives one chunk per
// group. With `SingleFile` every chunk group is a numbered top-level group of
// one file (a new file only past 1000000000 bytes); with `FilePerGroup` every
// chunk group gets a file of its own with the top-level group "000".
//
// Every save ends with its file written out whole. The file stays open for
// the next save of this interface (with what is known of its groups), until a
// save goes to another file, a save fails (the file is closed on every way
// out of a failed save) or the interface is destroyed. Used by one thread at a
// time; two interfaces may save into two files at once.
class HDF5Interface {
 public:
  HDF5Interface(std::string directory, std::string name, std::uint64_t directoryCounter, std::string moduleName,
                DeviceType deviceType, std::uint64_t groupOffset, bool autosave,
                FileFormatProperties::FileStructure fileStructure);

  // Writes the tree and returns the number of chunk groups written (0 when
  // nothing was). Nodes that are chunked but hold no chunk are passed over.
  std::uint64_t save(CoreNodeTree const& tree);
  // The bytes of all files below the save sub-directory; 0, with a warning,
  // when they cannot be counted.
  std::uint64_t getBytesSaved() const;

  std::string directory;
  std::string name;
  std::uint64_t directoryCounter;
  std::shared_ptr<HDF5FileCreator> fileCreator;
  bool autosave;
  FileFormatProperties::FileStructure fileStructure;
  std::string moduleName;
  DeviceType deviceType;
  std::uint64_t groupOffset;
  std::uint64_t maxFileSize = 1000000000;
};

}  // namespace tolva
