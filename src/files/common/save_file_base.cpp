#include "files/common/save_file_base.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "files/common/naming.h"

namespace tolva {

SaveFileBase::SaveFileBase(std::string const& nodePath, std::string const& directory, std::string const& baseName,
                           std::string const& extension)
    : directory(directory), baseName(baseName), subDirectoryName(makeSubDirectoryName(baseName, 0)),
      extension(extension), nodePath(nodePath) {}

SaveFileBase::~SaveFileBase() {
  try {
    close();
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << e.what();
  }
}

std::string SaveFileBase::assembleSubDirectoryName() const { return makeSubDirectoryName(baseName, directoryCounter); }

void SaveFileBase::createSubDirectory() {
  if (subDirectoryCreated) {
    return;
  }
  boost::filesystem::create_directories(boost::filesystem::path(directory + "/" + subDirectoryName));
  subDirectoryCreated = true;
}

void SaveFileBase::open(bool binary) {
  createSubDirectory();
  if (stream.is_open()) {
    return;
  }
  std::string const path = fullFileName("");
  std::ios::openmode mode = std::ios::out | (truncateOnOpen ? std::ios::trunc : std::ios::app);
  if (binary) {
    mode |= std::ios::binary;
  }
  stream.clear();
  stream.open(path, mode);
  if (!stream.is_open()) {
    stream.clear();
    BOOST_THROW_EXCEPTION(Exception("Could not open file '" + path + "' for writing."));
  }
  openPath_ = path;
}

void SaveFileBase::failStream(std::ofstream& out, std::string const& path, char const* what) {
  out.close();
  out.clear();
  BOOST_THROW_EXCEPTION(Exception(std::string(what) + " file '" + path + "'."));
}

void SaveFileBase::updateBytesWritten() {
  if (!stream.is_open()) {
    return;
  }
  auto const position = stream ? stream.tellp() : std::streampos(-1);
  if (!stream || position < 0) {
    failStream(stream, openPath_, "Failed to write to");
  }
  currentFileBytes = static_cast<std::uint64_t>(position);
}

void SaveFileBase::close() {
  if (!stream.is_open()) {
    return;
  }
  writePending();
  if (stream) {
    currentFileBytes = static_cast<std::uint64_t>(stream.tellp());
    stream.flush();
  }
  if (!stream) {
    failStream(stream, openPath_, "Failed to write to");
  }
  stream.close();
  if (!stream) {
    stream.clear();
    BOOST_THROW_EXCEPTION(Exception("Failed to close file '" + openPath_ + "'."));
  }
}

void SaveFileBase::incrementStream() {
  close();
  ++fileCounter;
  closedFilesBytes += currentFileBytes;
  currentFileBytes = 0;
  rowCount = 0;
  headerWritten = false;
}

void SaveFileBase::setDirectoryCounter(std::uint64_t counter) {
  if (counter == directoryCounter) {
    return;
  }
  subDirectoryCreated = false;
  close();
  fileCounter = 0;
  rowCount = 0;
  closedFilesBytes = 0;
  currentFileBytes = 0;
  headerWritten = false;
  directoryCounter = counter;
  subDirectoryName = assembleSubDirectoryName();
}

std::string SaveFileBase::fileName(std::string const& suffix) const {
  return makeFileName(devicePathToFsName(nodePath) + suffix, fileCounter, extension);
}

std::string SaveFileBase::fullFileName(std::string const& suffix) const {
  return (boost::filesystem::path(directory) / subDirectoryName / fileName(suffix)).string();
}

}  // namespace tolva
