/*
 * Loads node properties as an XML tree, from a file if it opens and from an in-memory array
 * otherwise, and supplies the objects that interpret the rules in it. A GenericNodeRuleExtras
 * turns a rule's child elements into property entries, written to the caller's map, and an option
 * table, which it keeps. Items resolved from a rule share its extras object and read their options
 * from there. Path rewriting and formula detection are delegated to two optional callbacks.
 */
#include "device/node_props/generic_node_props_context.h"

#include <fstream>
#include <iterator>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/logging/log_record.h"
#include "base/utils/filesystem/xml_reading.h"

namespace tolva {

namespace {

// Comments dropped, texts trimmed and inner white space collapsed.
constexpr int kXmlFlags = boost::property_tree::xml_parser::no_comments |
                          boost::property_tree::xml_parser::trim_whitespace;

// A "|"-separated attribute; empty pieces are kept, an absent or empty
// attribute gives no pieces.
std::vector<std::string> listAttribute(const boost::property_tree::ptree& element, const std::string& name) {
  const auto text = element.get<std::string>("<xmlattr>." + name, "");
  std::vector<std::string> pieces;
  if (!text.empty()) {
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("|"));
  }
  return pieces;
}

// Per-rule state: options_ grows with each option element passed to addEntriesFromPTree, so one
// object must not serve two rules.
class GenericNodeRuleExtras : public NodeRuleExtrasBase {
 public:
  explicit GenericNodeRuleExtras(GenericNodePropsContext::FormulaPredicate predicate)
      : predicate_(std::move(predicate)) {}

  // Without a predicate no property counts as a formula.
  bool isFormulaProp(const std::string& name) const override { return predicate_ ? predicate_(name) : false; }

  void addEntriesFromPTree(const std::string& name, const boost::property_tree::ptree& element,
                           NodePropsMap& entries) override {
    if (name == "desc" || name == "preprocessor" || name == "unit") {
      const auto& value = element.data();
      // The device name is appended to the property name: a desc element with device="X|Y" fills
      // "descX" and "descY" and leaves plain "desc" untouched. A later element with the same key
      // overwrites the earlier text.
      const auto devices = listAttribute(element, "device");
      if (devices.empty()) {
        entries[name] = value;
      }
      for (const auto& device : devices) {
        entries[name + device] = value;
      }
      // The key carries no device name, so with several unit elements the last one decides
      // "unitattr", and one without the attribute resets it to "".
      if (name == "unit") {
        entries["unitattr"] = element.get<std::string>("<xmlattr>.unit", "");
      }
    } else if (name == "option") {
      addOption(element, entries);
    }
  }

  const NodeOptionTable& getOptions() const override { return options_; }

 private:
  void addOption(const boost::property_tree::ptree& element, NodePropsMap& entries) {
    // A missing attribute reads as "", which the number conversion rejects too. The text is kept
    // beside the number because the keyword entries store it as written, while the option table is
    // keyed by the number.
    const auto valueText = element.get<std::string>("<xmlattr>.value", "");
    // Throws for a value that is not a number; the database stops loading.
    const int value = std::stoi(valueText);
    for (const auto& [childName, child] : element) {
      if (childName != "desc") {
        continue;
      }
      const auto devices = listAttribute(child, "device");
      const auto keywords = listAttribute(child, "keyword");
      const auto description = makeDescriptionWithKeywords(child.data(), keywords);
      // A desc child without devices is filed under "all", one with devices under each of their
      // names. For value 3, keyword "on" and device "X", this sets options_[3]["X"] and
      // entries["onX"] = "3"; without the device it sets options_[3]["all"] and entries["on"] =
      // "3".
      if (devices.empty()) {
        options_[value]["all"] = description;
        for (const auto& keyword : keywords) {
          entries[keyword] = valueText;
        }
      }
      for (const auto& device : devices) {
        options_[value][device] = description;
        for (const auto& keyword : keywords) {
          entries[keyword + device] = valueText;
        }
      }
    }
  }

  GenericNodePropsContext::FormulaPredicate predicate_;
  // Keyed by option value, then by device name or "all".
  NodeOptionTable options_;
};

class GenericNodePropsItemExtras : public NodePropsItemExtrasBase {
 public:
  explicit GenericNodePropsItemExtras(std::shared_ptr<NodeRuleExtrasBase> rule) : rule_(std::move(rule)) {}

  // An item of a rule without extension (the preset default rule after a
  // failed load) has no options.
  NodeOptionTable getNodeRuleExtrasOptions() const override { return rule_ ? rule_->getOptions() : NodeOptionTable(); }

 private:
  // Shared ownership keeps the option table alive for as long as an item refers to it.
  std::shared_ptr<NodeRuleExtrasBase> rule_;
};

}  // namespace

GenericNodePropsContext::GenericNodePropsContext(std::string name, NodePropsDataSpan data,
                                                 PathPreprocessor pathPreprocessor, FormulaPredicate formulaPredicate)
    : name_(std::move(name)),
      data_(data),
      pathPreprocessor_(std::move(pathPreprocessor)),
      formulaPredicate_(std::move(formulaPredicate)) {}

std::string GenericNodePropsContext::getRootNode() const { return "nodeProps"; }

std::shared_ptr<NodeRuleExtrasBase> GenericNodePropsContext::makeNodeRuleExtras() const {
  // A new object per call keeps the option tables of different rules apart.
  return std::make_shared<GenericNodeRuleExtras>(formulaPredicate_);
}

std::shared_ptr<NodePropsItemExtrasBase> GenericNodePropsContext::resolveNodePropsItemExtras(
    const NodeRule& rule, const std::string&, const PathMatch&) const {
  // The path and the match are ignored: items of the same rule get the same options.
  return std::make_shared<GenericNodePropsItemExtras>(rule.getNodeRuleExtras());
}

std::string GenericNodePropsContext::preprocessPath(const std::string& path) const {
  // An empty callback leaves the path as it is.
  return pathPreprocessor_ ? pathPreprocessor_(path) : path;
}

void GenericNodePropsContext::warnForUnknownPath(const std::string& path) const {
  // name_ is used for the message even if the properties came from the array.
  TOLVA_LOG(warning) << "No entry for " << path << " in " << boost::filesystem::path(name_).filename();
}

void GenericNodePropsContext::readNodePTree(boost::property_tree::ptree& tree) const {
  TOLVA_LOG(debug) << "Try to load node properties from file " << boost::filesystem::absolute(name_);
  std::ifstream file(name_, std::ios::binary);
  // The array is used only when the file cannot be opened. A file that opens but does not parse is
  // not followed by a second attempt with the array.
  if (!file) {
    TOLVA_LOG(info) << "Using node properties from array (size: " << data_.size() << ")";
    // An empty span parses as an empty document, which fails like any malformed one.
    std::string text = data_.data() != nullptr ? std::string(data_.data(), data_.size()) : std::string();
    tree = parseXml(std::move(text), "node properties of " + name_, kXmlFlags);
    return;
  }
  TOLVA_LOG(status) << "Using node properties from file " << boost::filesystem::path(name_).filename();
  std::string text(std::istreambuf_iterator<char>(file), {});
  tree = parseXml(std::move(text), name_, kXmlFlags);
}

}  // namespace tolva
