/*
 * Splits dotted text into three numbers and offers the printing and zero test that the version
 * classes build on. Bad input yields 0.0.0, which isSet reports as not set, rather than an
 * exception.
 */
#include "base/utils/version/version_triple.h"

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

namespace tolva {

VersionTriple extractVersionTriple(std::string const& text) {
  if (text.empty()) {
    return {0, 0, 0};
  }
  std::vector<std::string> parts;
  // Without compression "23..1" keeps its empty middle part, which fails to convert, so the result
  // is 0.0.0 and not 23.1.0.
  boost::algorithm::split(parts, text, boost::algorithm::is_any_of("."), boost::algorithm::token_compress_off);
  VersionTriple triple{0, 0, 0};
  for (std::size_t i = 0; i < parts.size() && i < triple.size(); ++i) {
    if (!boost::conversion::try_lexical_convert(parts[i], triple[i])) {
      return {0, 0, 0};
    }
  }
  return triple;
}

std::string toString(VersionTriple const& triple) {
  return std::to_string(triple[0]) + "." + std::to_string(triple[1]) + "." + std::to_string(triple[2]);
}

bool isSet(VersionTriple const& triple) { return triple[0] != 0 || triple[1] != 0 || triple[2] != 0; }

}  // namespace tolva
