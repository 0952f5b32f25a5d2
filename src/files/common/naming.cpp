#include "files/common/naming.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/utils/escaping.h"
#include "base/utils/filesystem/qx_folder.h"

namespace tolva {

namespace {

// Resolves the references of a save name and re-escapes it for XML. The check
// comes after resolving: "&#47;" is a "/" on disk even when the raw text is clean.
std::string cleanSaveName(std::string name) {
  xmlUnescape(name);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    std::string shown = name;
    boost::algorithm::replace_all(shown, std::string(1, '\0'), "\\0");
    BOOST_THROW_EXCEPTION(Exception("Invalid save name '" + shown + "': it must not contain '/' or NUL."));
  }
  xmlEscapeCritical(name);
  return name;
}

}  // namespace

std::string devicePathToFsName(std::string path) {
  boost::algorithm::trim_if(path, [](char c) { return c == '/'; });
  for (char& c : path) {
    if (c == '/' || c == '.') {
      c = '_';
    }
  }
  return path;
}

std::string makeSubDirectoryName(std::string name, std::uint64_t counter) {
  return fmt::format("{}_{:03d}", cleanSaveName(std::move(name)), counter);
}

std::string makeFileName(std::string name, std::uint64_t counter, std::string const& extension) {
  return fmt::format("{}_{:05d}.{}", cleanSaveName(std::move(name)), counter, extension);
}

boost::filesystem::path defaultSettingsPath() {
  QxFolder folder("WebServer");
  return folder.folderPath(folder.qxFolder(QxFolder::SETTINGS), "");
}

std::string toString(GridMode mode) {
  switch (mode) {
    case GridMode::off: return "off";
    case GridMode::linear: return "linear";
    case GridMode::lanczos: return "lanczos";
    case GridMode::exact: return "exact";
    default: return "nearest";
  }
}

std::string toString(GridOperation operation) {
  switch (operation) {
    case GridOperation::average: return "average";
    case GridOperation::stdev: return "stdev";
    default: return "replace";
  }
}

std::string toString(GridDirection direction) {
  switch (direction) {
    case GridDirection::reverse: return "reverse";
    case GridDirection::bidirectional: return "bidirectional";
    default: return "forward";
  }
}

}  // namespace tolva
