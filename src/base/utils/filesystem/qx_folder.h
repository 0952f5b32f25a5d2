#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace tolva {

// The per-user folder of one part of the application, such as "WebServer":
// <base>/Quenvar/Meridan/<application folder>[/<sub-folder>].
class QxFolder {
 public:
  enum DirectoryType { DATA = 0, SETTINGS = 1, INSTALLATION = 2 };

  explicit QxFolder(std::string applicationFolder) : applicationFolder_(std::move(applicationFolder)) {}

  // The base directory of the given kind: the user's home directory for data and
  // settings, the folder above the executable's folder for the installation.
  // Throws Exception when the home directory cannot be found.
  std::string qxFolder(DirectoryType type);

  // The instrument's own roots "/data" and "/settings" leave out the maker level.
  boost::filesystem::path folderPath(std::string const& base, std::string const& subFolder) const;

  // "session_<local time, compact>_<name>", a one-character name padded with "0".
  static std::string sessionSaveDirectoryName(std::string const& name);

 private:
  std::string applicationFolder_;
};

// Creates the directory with its missing parents and proves that it can be
// written; throws Exception (QX_ERROR_FILE) otherwise.
void makeDirectories(boost::filesystem::path const& directory);

// Whether a file can be created in the directory (probed with "Info.txt").
bool isDirectoryWriteable(boost::filesystem::path const& directory);

}  // namespace tolva
