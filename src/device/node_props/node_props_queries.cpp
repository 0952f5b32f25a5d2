/*
 * Answers the questions callers ask about a path, on top of the cached items that resolve()
 * delivers. Most queries first settle on a known spelling of the path with getFallbackPath(), then
 * look for a value specific to the device before a general one. Option queries run through
 * applyToOptions(), which splits each description into text and keywords, filters the keywords for
 * the device and hands the result to a visitor. The two free functions at the end convert between
 * that combined text and its parts.
 */
#include <algorithm>
#include <locale>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "device/device_family.h"
#include "device/node_props/node_props.h"

namespace tolva {

namespace {

// The description that the documents give their default rule: a path that
// resolves to it is not known.
std::string const& kUnknownDescription = neverDestroyed<std::string>("[empty]");

}  // namespace

// Looks from the most specific key to the most general: for prop "unit" and device "KX4" that is
// "unitKX4", then "unit" with the family name, then "unit". An empty value counts as absent, so
// the search goes on to the next key. An empty result means that none was found.
std::string NodeProps::resolveDeviceProp(const std::string& path, const std::string& prop,
                                         const std::string& device) const {
  const auto totalPath = getFallbackPath(path, "");
  const auto family = toString(toDeviceFamily(device));
  std::vector<std::string> candidates;
  if (!device.empty()) candidates.push_back(prop + device);
  if (!family.empty()) candidates.push_back(prop + family);
  if (!prop.empty()) candidates.push_back(prop);

  const auto& props = getNodePropsItem(totalPath).getNodeProps();
  std::string result;
  for (const auto& key : candidates) {
    auto it = props.find(key);
    if (it != props.end() && !it->second.empty()) {
      result = it->second;
      break;
    }
  }
  logging::detail::LogRecord record(logging::Severity::debug);
  record << "prop = " << prop << ", value = " << result << ", totalPath = " << totalPath;
  if (!device.empty()) {
    record << ", deviceType = " << device;
  }
  return result;
}

std::string NodeProps::getUnit(const std::string& path, const std::string& device) const {
  auto unit = resolveDeviceProp(path, "unit", device);
  if (!unit.empty()) {
    return unit;
  }
  // The fallback attribute is read without a device suffix, and the result is never empty.
  const auto& props = getNodePropsItem(path).getNodeProps();
  auto it = props.find("unitattr");
  return it != props.end() && it->second == "input" ? "Dependent" : "None";
}

bool NodeProps::existingNode(const std::string& path) const {
  // The probe itself never warns about an unknown path.
  const auto& props = resolve(path, false).getNodeProps();
  auto it = props.find("desc");
  // A node without a description counts as existing, so the test relies on the default rule
  // carrying the marker text.
  return it == props.end() || it->second != kUnknownDescription;
}

// Tries the path with a leading slash, then behind the prefix, then behind "common": "a/b" with
// prefix "x" probes "/a/b", "x/a/b" and "common/a/b". If none is known, the path comes back as it
// was given, without an added slash.
std::string NodeProps::getFallbackPath(const std::string& path, const std::string& prefix) const {
  const auto candidate = !path.empty() && path.front() == '/' ? path : "/" + path;
  for (const auto& probe : {candidate, prefix + candidate, "common" + candidate}) {
    if (existingNode(probe)) {
      return probe;
    }
  }
  return path;
}

// Visits the options in ascending order of value until the visitor returns false. The cache lock
// is not held during a visit, so the visitor may query the database.
void NodeProps::applyToOptions(const std::string& path, const std::string& device, const OptionVisitor& visit,
                               const std::string& prefix) const {
  const auto totalPath = getFallbackPath(path, prefix);
  const auto extras = getNodePropsItem(totalPath).getNodePropsItemExtras();
  const auto options = extras ? extras->getNodeRuleExtrasOptions() : NodeOptionTable();
  const auto family = toString(toDeviceFamily(device));
  for (const auto& [value, descriptions] : options) {
    // The exact device comes before its family and the family before "all"; an option with none of
    // these doesn't apply to the device and is skipped.
    auto it = descriptions.find(device);
    if (it == descriptions.end()) it = descriptions.find(family);
    if (it == descriptions.end()) it = descriptions.find("all");
    if (it == descriptions.end()) continue;

    auto [description, keywords] = parseDescriptionWithKeywords(it->second);
    const auto valueText = std::to_string(value);
    keywords = getFilteredKeywords(totalPath, device, keywords, valueText);
    if (!visit(valueText, keywords, description)) {
      break;
    }
  }
}

std::vector<std::string> NodeProps::getFilteredKeywords(const std::string& path, const std::string& device,
                                                        const std::vector<std::string>& keywords,
                                                        const std::string& value) const {
  std::vector<std::string> result;
  for (const auto& keyword : keywords) {
    // A keyword is itself a property key whose value is the option's number. For value "1", the
    // keyword "on" stays only if "on", or its device variant, resolves to "1"; the comparison is
    // textual, so "01" would drop it, as would a missing property.
    if (resolveDeviceProp(path, keyword, device) == value) {
      result.push_back(keyword);
    }
  }
  return result;
}

boost::property_tree::ptree NodeProps::getOptionsPTree(const std::string& path, const std::string& device) const {
  boost::property_tree::ptree tree;
  applyToOptions(
      path, device,
      [&tree](const std::string& value, const std::vector<std::string>& keywords, const std::string& description) {
        tree.put(boost::property_tree::ptree::path_type(value, '.'),
                 makeDescriptionWithKeywords(description, keywords));
        return true;
      },
      "");
  return tree;
}

// The lowest option value that carries the keyword wins, compared with case; no match gives
// nullopt.
std::optional<int> NodeProps::resolveKeywordValue(const std::string& path, const std::string& device,
                                                  const std::string& keyword, const std::string& prefix) const {
  std::optional<int> result;
  applyToOptions(
      path, device,
      [&](const std::string& value, const std::vector<std::string>& keywords, const std::string&) {
        if (std::find(keywords.begin(), keywords.end(), keyword) == keywords.end()) {
          return true;
        }
        try {
          std::size_t used = 0;
          result = std::stoi(value, &used);
          // Trailing characters take the same way out as the errors of stoi(), which also derive
          // from logic_error.
          if (used != value.size()) throw std::invalid_argument(value);
        } catch (const std::logic_error&) {
          BOOST_THROW_EXCEPTION(QXInternalException("Keyword value could not be cast to int."));
        }
        return false;
      },
      prefix);
  return result;
}

const ValuePreprocessor& NodeProps::getPreprocessor(const std::string& path, const std::string& device) const {
  const auto name =
      resolveDeviceProp(boost::algorithm::to_lower_copy(path, std::locale()), NodePropName::preprocessor, device);
  if (name.empty()) {
    return ValuePreprocessor::getDefault();
  }
  // The first preprocessor registered under the name is taken.
  for (const auto* preprocessor : preprocessors_) {
    if (preprocessor->name() == name) {
      return *preprocessor;
    }
  }
  // Sending the data unconverted could put the wrong bytes on the device.
  BOOST_THROW_EXCEPTION(Exception("No value preprocessor named '" + name + "' for path '" + path + "'."));
}

bool NodeProps::hasPropIgnoreDevice(const std::string& path, const std::string& prop) const {
  const auto& props = getNodePropsItem(boost::algorithm::to_lower_copy(path, std::locale())).getNodeProps();
  if (props.empty()) return false;
  if (prop.empty()) return true;
  // Keys are sorted, so if any key starts with prop, the first one not less than prop does. With
  // only "desc" and "unitKX4" present, "unit" lands on "unitKX4" and the answer is true, whatever
  // the device.
  auto it = props.lower_bound(prop);
  return it != props.end() && it->first.compare(0, prop.size(), prop) == 0;
}

// Keywords "a" and "b" with description "Text" give "\"a\", \"b\": Text", the form
// parseDescriptionWithKeywords() takes apart.
std::string makeDescriptionWithKeywords(const std::string& description, const std::vector<std::string>& keywords) {
  if (keywords.empty()) {
    return description;
  }
  std::string result;
  for (const auto& keyword : keywords) {
    if (!result.empty()) result += ", ";
    result += '"' + keyword + '"';
  }
  return result + ": " + description;
}

std::pair<std::string, std::vector<std::string>> parseDescriptionWithKeywords(std::string text) {
  static Regex const& withKeywords = neverDestroyed<Regex>(R"(^((("[^"]+", )*"[^"]+"): )(.*))", Regex::ECMAScript);
  boost::smatch match;
  // The dot stops at a newline, so a description of several lines doesn't match and is returned
  // whole, without keywords.
  if (!boost::regex_match(text, match, withKeywords, boost::match_not_dot_newline)) {
    return {std::move(text), {}};
  }
  std::vector<std::string> keywords;
  // Group 2 is the quoted list without the colon, group 4 the description. Splitting "\"a\",
  // \"b\"" at the comma leaves quotes and a space around the pieces, which the trim removes to
  // give a and b.
  const auto list = match[2].str();
  boost::algorithm::split(keywords, list, boost::algorithm::is_any_of(","));
  for (auto& keyword : keywords) {
    boost::algorithm::trim_if(keyword, boost::algorithm::is_any_of(" \""));
  }
  return {match[4].str(), std::move(keywords)};
}

}  // namespace tolva
