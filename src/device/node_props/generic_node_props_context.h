#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "device/node_props/node_props.h"

namespace tolva {

// A view of a rule document held in memory; it owns nothing.
class NodePropsDataSpan {
 public:
  NodePropsDataSpan() = default;
  NodePropsDataSpan(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit NodePropsDataSpan(const std::string& text) : data_(text.data()), size_(text.size()) {}

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The rule document in XML: a file of the document's name in the current
// working directory when there is one, else the document built into the
// library. Interprets descriptions, units, preprocessor names and options
// with keywords; logs unknown paths. Immutable once built.
class GenericNodePropsContext : public NodePropsContextBase {
 public:
  using PathPreprocessor = std::function<std::string(const std::string&)>;
  using FormulaPredicate = std::function<bool(const std::string&)>;

  GenericNodePropsContext(std::string name, NodePropsDataSpan data, PathPreprocessor pathPreprocessor = {},
                          FormulaPredicate formulaPredicate = {});

  std::string getRootNode() const override;
  std::shared_ptr<NodeRuleExtrasBase> makeNodeRuleExtras() const override;
  std::shared_ptr<NodePropsItemExtrasBase> resolveNodePropsItemExtras(const NodeRule& rule, const std::string& path,
                                                                      const PathMatch& match) const override;
  std::string preprocessPath(const std::string& path) const override;
  void warnForUnknownPath(const std::string& path) const override;
  void readNodePTree(boost::property_tree::ptree& tree) const override;

 private:
  std::string name_;
  NodePropsDataSpan data_;
  PathPreprocessor pathPreprocessor_;
  FormulaPredicate formulaPredicate_;
};

}  // namespace tolva
