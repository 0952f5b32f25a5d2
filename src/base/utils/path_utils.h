#pragma once

#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "base/utils/regex.h"

namespace tolva {

// Text helpers for node paths such as /dev1234/demods/0/sample or
// /qx/about/revision, and wildcard patterns ('*') turned into regular
// expressions. The validated NodePath type lives in base/paths.

// "^/dev[0-9]+/" and "^(/dev[0-9]+/|/qx/)", both ignoring case.
extern Regex const& isDevicePath;
extern Regex const& isDeviceOrServerPath;

// Trims white space, makes sure of one leading '/', drops one trailing '/' and
// upper-cases; a text of slashes only becomes empty.
void normalizePath(std::string& path);
std::string normalizeCopyPath(std::string const& path);

bool isValidPathExpression(std::string const& text);
bool isCommaSeparatedPathExpression(std::string const& text);
bool isWildcardPath(std::string const& text);
bool isDeviceWildcard(std::string const& text);
bool isBlanketWildcard(std::string const& text);
bool isWellFormedDeviceSerial(std::string const& text);
bool isWellFormedDeviceList(std::vector<std::string> const& list);
bool isWellFormedDeviceList(std::string const& text);
bool isAbsolutePath(std::string const& path);
bool isRawPath(std::string const& path);
bool isRawCalibrationPath(std::string const& path);
bool isBranch(std::string const& path, Regex const& re);
bool isQxPath(std::string const& path);
bool isNonZeroChannelPattern(std::string const& path);
bool containsDemodsString(std::string const& path);

// Boost's split, except that an empty text gives an empty container rather than
// one empty element.
template <class Container, class Predicate>
Container& splitNonEmpty(Container& out, std::string const& text, Predicate separators,
                         boost::algorithm::token_compress_mode_type mode) {
  if (text.empty()) {
    out.clear();
    return out;
  }
  return boost::algorithm::split(out, text, separators, mode);
}

// The paths of an expression separated by commas or line feeds, trimmed, empty
// ones dropped, otherwise unchanged.
std::vector<std::string> splitPaths(std::string const& text);
// The first level; the first character (normally '/') is skipped unseen.
std::string extractDeviceName(std::string const& text);
// The last level, trailing white space ignored.
std::string extractLast(std::string const& text);
// The path without its leading /devN/ or /qx/.
std::string getRelativePath(std::string const& path);
// "/" + root + path, with one '/' between them.
std::string makeAbsolutePath(std::string const& root, std::string const& path);
// Replaces the first level of the path by `device`.
void replaceDeviceId(std::string& path, std::string const& device);

// Each '*' matches one or more characters other than '/'; with `subtree` the
// expression also matches everything below. Ignores case; the rest of the
// pattern is taken as regular-expression text.
Regex makePathRegex(std::string const& pattern, bool subtree);
// As makePathRegex, after putting `device` into a wildcard first level.
Regex makePathRegexReplaceDeviceWildcard(std::string pattern, std::string const& device, bool subtree);

// A wildcard pattern that matches the node it names and everything below it.
class NodePathRegex {
 public:
  explicit NodePathRegex(std::string const& pattern);

  bool match(std::string const& path) const;
  // Sub-match 1 is the part matched by the pattern, sub-match 2 the remainder
  // below it (beginning with '/'), when there is one.
  bool match(std::string const& path, boost::match_results<std::string::const_iterator>& results) const;
  // Whether the last level of `path` equals the pattern's last level exactly.
  bool leavesMatch(std::string const& path) const;

 private:
  Regex regex_;
  std::string last_;
};

}  // namespace tolva
