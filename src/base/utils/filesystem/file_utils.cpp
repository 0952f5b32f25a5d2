#include "base/utils/filesystem/file_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/filesystem/xml_reading.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

extern char** environ;

namespace tolva::utils::filesystem {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

bool canCreateFileForWriting(fs::path const& file) {
  // A file this call creates is removed again; one that was there is opened
  // for appending and kept. The creation is exclusive, so that two probes of
  // one folder at once never take each other's file for one that was there
  // (and leave it behind). A file that another probe removes between the two
  // opens is probed again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(file.c_str());
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != ENOENT) {
      return false;
    }
  }
  return false;
}

bool isMountPoint(std::string const& directory) {
  struct stat self {};
  if (::stat(directory.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) {
    return false;
  }
  struct stat parent {};
  if (::stat((fs::path(directory) / "..").c_str(), &parent) != 0) {
    return false;
  }
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool hasMediaDevNode(std::string const& mountPath) {
  static Regex const& reMedia = neverDestroyed<Regex>("^/media/sd[a-z][0-9]+$", Regex::perl);
  if (!boost::regex_match(mountPath, reMedia)) {
    return false;
  }
  auto const node = fs::path("/dev") / fs::path(mountPath).filename();
  struct stat status {};
  return ::stat(node.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

void markFileHidden(fs::path const&) {}

void initBoostFilesystemForUnicode() {}

bool browseTo(std::string path) {
  if (path.empty()) {
    return false;
  }
  boost::system::error_code ec;
  fs::path target(path);
  while (!target.parent_path().empty() && !fs::exists(target, ec)) {
    target = target.parent_path();
  }
  if (!fs::exists(target, ec)) {
    return false;
  }
  if (!fs::is_directory(target, ec)) {
    target = target.parent_path();
  }
  // The path goes to the opener as one argument, never through a shell, so
  // quotes, '$' and backticks in folder names stay plain characters.
  std::string program = "xdg-open";
  std::string argument = target.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

pt::ptree readJson(fs::path const& file) {
  std::ifstream in(file.string());
  if (!in.is_open()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + file.string() + "' for reading."));
  }
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

void writeJson(fs::path const& file, pt::ptree const& tree) {
  std::ofstream out(file.string());
  if (!out.is_open()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + file.string() + "' for writing."));
  }
  pt::write_json(out, tree, true);
}

namespace {

struct CachedXml {
  // Replaced, never changed, on a refresh: callers may still hold the old one.
  std::shared_ptr<pt::ptree const> tree;
  std::time_t lastWrite = 0;
};

std::shared_ptr<pt::ptree const> parseShared(fs::path const& file, int flags) {
  return std::make_shared<pt::ptree const>(readXml(file, flags));
}

constexpr int cacheFlags = pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace;

struct XmlCache {
  std::mutex mutex;
  std::map<fs::path, CachedXml> entries;
};

XmlCache& xmlCache() {
  static XmlCache& cache = neverDestroyed<XmlCache>();
  return cache;
}

void preload(std::map<fs::path, CachedXml>& entries, fs::path const& file) {
  auto const folder = file.parent_path();
  auto const extension = file.extension();
  for (auto const& entry : fs::directory_iterator(folder.empty() ? fs::path(".") : folder)) {
    // Key entries as the caller would name them, so that a later lookup finds them.
    auto const path = folder.empty() ? entry.path().filename() : entry.path();
    if (path.extension() != extension) {
      continue;
    }
    try {
      auto const lastWrite = fs::last_write_time(path);
      entries[path] = CachedXml{parseShared(path, cacheFlags), lastWrite};
    } catch (std::exception const& e) {
      TOLVA_LOG(warning) << "File '" << path << "' was not preloaded due to an error: " << e.what();
    }
  }
}

}  // namespace

std::shared_ptr<pt::ptree const> readXmlCached(fs::path const& file) {
  auto& cache = xmlCache();
  std::lock_guard lock(cache.mutex);
  if (cache.entries.empty()) {
    preload(cache.entries, file);
  }
  auto const lastWrite = fs::last_write_time(file);
  auto it = cache.entries.find(file);
  if (it != cache.entries.end()) {
    if (it->second.lastWrite != lastWrite) {
      it->second.tree = parseShared(file, cacheFlags);
      it->second.lastWrite = lastWrite;
    }
    return it->second.tree;
  }
  // Parse before adding, so that a file that fails to parse leaves no entry and
  // is tried again next time.
  auto tree = parseShared(file, cacheFlags);
  cache.entries[file] = CachedXml{tree, lastWrite};
  return tree;
}

std::vector<unsigned char> readWholeFile(std::string const& fileName) {
  // Only regular files have a size to trust: a folder opens but reports a
  // position that is no size at all.
  boost::system::error_code ec;
  bool const regular = fs::is_regular_file(fileName, ec);
  std::ifstream in;
  if (regular) {
    in.open(fileName, std::ios::binary | std::ios::ate);
  }
  std::streamoff size = in.is_open() ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 1) {
    BOOST_THROW_EXCEPTION(Exception("Error loading file '" + fileName + "' or the file is empty."));
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size), 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  return bytes;
}

}  // namespace tolva::utils::filesystem
