#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/synchronized_value.hpp>

#include "base/utils/regex.h"
#include "device/node_props/property_formula.h"
#include "device/node_props/value_preprocessor.h"

namespace tolva {

// Option value -> device key ("RHVQA4", "KX4" or "all") -> description with
// keywords. Iterates in ascending order of the value.
using NodeOptionTable = std::map<int, std::map<std::string, std::string>>;
using NodePropsMap = std::map<std::string, std::string>;

class NodeRule;

struct NodePropName {
  // The property key under which a rule names its value preprocessor.
  static const std::string& preprocessor;
};

// The per-rule extension: interprets the property elements of a rule.
class NodeRuleExtrasBase {
 public:
  virtual ~NodeRuleExtrasBase() = default;
  virtual bool isFormulaProp(const std::string& name) const = 0;
  virtual void addEntriesFromPTree(const std::string& name, const boost::property_tree::ptree& element,
                                   NodePropsMap& entries);
  virtual const NodeOptionTable& getOptions() const;
};

// The per-item extension.
class NodePropsItemExtrasBase {
 public:
  virtual ~NodePropsItemExtrasBase() = default;
  virtual NodeOptionTable getNodeRuleExtrasOptions() const;
};

// Supplies the rule document and everything the database does not know of
// its format below the rule level.
class NodePropsContextBase {
 public:
  virtual ~NodePropsContextBase() = default;
  virtual std::string getRootNode() const = 0;
  virtual std::shared_ptr<NodeRuleExtrasBase> makeNodeRuleExtras() const = 0;
  virtual std::shared_ptr<NodePropsItemExtrasBase> resolveNodePropsItemExtras(const NodeRule& rule,
                                                                              const std::string& path,
                                                                              const PathMatch& match) const = 0;
  // The cache key of a path.
  virtual std::string preprocessPath(const std::string& path) const = 0;
  virtual void warnForUnknownPath(const std::string& path) const = 0;
  virtual void readNodePTree(boost::property_tree::ptree& tree) const = 0;
};

// One rule of the tree: matches the path component at its level and hands
// the rest of the path to its children.
class NodeRule {
 public:
  NodeRule();
  NodeRule(const std::shared_ptr<NodePropsContextBase>& context, std::size_t level,
           const boost::property_tree::ptree& element);

  // Finds the rule of the last component, backtracking over siblings.
  bool match(const std::vector<std::string>& components, const NodeRule*& found) const;
  // Matches the path against the full pattern and evaluates the formulas.
  NodePropsMap calculateProperties(const std::string& path, PathMatch& match) const;

  const NodePropsMap& getEntries() const { return entries_; }
  const std::shared_ptr<NodeRuleExtrasBase>& getNodeRuleExtras() const { return extras_; }

 private:
  std::size_t level_ = 0;
  Regex levelPattern_;
  Regex fullPattern_;
  std::map<std::string, std::string> formulas_;
  NodePropsMap entries_;
  std::shared_ptr<NodeRuleExtrasBase> extras_;
  std::vector<NodeRule> children_;
};

// The resolved properties of one path. Immutable once built.
class NodePropsItem {
 public:
  NodePropsItem(const NodeRule& rule, std::string path, const NodePropsContextBase& context);
  NodePropsItem(const NodePropsItem&) = delete;
  NodePropsItem& operator=(const NodePropsItem&) = delete;

  const std::string& path() const { return path_; }
  const NodePropsMap& getNodeProps() const { return properties_; }
  const std::shared_ptr<NodePropsItemExtrasBase>& getNodePropsItemExtras() const { return extras_; }

 private:
  std::string path_;
  PathMatch match_;
  NodePropsMap properties_;
  std::shared_ptr<NodePropsItemExtrasBase> extras_;
};

// Answers questions about node paths from a rule document: descriptions,
// units, options with keywords, value preprocessors. Each distinct path is
// resolved once and cached for the lifetime of the database; any thread may
// query.
class NodeProps {
 public:
  using OptionVisitor =
      std::function<bool(const std::string& value, const std::vector<std::string>& keywords, const std::string& desc)>;

  // Never throws for a bad document: it logs and keeps what it could read.
  explicit NodeProps(std::shared_ptr<NodePropsContextBase> context);
  NodeProps(const NodeProps& other);
  NodeProps& operator=(const NodeProps&) = delete;

  // Registration belongs to the one-time set-up, before any query.
  void registerPreprocessor(const ValuePreprocessor& preprocessor);

  const NodePropsItem& getNodePropsItem(const std::string& path) const;
  std::string getProp(const std::string& path, const std::string& key) const;
  std::shared_ptr<NodePropsItemExtrasBase> getPropExtras(const std::string& path) const;

  // `device` is a device type or family name, or empty.
  std::string resolveDeviceProp(const std::string& path, const std::string& prop, const std::string& device) const;
  std::string getUnit(const std::string& path, const std::string& device) const;
  bool existingNode(const std::string& path) const;
  std::string getFallbackPath(const std::string& path, const std::string& prefix) const;
  void applyToOptions(const std::string& path, const std::string& device, const OptionVisitor& visit,
                      const std::string& prefix) const;
  std::vector<std::string> getFilteredKeywords(const std::string& path, const std::string& device,
                                               const std::vector<std::string>& keywords,
                                               const std::string& value) const;
  boost::property_tree::ptree getOptionsPTree(const std::string& path, const std::string& device) const;
  std::optional<int> resolveKeywordValue(const std::string& path, const std::string& device,
                                         const std::string& keyword, const std::string& prefix) const;
  const ValuePreprocessor& getPreprocessor(const std::string& path, const std::string& device) const;
  bool hasPropIgnoreDevice(const std::string& path, const std::string& prop) const;

 private:
  using ItemCache = std::unordered_map<std::string, std::shared_ptr<const NodePropsItem>>;

  const NodePropsItem& resolve(const std::string& path, bool warnIfUnknown) const;

  std::shared_ptr<NodePropsContextBase> context_;
  std::vector<NodeRule> rules_;
  NodeRule defaultRule_;
  std::vector<const ValuePreprocessor*> preprocessors_;
  mutable boost::synchronized_value<ItemCache> cache_;
};

// An option's description with its keywords: "\"k1\", \"k2\": description".
std::string makeDescriptionWithKeywords(const std::string& description, const std::vector<std::string>& keywords);
std::pair<std::string, std::vector<std::string>> parseDescriptionWithKeywords(std::string text);

}  // namespace tolva
