#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tolva {

// The common ground of the per-node file writers of a save: where the node's
// files go (the save directory, a numbered sub-directory named after the save,
// numbered files named after the node path), the output stream, and the counts
// of rows and bytes written.
//
// Writers keep their file open only while they write a node. The sub-directory
// is created once per directory counter. A file that cannot be opened, written,
// flushed or closed throws an Exception naming the file: nothing is lost
// without a word.
//
// The fields are the writers' working state and are public: drivers set
// `directory` and `truncateOnOpen`, writers count rows and read the counters.
class SaveFileBase {
 public:
  SaveFileBase(std::string const& nodePath, std::string const& directory, std::string const& baseName,
               std::string const& extension);
  SaveFileBase(SaveFileBase const&) = delete;
  SaveFileBase& operator=(SaveFileBase const&) = delete;
  // Closes the file; a failure at this point can only be logged.
  virtual ~SaveFileBase();

  // What a writer does when its owner starts counting chunks afresh.
  virtual void resetChunks() {}

  std::string assembleSubDirectoryName() const;
  // Creates directory/subDirectoryName with its parents, once per directory
  // counter; a file-system error propagates.
  void createSubDirectory();
  // Creates the sub-directory and, unless a file is open, opens
  // fullFileName("") truncating or appending as `truncateOnOpen` says.
  void open(bool binary);
  // Hands over what the writer still holds back (writePending), records the
  // file's size, flushes and closes it. Nothing without an open file.
  void close();
  // Records the size of the open file; throws when a write to it has failed.
  void updateBytesWritten();
  // Closes the file and moves on to the next file number with fresh per-file
  // counts.
  void incrementStream();
  // Moves to another save sub-directory, numbering files from 0 again; nothing
  // when the counter is unchanged.
  void setDirectoryCounter(std::uint64_t counter);
  void setFileCounter(std::uint64_t counter) { fileCounter = counter; }
  std::uint64_t getBytesSaved() const { return closedFilesBytes + currentFileBytes; }
  void resetByteCounter() {
    closedFilesBytes = 0;
    currentFileBytes = 0;
  }
  // The name of the current file: the node path as file-system name, the
  // suffix, the file counter and the extension.
  std::string fileName(std::string const& suffix) const;
  // directory / subDirectoryName / fileName(suffix).
  std::string fullFileName(std::string const& suffix) const;
  bool isOpen() const { return stream.is_open(); }

  std::uint64_t directoryCounter = 0;
  std::uint64_t fileCounter = 0;
  std::string directory;
  std::string baseName;
  std::string subDirectoryName;
  std::uint64_t closedFilesBytes = 0;
  std::uint64_t currentFileBytes = 0;
  bool subDirectoryCreated = false;
  // Per-file mark of the writers, cleared for every new file (the CSV writer
  // records with it that a node's last value went into the file).
  bool headerWritten = false;
  std::string extension;
  bool truncateOnOpen = true;
  std::string nodePath;
  std::ofstream stream;
  // Lines written into the current file; 0 means it still needs its header.
  std::uint64_t rowCount = 0;

 protected:
  // Throws the Exception for a failed operation on an output file. The stream
  // is closed and cleared first, so that the writer can go on with another file.
  [[noreturn]] void failStream(std::ofstream& out, std::string const& path, char const* what);
  // Writes into `stream` what a writer has formatted but not yet written out.
  virtual void writePending() {}
  // The path of the open file.
  std::string const& openPath() const { return openPath_; }

 private:
  std::string openPath_;
};

}  // namespace tolva
