/*
 * Turns a rule document into a tree of regex rules and resolves node paths against it. The
 * NodeProps constructor reads the document through its context and builds the rules. A query goes
 * through resolve(), which makes a cache key of the path and, on a miss, walks the rules one path
 * component at a time. The rule found evaluates its formulas with the groups captured from the
 * whole path, and the plain entries are merged in after them. A path that no rule matches gets the
 * default rule.
 */
#include "device/node_props/node_props.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

// As a Perl regex, "$" demands the end of a line exactly where "-" has to follow, so no text can
// match this.
std::string const& kNoMatch = neverDestroyed<std::string>("$-NO-MATCH-");

// Path components; adjacent separators count as one and a leading "/" makes
// no difference, while a trailing one leaves an empty last component.
std::vector<std::string> splitComponents(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
  // An empty text splits into one empty piece, so it ends up with no components and no rule
  // matches it.
  if (!pieces.empty() && pieces.front().empty()) {
    pieces.erase(pieces.begin());
  }
  return pieces;
}

}  // namespace

std::string const& NodePropName::preprocessor = neverDestroyed<std::string>("preprocessor");

void NodeRuleExtrasBase::addEntriesFromPTree(const std::string&, const boost::property_tree::ptree&, NodePropsMap&) {}

const NodeOptionTable& NodeRuleExtrasBase::getOptions() const {
  static NodeOptionTable const& empty = neverDestroyed<NodeOptionTable>();
  return empty;
}

NodeOptionTable NodePropsItemExtrasBase::getNodeRuleExtrasOptions() const { return {}; }

NodeRule::NodeRule() : levelPattern_(kNoMatch, Regex::perl), fullPattern_(levelPattern_) {}

// A nested rule repeats the pattern from the root and picks the piece at its own level: with
// "/a/b", a level 0 rule compares "a" and a level 1 rule "b". The pattern is cut at every "/", so
// the regex of one component can't contain a slash.
NodeRule::NodeRule(const std::shared_ptr<NodePropsContextBase>& context, std::size_t level,
                   const boost::property_tree::ptree& element)
    : level_(level), extras_(context->makeNodeRuleExtras()) {
  const auto pattern = element.get<std::string>("<xmlattr>.match", kNoMatch);
  const auto pieces = splitComponents(pattern);
  if (level_ < pieces.size()) {
    levelPattern_.assign(pieces[level_], Regex::perl);
    fullPattern_.assign(pattern, Regex::perl);
  }
  for (const auto& [name, child] : element) {
    if (name == "leafRule" || name == "branchRule") {
      children_.emplace_back(context, level_ + 1, child);
    } else if (extras_->isFormulaProp(name)) {
      formulas_[name] = child.data();
    } else {
      extras_->addEntriesFromPTree(name, child, entries_);
    }
  }
}

// Sets found only on success. Siblings are tried in document order and the first that matches to
// the end wins. A path may end at a branch, but one that goes deeper than the rules fails: three
// components find nothing through a level 1 rule without children.
bool NodeRule::match(const std::vector<std::string>& components, const NodeRule*& found) const {
  // A rule nested deeper than its pattern reaches has no pattern and matches nothing.
  if (level_ >= components.size() || levelPattern_.empty()) {
    return false;
  }
  if (!boost::regex_match(components[level_], levelPattern_)) {
    return false;
  }
  if (level_ + 1 < components.size()) {
    for (const auto& child : children_) {
      if (child.match(components, found)) {
        return true;
      }
    }
    return false;
  }
  found = this;
  return true;
}

// match keeps pointers into path, so the caller's string must outlive it unchanged.
NodePropsMap NodeRule::calculateProperties(const std::string& path, PathMatch& match) const {
  if (fullPattern_.empty() ||
      !boost::regex_match(path.data(), path.data() + path.size(), match, fullPattern_)) {
    // A failed match leaves the contents unspecified, hence the reset; the formulas are evaluated
    // all the same.
    match = PathMatch();
  }
  return tolva::calculateProperties(formulas_, match);
}

NodePropsItem::NodePropsItem(const NodeRule& rule, std::string path, const NodePropsContextBase& context)
    : path_(std::move(path)) {
  // match_ points into the buffer of path_, so path_ has to be in place first and the item can't
  // be copied.
  properties_ = rule.calculateProperties(path_, match_);
  extras_ = context.resolveNodePropsItemExtras(rule, path_, match_);
  for (const auto& entry : rule.getEntries()) {
    properties_.insert(entry);  // a formula of the same key wins
  }
}

NodeProps::NodeProps(std::shared_ptr<NodePropsContextBase> context) : context_(std::move(context)) {
  try {
    boost::property_tree::ptree tree;
    context_->readNodePTree(tree);
    // A missing root node throws here; the database then has no rules and each path falls to an
    // empty default rule.
    const auto& root = tree.get_child(boost::property_tree::ptree::path_type(context_->getRootNode(), '.'));
    for (const auto& [name, child] : root) {
      if (name == "defaultNodeRule") {
        defaultRule_ = NodeRule(context_, 0, child);
      } else if (name == "branchRule" || name == "leafRule") {
        rules_.emplace_back(context_, 0, child);
      }
    }
  } catch (...) {
    TOLVA_LOG(warning) << "Can't parse node properties data - node properties will not be available.";
  }
}

// get() copies the cache under the other's lock; the resolved items themselves are shared by both
// databases.
NodeProps::NodeProps(const NodeProps& other)
    : context_(other.context_),
      rules_(other.rules_),
      defaultRule_(other.defaultRule_),
      preprocessors_(other.preprocessors_),
      cache_(other.cache_.get()) {}

// Only the address is kept, so the preprocessor must outlive this database and its copies.
void NodeProps::registerPreprocessor(const ValuePreprocessor& preprocessor) {
  preprocessors_.push_back(&preprocessor);
}

const NodePropsItem& NodeProps::getNodePropsItem(const std::string& path) const { return resolve(path, true); }

// The cache stays locked from lookup to insertion, so two threads can't resolve one key twice. The
// context is called under that lock to warn and to resolve extras, and must not query this
// database from there. The returned reference stays valid because entries are never removed and a
// rehash doesn't move the items.
const NodePropsItem& NodeProps::resolve(const std::string& path, bool warnIfUnknown) const {
  const auto key = context_->preprocessPath(path);
  auto cache = cache_.synchronize();
  if (auto it = cache->find(key); it != cache->end()) {
    return *it->second;
  }
  const auto components = splitComponents(key);
  const NodeRule* found = nullptr;
  for (const auto& rule : rules_) {
    if (rule.match(components, found)) {
      break;
    }
  }
  if (found == nullptr) {
    if (warnIfUnknown) {
      context_->warnForUnknownPath(key);
    }
    // The fallback is cached like a known path, so later queries of this key don't warn again.
    found = &defaultRule_;
  }
  auto item = std::make_shared<const NodePropsItem>(*found, key, *context_);
  const auto& result = *item;
  cache->emplace(key, std::move(item));
  return result;
}

std::string NodeProps::getProp(const std::string& path, const std::string& key) const {
  const auto& props = getNodePropsItem(path).getNodeProps();
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

std::shared_ptr<NodePropsItemExtrasBase> NodeProps::getPropExtras(const std::string& path) const {
  return getNodePropsItem(path).getNodePropsItemExtras();
}

}  // namespace tolva
