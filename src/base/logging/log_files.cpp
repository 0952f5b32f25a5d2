#include "base/logging/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/make_shared.hpp>

#include "base/logging/log_state.h"
#include "base/logging/logger.h"
#include "base/logging/logger_sinks.h"
#include "base/utils/filesystem/file_utils.h"

namespace fs = boost::filesystem;

namespace tolva::logging {
namespace detail {
namespace {

constexpr char const* lineTimeFormat = "%Y-%m-%d %H:%M.%S.%f";

// The default directory lies in a folder that every user can write to. It is
// made private to its user; one that someone else made, one that others may
// write into (and so may have planted entries in), or a link that points
// elsewhere is not used.
bool makePrivateDirectory(fs::path const& directory) {
  if (::mkdir(directory.c_str(), 0700) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    return false;
  }
  // O_NOFOLLOW refuses a link in the last place; the status is then that of
  // the directory itself, not of a name that could change meanwhile.
  int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  bool const privateDirectory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
                                status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  ::close(fd);
  return privateDirectory;
}

// The same folder however it is written ("/tmp/a", "/tmp//a/", "/tmp/a/.").
// Without a trailing separator the last name is also never resolved as a link.
std::string comparablePath(std::string const& path) {
  auto normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1) {
    if (normal.ends_with("/.")) {
      normal.resize(normal.size() - 2);
    } else if (normal.ends_with('/')) {
      normal.pop_back();
    } else {
      break;
    }
  }
  return normal;
}

struct LogFile {
  fs::path path;
  std::time_t time;
};

// Regular files directly in the directory whose names pass `accept`, newest first.
template <class Accept>
std::vector<LogFile> listNewestFirst(fs::path const& directory, Accept&& accept) {
  std::vector<LogFile> files;
  for (auto const& entry : fs::directory_iterator(directory)) {
    if (entry.symlink_status().type() != fs::regular_file) {
      continue;
    }
    auto const name = entry.path().filename().string();
    if (!accept(name)) {
      continue;
    }
    files.push_back({entry.path(), fs::last_write_time(entry.path())});
  }
  std::sort(files.begin(), files.end(), [](LogFile const& a, LogFile const& b) { return a.time > b.time; });
  return files;
}

}  // namespace

fs::path identifyLogDirectory(std::string const& appName, std::string const& logPath) {
  auto& state = logState();
  fs::path directory = logPath;
  // A default chosen earlier comes back as a named path (the stored directory
  // of a restart): it lies in the shared folder all the same and gets the same
  // checks on every start.
  bool const isDefault = logPath.empty() || state.defaultLogDirectories.count(comparablePath(logPath)) != 0;
  if (isDefault && !logPath.empty()) {
    directory = comparablePath(logPath);
  }
  if (logPath.empty()) {
    char const* user = std::getenv("USER");
    directory = fs::path("/tmp") / (user != nullptr ? appName + "Log_" + user : appName + "Log");
    state.defaultLogDirectories.insert(comparablePath(directory.string()));
  }
  state.logPathApplication = directory.string();

  bool created = false;
  try {
    if (isDefault) {
      created = makePrivateDirectory(directory);
    } else {
      fs::create_directories(directory);
      created = true;
    }
  } catch (fs::filesystem_error const&) {
    created = false;
  }
  if (!created) {
    std::cerr << "Warning: Could not create directory '" << directory
              << "'. Will try to log into the local directory." << std::endl;
    directory = fs::initial_path() / (appName + "Log");
    try {
      fs::create_directory(directory);
    } catch (fs::filesystem_error const&) {
      std::cerr << "Warning: Could not get create directory '" << directory
                << "'. Will not be able to create the log file." << std::endl;
      return {};
    }
  }

  if (!utils::filesystem::canCreateFileForWriting(directory / (appName + "Log.log"))) {
    std::cerr << "Warning: Could not access directory '" << directory << "'. Will not be able to create the log file."
              << std::endl;
    return {};
  }
  return directory;
}

void enforceMaxLogFilesLimit(std::string const& appName, fs::path const& directory) {
  auto const prefix = appName + "_";
  auto const files = listNewestFirst(directory, [&](std::string const& name) { return name.starts_with(prefix); });
  for (std::size_t i = maxNumLogFiles; i < files.size(); ++i) {
    fs::remove(files[i].path);
  }
}

void initFileLogging(std::string const& appName, std::string const& logPath) {
  auto const directory = identifyLogDirectory(appName, logPath);
  if (directory.empty()) {
    return;
  }
  namespace keywords = boost::log::keywords;
  namespace sinks = boost::log::sinks;
  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = (directory / (appName + "_%Y%m%d_%5N.log")).string(),
      keywords::rotation_size = rotationSizeBytes, keywords::open_mode = std::ios_base::out,
      keywords::auto_flush = true);
  backend->set_file_collector(sinks::file::make_collector(
      keywords::target = directory.string(), keywords::max_size = maxTotalStoredFileSizeBytes,
      keywords::min_free_space = minFreeSpaceBytes, keywords::max_files = maxNumLogFiles));
  enforceMaxLogFilesLimit(appName, directory);
  backend->scan_for_files(sinks::file::scan_matching, true);

  auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
  configureSink(*sink, getLogLevelFile, lineTimeFormat, false);
  sink->locked_backend()->flush();
  boost::log::core::get()->add_sink(sink);

  std::cout << "Will log to directory '" << directory.string() << "'" << std::endl;
  auto& state = logState();
  state.lastAppName = appName;
  state.lastLogPath = logPath;
}

}  // namespace detail

std::string getLogHistory(std::size_t maxSize) {
  auto const& state = detail::logState();
  auto const appName = state.lastAppName;
  auto const directory = detail::identifyLogDirectory(appName, state.lastLogPath);
  if (directory.empty()) {
    return {};
  }
  boost::log::core::get()->flush();

  std::vector<detail::LogFile> files;
  try {
    files = detail::listNewestFirst(
        directory, [&](std::string const& name) { return boost::algorithm::istarts_with(name, appName); });
  } catch (fs::filesystem_error const&) {
    return {};
  }
  std::vector<fs::path> taken;
  std::uintmax_t total = 0;
  for (auto const& file : files) {
    taken.push_back(file.path);
    if (taken.size() == 5) {
      break;
    }
    boost::system::error_code error;
    auto const size = fs::file_size(file.path, error);
    total += error ? 0 : size;
    if (total > maxSize) {
      break;
    }
  }

  std::string const header =
      "(All log files for " + appName + " can be found here: " + directory.string() + ")\r\n\r\n";
  std::string body;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    std::ifstream in(it->string(), std::ios::binary);
    if (!in) {
      continue;
    }
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char c : content) {
      if (c == '\n') {
        body += "\r\n";
      } else {
        body += c;
      }
    }
  }

  auto const limit = std::max(maxSize, header.size());
  if (header.size() + body.size() > limit) {
    auto const excess = header.size() + body.size() - limit;
    body.erase(0, excess);
    // Start at a line start; a remainder without any line end is dropped.
    auto const lineEnd = body.find("\r\n");
    body.erase(0, lineEnd == std::string::npos ? body.size() : lineEnd + 2);
  }
  return header + body;
}

}  // namespace tolva::logging
