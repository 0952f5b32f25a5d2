/*
 * Checks, splits and rewrites node paths as plain text and turns wildcard patterns into regular
 * expressions. Fixed patterns are built once through neverDestroyed and shared by reference, while
 * makePathRegex and NodePathRegex build a new one per pattern. These two differ: makePathRegex
 * returns an expression without anchors, to be used with regex_match as isBranch does, and its
 * subtree reach is optional; NodePathRegex always includes the nodes below and can report where
 * the pattern's own part ended.
 */
#include "base/utils/path_utils.h"

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "base/utils/never_destroyed.h"

namespace tolva {

Regex const& isDevicePath = neverDestroyed<Regex>("^/dev[0-9]+/", Regex::perl | Regex::icase);
Regex const& isDeviceOrServerPath = neverDestroyed<Regex>("^(/dev[0-9]+/|/qx/)", Regex::perl | Regex::icase);

namespace {

Regex const& qxPathRegex = neverDestroyed<Regex>("^/qx/", Regex::perl | Regex::icase);
// Used with regex_search and with the closing slash optional, so a level that begins with a digit
// from 1 to 9 is enough: /demods/10 matches at "/1", /demods/0 does not.
Regex const& nonZeroChannelPattern = neverDestroyed<Regex>("/([1-9]{1,3})/{0,1}", Regex::perl);

bool isCSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

Regex const& deviceWildcardRegex() {
  static Regex const& re = neverDestroyed<Regex>(R"(^\*$|^\/\*$|^\/[^\*]*\*[^\*]*\/)", Regex::perl);
  return re;
}

Regex const& serialRegex() {
  static Regex const& re = neverDestroyed<Regex>("dev[0-9]+", Regex::perl | Regex::icase);
  return re;
}

Regex const& deviceLevelRegex() {
  static Regex const& re = neverDestroyed<Regex>(R"(^\/[^\*\/]*\*[^\*\/]*\/)", Regex::perl);
  return re;
}

}  // namespace

void normalizePath(std::string& path) {
  boost::algorithm::trim(path);
  if (path.empty()) {
    return;
  }
  // Without this, "//" would lose just one slash below and come out as "/" instead of empty.
  if (std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; })) {
    path.clear();
    return;
  }
  if (path.front() != '/') {
    path.insert(path.begin(), '/');
  }
  if (path.back() == '/') {
    path.pop_back();
  }
  boost::algorithm::to_upper(path);
}

std::string normalizeCopyPath(std::string const& path) {
  auto copy = path;
  normalizePath(copy);
  return copy;
}

bool isValidPathExpression(std::string const& text) {
  auto begin = std::find_if_not(text.begin(), text.end(), isCSpace);
  // Stopping the backward scan at begin keeps an all-blank text from crossing over; the range is
  // then empty and the answer is true.
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isCSpace).base();
  return std::all_of(begin, end, [](char c) {
    auto const u = static_cast<unsigned char>(c);
    return c == '/' || c == '_' || c == '*' || (u < 0x80 && std::isalnum(u));
  });
}

bool isCommaSeparatedPathExpression(std::string const& text) { return text.find(',') != std::string::npos; }

bool isWildcardPath(std::string const& text) { return text.find('*') != std::string::npos; }

bool isDeviceWildcard(std::string const& text) { return boost::regex_search(text, deviceWildcardRegex()); }

bool isBlanketWildcard(std::string const& text) { return text == "/*" || text == "*"; }

bool isWellFormedDeviceSerial(std::string const& text) { return boost::regex_match(text, serialRegex()); }

bool isWellFormedDeviceList(std::vector<std::string> const& list) {
  return std::all_of(list.begin(), list.end(),
                     [](std::string const& item) { return isWellFormedDeviceSerial(boost::algorithm::trim_copy(item)); });
}

bool isWellFormedDeviceList(std::string const& text) {
  std::vector<std::string> items;
  // Compression is off so that "dev1,,dev2" keeps its empty item, which then fails the serial
  // check; an empty text gives no items and counts as well formed.
  splitNonEmpty(items, text, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_off);
  return isWellFormedDeviceList(items);
}

bool isAbsolutePath(std::string const& path) { return boost::regex_search(path, isDeviceOrServerPath); }

bool isRawPath(std::string const& path) {
  static Regex const& rawPathRegex = neverDestroyed<Regex>("^/(dev[0-9]+|qx)/raw", Regex::perl | Regex::icase);
  return boost::regex_search(path, rawPathRegex);
}

