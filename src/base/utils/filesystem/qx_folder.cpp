/*
 * Works out where the application keeps its files, and creates and probes such folders. qxFolder()
 * picks a base directory from the kind asked for and the device, and folderPath() appends the
 * remaining levels to a base its caller passes in. Neither creates anything; makeDirectories()
 * does, and then checks the result through isDirectoryWriteable().
 */
#include "base/utils/filesystem/qx_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/errors/exception.h"
#include "base/utils/filesystem/file_utils.h"
#include "base/utils/format_time.h"
#include "base/utils/platform.h"

namespace tolva {

namespace {

std::string homeDirectory() {
  if (char const* home = std::getenv("HOME")) {
    return home;
  }
  std::array<char, 1024> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
  // strings of entry lie in buffer, which ends with this call, hence the returned copy.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    BOOST_THROW_EXCEPTION(Exception("Could not identify the user directory. Explicit definition of the paths is needed."));
  }
  return found->pw_dir;
}

// Boost's path inserter adds double quotes, which therefore appear inside the single quotes of the
// messages.
std::string streamed(boost::filesystem::path const& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

}  // namespace

std::string QxFolder::qxFolder(DirectoryType type) {
  if (type == INSTALLATION) {
    std::array<char, 4096> buffer{};
    // readlink writes no terminating NUL; the zero-filled buffer, with its last byte held back,
    // supplies it. For /opt/app/bin/tool the result is /opt/app.
    if (readlink("/proc/self/exe", buffer.data(), buffer.size() - 1) > 0) {
      boost::filesystem::path const executable(buffer.data());
      auto const folder = executable.parent_path();
      auto const above = folder.parent_path();
      if (!folder.empty() && !above.empty()) {
        return above.string();
      }
    }
    return homeDirectory();
  }
  if (type != DATA && type != SETTINGS) {
    BOOST_THROW_EXCEPTION(Exception("Unknown directory type."));
  }
  if (runningOnJvDevice()) {
    return type == DATA ? "/data" : "/settings";
  }
  return homeDirectory();
}

boost::filesystem::path QxFolder::folderPath(std::string const& base, std::string const& subFolder) const {
  boost::filesystem::path folder(base);
  // Base /home/u gives /home/u/Quenvar/Meridan, while /data gives /data/Meridan.
  if (base != "/data" && base != "/settings") {
    folder /= "Quenvar";
  }
  folder /= "Meridan";
  folder /= applicationFolder_;
  if (!subFolder.empty()) {
    folder /= subFolder;
  }
  return folder;
}

std::string QxFolder::sessionSaveDirectoryName(std::string const& name) {
  auto const now = boost::posix_time::second_clock::local_time();
  // Name "7" becomes "07"; "12" and an empty name stay as they are.
  return "session_" + formatTime(now, true) + "_" + (name.size() == 1 ? "0" : "") + name;
}

void makeDirectories(boost::filesystem::path const& directory) {
  try {
    boost::filesystem::create_directories(directory);
  } catch (boost::filesystem::filesystem_error const& e) {
    BOOST_THROW_EXCEPTION(
        Exception(QX_ERROR_FILE, "Could not create directory '" + streamed(directory) + "'. " + e.what()));
  }
  // create_directories also succeeds for a folder that already exists, which may be read-only.
  if (!isDirectoryWriteable(directory)) {
    BOOST_THROW_EXCEPTION(Exception(QX_ERROR_FILE, "Could not access directory '" + streamed(directory) + "'."));
  }
}

bool isDirectoryWriteable(boost::filesystem::path const& directory) {
  return utils::filesystem::canCreateFileForWriting(directory / "Info.txt");
}

}  // namespace tolva
