/*
 * Splits dotted signal strings into path, signal name and operations, and reads single levels out
 * of slash-separated node paths. Both constructors feed parseSignalString, which fills the public
 * members that getPathSignal joins again. The extract functions work on the list made by levels,
 * where empty levels are gone, so doubled or trailing slashes do not shift an index.
 */
#include "base/utils/path_signal_pair.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "base/errors/exception.h"

namespace tolva {

namespace {

bool isOperationWord(std::string const& word) {
  static char const* const words[] = {"avg", "fft", "std", "pwr", "replace", "sd", "comp"};
  return std::any_of(std::begin(words), std::end(words), [&](char const* w) { return word == w; });
}

std::vector<std::string> levels(std::string const& path) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, path, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
  pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
  return pieces;
}

// Only the first character after "dev" is checked, so "dev1x" passes; the size test must come
// first because it guards level[3].
bool namesDevice(std::string const& level) {
  return level.size() >= 4 && boost::algorithm::istarts_with(level, "dev") &&
         std::isdigit(static_cast<unsigned char>(level[3]));
}

}  // namespace

PathSignalPair::PathSignalPair(std::string const& signalString) { parseSignalString(signalString, true); }

PathSignalPair::PathSignalPair(std::string const& path, std::string const& signalString) : path(path) {
  parseSignalString(signalString, false);
}

void PathSignalPair::parseSignalString(std::string const& text, bool withPath) {
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, boost::algorithm::is_any_of("."), boost::algorithm::token_compress_on);
  auto next = tokens.begin();
  if (withPath) {
    path = *next++;
  }
  // Reads path, so it must follow the assignment above; the two-argument constructor has set path
  // before the call.
  bool const operationsKnown = !boost::algorithm::istarts_with(path, "/local");
  // Just the first word can be the signal name. For /dev1/demods/0/sample.avg it is an operation,
  // so signalBase stays empty; for sample.x.avg, x becomes the name and the loop below adds avg,
  // giving "x.avg".
  if (next != tokens.end() && !(operationsKnown && isOperationWord(*next))) {
    signalBase = *next;
    signalWithOperations = *next;
    ++next;
  }
  operations.clear();
  for (; next != tokens.end(); ++next) {
    operations.push_back(*next);
    if (!signalWithOperations.empty()) {
      signalWithOperations += '.';
    }
    signalWithOperations += *next;
  }
}

std::string PathSignalPair::getPathSignal() const {
  return signalWithOperations.empty() ? path : path + "." + signalWithOperations;
}

std::uint64_t extractIndexFromPathLevel(std::string const& path, std::uint64_t level) {
  auto const pieces = levels(path);
  if (level >= pieces.size()) {
    BOOST_THROW_EXCEPTION(
        QXAPIException(boost::str(boost::format("Index not found at level %d in path %s") % level % path)));
  }
  auto const& piece = pieces[level];
  // Needed because lexical_cast to an unsigned type accepts a sign and would turn "-1" into a huge
  // number.
  if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    BOOST_THROW_EXCEPTION(
        QXAPIException(boost::str(boost::format("Invalid index string at level %d in path %s") % level % path)));
  }
  return boost::lexical_cast<std::uint64_t>(piece);
}

std::string extractDeviceFromPath(std::string const& path) {
  for (auto const& level : levels(path)) {
    if (namesDevice(level)) {
      return boost::algorithm::to_lower_copy(level);
    }
  }
  return {};
}

std::string extractFeatureFromSignalPath(std::string const& path) {
  auto const pieces = levels(path);
  if (pieces.size() >= 2 && namesDevice(pieces[0])) {
    return pieces[1];
  }
  return {};
}

std::string extractMathSourceFromPath(std::string const& path) {
  if (!boost::algorithm::istarts_with(path, "/local/math/")) {
    return {};
  }
  // The levels "local" and "math" lack the leading underscore, so the first hit is the encoded
  // source, whose own leading underscore becomes the leading slash.
  for (auto source : levels(path)) {
    if (!source.empty() && source.front() == '_') {
      std::replace(source.begin(), source.end(), '_', '/');
      std::replace(source.begin(), source.end(), ':', '.');
      return source;
    }
  }
  return {};
}

}  // namespace tolva
