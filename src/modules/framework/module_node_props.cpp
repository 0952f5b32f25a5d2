/*
 * Answers queries about a module's parameters by joining its sorted node list with the embedded
 * parameter document. A caller's path is first reduced to its local form, which is the key for
 * both the node search and the document rules. Plain listing returns paths, and the JSON listing
 * builds on it, turning each listed path back into a node to describe it.
 */
#include "modules/framework/module_node_props.h"

#include <algorithm>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/logging/log_record.h"
#include "base/utils/path_utils.h"
#include "device/node_props/node_props_documents.h"

namespace tolva {

std::string getLocalPath(std::string const& moduleName, std::string const& path) {
  std::string local = path;
  // For module sweep, "/sweep/start" loses "sweep/" and keeps its own slash, while "sweep/Start"
  // becomes "Start" and gets its slash below.
  if (auto const at = local.find(moduleName + "/"); at != std::string::npos) {
    local.erase(at, moduleName.size() + 1);
  }
  std::locale const locale;
  for (auto& c : local) c = std::tolower(c, locale);
  if (local.empty() || local.front() != '/') local.insert(local.begin(), '/');
  return local;
}

// Only the address of the parameter document is kept, so the document must outlive this object.
ModuleNodeProps::ModuleNodeProps(std::string moduleName, std::vector<Node> nodes)
    : moduleName_(std::move(moduleName)), nodes_(std::move(nodes)), props_(&moduleNodeProps()) {}

// The binary search relies on nodes_ being sorted by path. The pointer returned points into nodes_
// and is null when no path matches exactly.
ModuleNodeProps::Node const* ModuleNodeProps::findNode(std::string const& localPath) const {
  auto const it = std::lower_bound(nodes_.begin(), nodes_.end(), localPath,
                                   [](Node const& node, std::string const& path) { return node.path < path; });
  return it != nodes_.end() && it->path == localPath ? &*it : nullptr;
}

std::vector<std::string> ModuleNodeProps::listWildcard(std::string const& expression, std::string const& prefix,
                                                       bool recursive) const {
  std::vector<std::string> result;
  if (!isValidPathExpression(expression)) {
    TOLVA_LOG(warning) << "Invalid path expression in listNodes(). Returning empty node list.";
    return result;
  }
  auto const regex = makePathRegex(expression, recursive);
  for (auto const& node : nodes_) {
    if (isBranch(node.path, regex)) result.push_back(prefix + node.path);
  }
  return result;
}

std::vector<std::string> ModuleNodeProps::listNodes(std::string const& path, unsigned int flags) const {
  bool const recursive = (flags & 1U) != 0;
  std::string local = getLocalPath(path);
  bool const named = path == moduleName_;
  std::string const prefix = named || boost::algorithm::starts_with(path, moduleName_ + "/") ? moduleName_ : "";
  if (named) local.clear();
  if (isWildcardPath(local)) return listWildcard(local, prefix, recursive);
  // An exact match comes back as the caller wrote it, with its own case and prefix.
  if (findNode(local)) return {path};
  if (recursive) return listWildcard(local + "/*", prefix, recursive);
  return {};
}

std::string ModuleNodeProps::listNodesJson(std::string const& path, unsigned int flags) const {
  namespace pt = boost::property_tree;
  pt::ptree result;
  // The added bits include the recursive one, so a branch lists its parameters here whatever flags
  // the caller passed.
  for (auto const& listed : listNodes(path, flags | 7U)) {
    auto const* node = findNode(getLocalPath(listed));
    if (!node) continue;
    auto const rulePath = props_->getFallbackPath(node->path, moduleName_);
    pt::ptree entry;
    // A property tree splits keys at dots by default. The null separator keeps each key whole,
    // which matters most for the listed path below.
    entry.put(pt::ptree::path_type("Node", '\0'), listed);
    entry.put(pt::ptree::path_type("Description", '\0'), props_->getProp(rulePath, "desc"));
    entry.put(pt::ptree::path_type("Properties", '\0'), node->readOnly ? "Read" : "Read, Write");
    auto unit = props_->getProp(rulePath, "unit");
    // The document's own unit wins; without one, a parameter whose unit follows an input shows
    // "Dependent".
    if (unit.empty()) unit = props_->getProp(rulePath, "unitattr") == "input" ? "Dependent" : "None";
    entry.put(pt::ptree::path_type("Unit", '\0'), unit);
    auto const options = props_->getOptionsPTree(rulePath, "");
    entry.put(pt::ptree::path_type("Type", '\0'), options.empty() ? node->type : "Integer (enumerated)");
    if (!options.empty()) entry.add_child(pt::ptree::path_type("Options", '\0'), options);
    result.add_child(pt::ptree::path_type(listed, '\0'), entry);
  }
  // The JSON writer renders an empty tree as an empty string, not an object.
  if (result.empty()) return "{\n}\n";
  std::ostringstream out;
  // A new stream takes the global locale, which the process may have changed.
  out.imbue(std::locale::classic());
  pt::write_json(out, result, true);
  return out.str();
}

std::optional<int> ModuleNodeProps::resolveKeywordValue(std::string const& path, std::string const& keyword) const {
  // By the local path, so that the rule is found whether or not the caller put
  // the module name in front.
  return props_->resolveKeywordValue(getLocalPath(path), "", keyword, moduleName_);
}

}  // namespace tolva
