#pragma once

#include <cstdint>
#include <string>

namespace tolva {

// The file settings of one save: filled by the module that saves, carried
// unchanged through the background saver to the dispatcher that picks the
// writer. The node containers copy it with a streaming transition and never
// read it.
struct FileFormatProperties {
  // How the HDF5 export spreads the chunk groups of a save over files.
  enum FileStructure : std::int32_t { SingleFile = 0, FilePerGroup = 1 };

  // 0 MAT, 1 CSV, 2 ZView, 3 SXM, 4 HDF5; other values are refused when saved.
  std::uint32_t format = 0;
  std::string csvSeparator = ";";
  std::string csvLocale = "C";
  // The base directory of the save.
  std::string directory;
  // 0 complete, 1 selected chunks, 2 continuous (new chunks only), 3 autosave start.
  std::uint32_t saveMode = 0;
  FileStructure fileStructure = SingleFile;
};

}  // namespace tolva
