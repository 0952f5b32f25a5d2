#pragma once

#include <cstdint>
#include <string>

namespace tolva {

// The save settings of a module, carried along with each streaming transition.
// The node containers copy it and never read it; the module framework gives the
// fields their meaning.
struct FileFormatProperties {
  // How the HDF5 export spreads the chunk groups of a save over files.
  enum FileStructure : std::int32_t { SingleFile = 0, FilePerGroup = 1 };

  std::int64_t fileFormat = 0;
  std::string csvSeparator = ";";
  std::string csvLocale = "C";
  std::int64_t saveMode = 0;
  std::int64_t hdf5FileStructure = 0;
};

}  // namespace tolva
