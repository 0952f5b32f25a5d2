/*
 * Small text helpers that hold no state of their own beyond two compiled patterns, built on first
 * use and kept. The two file name functions edit the caller's string in place and build on each
 * other: the reserved-name check works on the already cleaned name.
 */
#include "base/utils/string_utils.h"

#include <algorithm>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

std::string toCheckedString(char const* text) { return text ? std::string(text) : std::string(); }

bool toRawByteArray(std::string_view text, std::span<char> destination) {
  if (destination.empty()) {
    return false;
  }
  // One byte is kept back for the terminator: "abcd" into 4 bytes stores "abc" and returns false,
  // while "abc" fits.
  auto const count = std::min(destination.size() - 1, text.size());
  std::copy_n(text.begin(), count, destination.begin());
  destination[count] = '\0';
  return text.size() <= destination.size() - 1;
}

bool isInList(std::string const& list, std::string const& item) {
  std::vector<std::string> entries;
  boost::algorithm::split(entries, list, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_on);
  for (auto& entry : entries) {
    // Neighbouring commas are merged by the split, but a leading or trailing comma still leaves an
    // empty entry.
    if (entry.empty()) continue;
    boost::algorithm::trim(entry);
    if (boost::algorithm::iequals(entry, item)) return true;
  }
  return false;
}

std::string replaceUnit(std::string const& label, std::string const& oldUnit, std::string const& newUnit) {
  static Regex const& indexSuffix = neverDestroyed<Regex>(R"((.*?)(?: *\[[0-9]+\])+$)", Regex::perl);
  // \Q and \E make the old unit match literally, whatever pattern characters it holds. With V
  // replaced by mV, "Signal (V) [2]" first becomes "Signal (mV) [2]" and then "Signal (mV)".
  Regex const unit(R"((.*?) *\(\Q)" + oldUnit + R"(\E\)(.*))", Regex::perl);
  if (boost::regex_match(label, unit)) {
    auto const rewritten = boost::regex_replace(label, unit, "$1 (" + newUnit + ")$2");
    return boost::regex_replace(rewritten, indexSuffix, "$1");
  }
  return boost::regex_replace(label, indexSuffix, "$1") + " (" + newUnit + ")";
}

void sanitizeFilename(std::string& name) {
  // The order matters: "../" must go before "/", or "../a" would end as "..a" instead of "a".
  for (char const* forbidden : {"../", "/", "..\\", "\\", ":", "*", "?", "\"", "|"}) {
    boost::algorithm::erase_all(name, forbidden);
  }
  // Control characters have no place in file names and confuse shells and listings.
  name.erase(std::remove_if(name.begin(), name.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
             name.end());
  // These would name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..") {
    name = "_";
  }
}

void sanitizeInvalidFilename(std::string& name) {
  sanitizeFilename(name);
  static Regex const& reserved = neverDestroyed<Regex>("COM[1-9]|PRN", Regex::perl | Regex::icase);
  boost::filesystem::path const path(name);
  // The whole stem must match, in either case: "com1.txt" becomes ".txt", while "com10.txt" stays.
  if (boost::regex_match(path.stem().string(), reserved)) {
    name = path.extension().string();
    if (name.empty() || name == "." || name == "..") {
      name = "_";
    }
  }
}

}  // namespace tolva
