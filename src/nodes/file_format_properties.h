#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolva {

// The file format of a save, numbered as the "save/fileformat" parameter numbers it.
enum class SaveFormat : std::uint32_t { mat = 0, csv = 1, zview = 2, sxm = 3, hdf5 = 4 };

// How a save takes the chunks of its nodes, numbered as the callers of a save number it.
enum class SaveMode : std::uint32_t {
  complete = 0,        // every chunk
  selectedChunks = 1,  // the chunks selected for saving
  continuous = 2,      // the chunks newer than the last save, appended to the files of the autosave before
  autosaveStart = 3,   // every chunk, starting a new autosave
};

// The file settings of one save: filled by the module that saves, carried
// unchanged through the background saver to the dispatcher that picks the
// writer. The node containers copy it with a streaming transition and never
// read it.
struct FileFormatProperties {
  // How the HDF5 export spreads the chunk groups of a save over files.
  enum FileStructure : std::int32_t { SingleFile = 0, FilePerGroup = 1 };

  // The numbers as a save's caller gives them (`SaveFormat`, `SaveMode`); read through saveFormat() and mode().
  // A format number without a `SaveFormat` is refused when saved.
  std::uint32_t format = 0;
  std::string csvSeparator = ";";
  std::string csvLocale = "C";
  // The base directory of the save.
  std::string directory;
  std::uint32_t saveMode = 0;
  FileStructure fileStructure = SingleFile;

  // The format `format` names; none for a number no writer has.
  std::optional<SaveFormat> saveFormat() const {
    if (format > static_cast<std::uint32_t>(SaveFormat::hdf5)) return std::nullopt;
    return static_cast<SaveFormat>(format);
  }
  // The mode `saveMode` names; a number without a mode saves every chunk, as a complete save does.
  SaveMode mode() const {
    if (saveMode > static_cast<std::uint32_t>(SaveMode::autosaveStart)) return SaveMode::complete;
    return static_cast<SaveMode>(saveMode);
  }
  // Whether the save belongs to an autosave: its files go under "<name>_autosave", one per chunk.
  bool autosaves() const { return mode() == SaveMode::continuous || mode() == SaveMode::autosaveStart; }
};

}  // namespace tolva