bool isRawCalibrationPath(std::string const& path) {
  static Regex const& rawPathRegex = neverDestroyed<Regex>("^/dev[0-9]+/raw/calibration", Regex::perl | Regex::icase);
  return boost::regex_search(path, rawPathRegex);
}

bool isBranch(std::string const& path, Regex const& re) { return boost::regex_match(path, re); }

bool isQxPath(std::string const& path) { return boost::regex_search(path, qxPathRegex); }

bool isNonZeroChannelPattern(std::string const& path) { return boost::regex_search(path, nonZeroChannelPattern); }

bool containsDemodsString(std::string const& path) {
  return boost::algorithm::to_upper_copy(path).find("/DEMODS/") != std::string::npos;
}

std::vector<std::string> splitPaths(std::string const& text) {
  std::vector<std::string> pieces;
  splitNonEmpty(pieces, text, boost::algorithm::is_any_of(",\n"), boost::algorithm::token_compress_on);
  std::vector<std::string> paths;
  for (auto& piece : pieces) {
    boost::algorithm::trim(piece);
    // Compression merges adjacent separators only; an item of blanks, or an empty one at either
    // end, reaches this point and is dropped here.
    if (!piece.empty()) {
      paths.push_back(std::move(piece));
    }
  }
  return paths;
}

std::string extractDeviceName(std::string const& text) {
  if (text.empty()) {
    return {};
  }
  auto const end = text.find('/', 1);
  // "/dev1234/demods" has its second slash at 8, so 7 characters from position 1 give "dev1234".
  // The early return is needed since substr(1) throws on an empty text.
  return text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

std::string extractLast(std::string const& text) {
  auto const lastNonWhite = std::find_if_not(text.rbegin(), text.rend(), isCSpace);
  if (lastNonWhite == text.rend()) {
    return {};
  }
  auto const end = static_cast<std::size_t>(text.rend() - lastNonWhite);  // one past the last non-white
  if (text[end - 1] == '/') {
    return {};
  }
  auto const slash = text.rfind('/', end - 1);
  if (slash == std::string::npos) {
    return text.substr(0, end);
  }
  return text.substr(slash + 1, end - slash - 1);
}

std::string getRelativePath(std::string const& path) { return boost::regex_replace(path, isDeviceOrServerPath, ""); }

std::string makeAbsolutePath(std::string const& root, std::string const& path) {
  if (!path.empty() && path.front() == '/') {
    return "/" + root + path;
  }
  return "/" + root + "/" + path;
}

void replaceDeviceId(std::string& path, std::string const& device) {
  auto const next = path.empty() ? std::string::npos : path.find('/', 1);
  path = "/" + device + (next == std::string::npos ? std::string() : path.substr(next));
}

Regex makePathRegex(std::string const& pattern, bool subtree) {
  static std::string const& anyLevel = neverDestroyed<std::string>(R"([^\/]+)");
  auto text = boost::algorithm::replace_all_copy(pattern, "*", anyLevel);
  if (subtree) {
    if (boost::algorithm::ends_with(text, anyLevel)) {
      text.replace(text.size() - anyLevel.size(), anyLevel.size(), ".*");
    } else {
      text += ".*";
    }
  }
  return Regex(text, Regex::perl | Regex::icase);
}

Regex makePathRegexReplaceDeviceWildcard(std::string pattern, std::string const& device, bool subtree) {
  if (pattern == "*") {
    pattern = "/" + device + "/*";
  } else {
    pattern = boost::regex_replace(pattern, deviceLevelRegex(), "/" + device + "/");
  }
  return makePathRegex(pattern, subtree);
}

NodePathRegex::NodePathRegex(std::string const& pattern) : last_(extractLast(pattern)) {
  std::string inner;
  if (!pattern.empty()) {
    inner = boost::algorithm::replace_all_copy(pattern, "*/", "[^/]+/");
    boost::algorithm::replace_all(inner, "*", "[^/]*");
    if (inner.back() == '*') {
      inner.back() = '+';
    }
  }
  regex_ = Regex("^(" + inner + ")(/.*)?", Regex::perl | Regex::icase);
}

bool NodePathRegex::match(std::string const& path) const { return boost::regex_match(path, regex_); }

// The results hold iterators into path, so path must outlive them unchanged.
bool NodePathRegex::match(std::string const& path, boost::match_results<std::string::const_iterator>& results) const {
  return boost::regex_match(path, results, regex_);
}

// Compares text exactly: unlike match, it heeds case and takes a star in the pattern literally.
bool NodePathRegex::leavesMatch(std::string const& path) const { return extractLast(path) == last_; }

}  // namespace tolva
