#include "sim/node_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <boost/json.hpp>

#include "base/errors/assertion.h"
#include "base/errors/vector_element_type.h"
#include "device/node_props/node_props_documents.h"

namespace tolva::sim {

struct NodeStore::Entry {
  std::string name;
  std::string path;
  Entry* parent = nullptr;
  std::vector<std::unique_ptr<Entry>> children;
  bool leaf = false;
  NodeType type = NodeType::int64;
  std::uint32_t props = 0;
  bool acceptsBytes = false;
  NodeValue value;
  std::uint64_t timestamp = 0;
  WriteHooks hooks;
  std::map<SubscriberId, std::shared_ptr<StreamSink>> subscribers;
  // A vector arriving in blocks: the elements so far and how many are in.
  struct Pending {
    QXVectorElementType_enum elementType;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Pending> pending;

  std::string_view root() const {
    auto rest = std::string_view(path).substr(1);
    return rest.substr(0, rest.find('/'));
  }
};

namespace {

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upperCopy(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = text.find(separator);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return parts;
}

std::vector<std::string_view> tokens(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto part : splitOn(path, '/')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// "*" matches any run of characters, also none; everything else itself.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every numbered level is channel 0: one instance of repeated channels.
bool isBaseChannel(std::string_view path) {
  for (auto token : tokens(path)) {
    if (isNumber(token) && token != "0") return false;
  }
  return true;
}

bool isFiniteValue(double v) { return std::isfinite(v); }

}  // namespace

char const* toString(WriteStatus status) {
  switch (status) {
    case WriteStatus::ok: return "ok";
    case WriteStatus::notFound: return "not found";
    case WriteStatus::readOnly: return "read only";
    case WriteStatus::typeMismatch: return "type mismatch";
    case WriteStatus::invalidValue: return "invalid value";
    case WriteStatus::invalidKeyword: return "invalid keyword";
    case WriteStatus::tooLarge: return "too large";
  }
  return "unknown";
}

NodeStore::NodeStore() : root_(std::make_unique<Entry>()) { root_->path = "/"; }
NodeStore::~NodeStore() = default;

namespace {

// Absolute, lower case, without empty parts: what clients mostly send.
bool isNormal(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  char previous = 0;
  for (char const c : path) {
    if ((c == '/' && previous == '/') || (c >= 'A' && c <= 'Z')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

std::string NodeStore::normalize(std::string_view path) {
  if (isNormal(path)) return std::string(path);
  std::string out = "/";
  for (auto token : tokens(path)) {
    if (out.size() > 1) out += '/';
    out += lowerCopy(token);
  }
  return out;
}

void NodeStore::setClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void NodeStore::setRootModel(std::string const& root, std::string model) {
  std::lock_guard lock(mutex_);
  models_[lowerCopy(root)] = std::move(model);
}

void NodeStore::add(NodeSpec spec) {
  auto const path = normalize(spec.path);
  std::lock_guard lock(mutex_);
  Entry* node = root_.get();
  for (auto token : tokens(path)) {
    if (node->leaf) throw std::logic_error("sim: node below the leaf " + node->path);
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](auto const& child) { return child->name == token; });
    if (it == node->children.end()) {
      auto child = std::make_unique<Entry>();
      child->name = std::string(token);
      child->path = (node == root_.get() ? "" : node->path) + "/" + child->name;
      child->parent = node;
      byPath_[child->path] = child.get();
      node->children.push_back(std::move(child));
      node = node->children.back().get();
    } else {
      node = it->get();
    }
  }
  if (!node->children.empty()) throw std::logic_error("sim: leaf over a branch " + path);
  node->leaf = true;
  node->type = spec.type;
  node->props = spec.props;
  node->acceptsBytes = spec.acceptsBytes;
  node->value = std::move(spec.initial);
}

void NodeStore::onWrite(std::string const& path, WriteHook hook) {
  std::lock_guard lock(mutex_);
  auto* entry = lookup(normalize(path));
  if (!entry || !entry->leaf) throw std::logic_error("sim: write hook for an unknown node " + path);
  auto hooks = entry->hooks ? std::make_shared<std::vector<WriteHook>>(*entry->hooks)
                            : std::make_shared<std::vector<WriteHook>>();
  hooks->push_back(std::move(hook));
  entry->hooks = std::move(hooks);
}

void NodeStore::onRead(std::string const& path, ReadHook hook) {
  std::lock_guard lock(mutex_);
  auto const normalized = normalize(path);
  auto* entry = lookup(normalized);
  if (!entry || !entry->leaf) throw std::logic_error("sim: read hook for an unknown node " + path);
  readHooks_[normalized].push_back(std::move(hook));
}

void NodeStore::onSubscribe(std::string const& path, SubscribeHook hook) {
  std::lock_guard lock(mutex_);
  auto const normalized = normalize(path);
  auto* entry = lookup(normalized);
  if (!entry || !entry->leaf) throw std::logic_error("sim: subscribe hook for an unknown node " + path);
  subscribeHooks_[normalized].push_back(std::move(hook));
}

std::optional<NodeSnapshot> NodeStore::read(std::string_view path) {
  auto const normalized = normalize(path);
  std::vector<ReadHook> hooks;
  {
    std::lock_guard lock(mutex_);
    auto it = readHooks_.find(normalized);
    if (it != readHooks_.end()) hooks = it->second;
  }
  for (auto const& hook : hooks) hook(*this, normalized);
  return find(normalized);
}

NodeStore::Entry* NodeStore::lookup(std::string_view normalized) const {
  if (normalized == "/") return root_.get();
  auto it = byPath_.find(normalized);
  return it == byPath_.end() ? nullptr : it->second;
}

bool NodeStore::contains(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto* entry = lookup(normalize(path));
  return entry && entry != root_.get();
}

std::optional<NodeSnapshot> NodeStore::find(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto* entry = lookup(normalize(path));
  if (!entry || !entry->leaf) return std::nullopt;
  return NodeSnapshot{entry->path, entry->type, entry->props, entry->value, entry->timestamp};
}

std::uint64_t NodeStore::stampFor(Entry const& entry) const { return clock_ ? clock_(entry.root()) : 0; }

std::string NodeStore::modelOf(Entry const& entry) const {
  auto it = models_.find(std::string(entry.root()));
  return it == models_.end() ? std::string() : it->second;
}

// Matches each comma-separated expression level by level. `bases` receives,
// per match, the node that names are relative to: the deepest level written
// without a wildcard, or the match itself.
void NodeStore::collectMatches(std::string_view expression, std::vector<Entry const*>& out,
                               std::vector<Entry const*>* bases) const {
  for (auto part : splitOn(expression, ',')) {
    auto const lowered = lowerCopy(part);
    auto const levels = tokens(lowered);
    std::vector<Entry const*> current{root_.get()};
    Entry const* base = root_.get();
    bool wild = false;
    for (auto level : levels) {
      bool const hasStar = level.find('*') != std::string_view::npos;
      wild = wild || hasStar;
      std::vector<Entry const*> next;
      for (auto const* node : current) {
        for (auto const& child : node->children) {
          if (hasStar ? wildcardMatch(level, child->name) : child->name == level) next.push_back(child.get());
        }
      }
      current = std::move(next);
      if (!wild && !current.empty()) base = current.front();
    }
    for (auto const* match : current) {
      out.push_back(match);
      if (bases) bases->push_back(wild ? base : match);
    }
  }
}

std::vector<std::string> NodeStore::leaves(std::string_view expression) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry const*> matches;
  collectMatches(expression, matches, nullptr);
  std::vector<std::string> out;
  std::function<void(Entry const*)> walk = [&](Entry const* node) {
    if (node->leaf) {
      if (std::find(out.begin(), out.end(), node->path) == out.end()) out.push_back(node->path);
      return;
    }
    for (auto const& child : node->children) walk(child.get());
  };
  for (auto const* match : matches) walk(match);
  return out;
}

namespace {

// The value a node of `type` takes for `value`, or why it does not.
WriteStatus convertForNode(NodeType type, NodeValue const& value, NodeValue& converted) {
  switch (type) {
    case NodeType::int64:
      if (auto const* i = std::get_if<std::int64_t>(&value)) {
        converted = *i;
        return WriteStatus::ok;
      }
      if (auto const* d = std::get_if<double>(&value)) {
        if (!isFiniteValue(*d) || std::fabs(*d) >= 9.2e18) return WriteStatus::invalidValue;
        converted = static_cast<std::int64_t>(std::llround(*d));
        return WriteStatus::ok;
      }
      return WriteStatus::typeMismatch;
    case NodeType::real:
      if (auto const* i = std::get_if<std::int64_t>(&value)) {
        converted = static_cast<double>(*i);
        return WriteStatus::ok;
      }
      if (auto const* d = std::get_if<double>(&value)) {
        if (!isFiniteValue(*d)) return WriteStatus::invalidValue;
        converted = *d;
        return WriteStatus::ok;
      }
      return WriteStatus::typeMismatch;
    case NodeType::complex:
      if (auto const* c = std::get_if<std::complex<double>>(&value)) {
        if (!isFiniteValue(c->real()) || !isFiniteValue(c->imag())) return WriteStatus::invalidValue;
        converted = *c;
        return WriteStatus::ok;
      }
      return WriteStatus::typeMismatch;
    case NodeType::string:
      if (auto const* s = std::get_if<std::string>(&value)) {
        converted = *s;
        return WriteStatus::ok;
      }
      if (auto const* b = std::get_if<Bytes>(&value)) {
        converted = std::string(b->begin(), b->end());
        return WriteStatus::ok;
      }
      return WriteStatus::typeMismatch;
    case NodeType::bytes:
      if (auto const* b = std::get_if<Bytes>(&value)) {
        converted = *b;
        return WriteStatus::ok;
      }
      if (auto const* s = std::get_if<std::string>(&value)) {
        converted = Bytes(s->begin(), s->end());
        return WriteStatus::ok;
      }
      return WriteStatus::typeMismatch;
    case NodeType::vector:
      if (auto const* v = std::get_if<VectorValue>(&value)) {
        if (v->elementType > QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE ||
            v->bytes.size() % vectorElementSizeInBytes(v->elementType) != 0) {
          return WriteStatus::invalidValue;
        }
        converted = *v;
        return WriteStatus::ok;
      }
      return WriteStatus::typeMismatch;
    case NodeType::demodSample:
    case NodeType::scopeWave:
    case NodeType::counterSample:
    case NodeType::triggerSample:
    case NodeType::impedanceSample:
    case NodeType::auxinSample:
    case NodeType::dioSample:
    case NodeType::pidErrorSample:
      return WriteStatus::readOnly;
  }
  TOLVA_UNREACHABLE("a node holds one of the node types");
}

std::optional<int> keywordValue(std::string const& path, std::string const& model, std::string const& keyword) {
  try {
    return sessionNodeProps().resolveKeywordValue(path, model, keyword, "");
  } catch (std::exception const&) {
    return std::nullopt;
  }
}

}  // namespace

void NodeStore::notify(Entry const& entry, WriteHooks& hooks, std::vector<std::shared_ptr<StreamSink>>& sinks,
                       NodeSnapshot& snapshot) const {
  snapshot = NodeSnapshot{entry.path, entry.type, entry.props, entry.value, entry.timestamp};
  hooks = entry.hooks;
  for (auto const& [who, sink] : entry.subscribers) sinks.push_back(sink);
}

void NodeStore::runAfterWrite(NodeSnapshot const& snapshot, WriteHooks const& hooks,
                              std::vector<std::shared_ptr<StreamSink>> const& sinks) {
  StreamBatch batch;
  batch.path = snapshot.path;
  batch.type = snapshot.type;
  batch.isValue = true;
  batch.count = 1;
  batch.value = &snapshot.value;
  batch.timestamp = snapshot.timestamp;
  for (auto const& sink : sinks) sink->deliver(batch);
  if (!hooks) return;
  for (auto const& hook : *hooks) hook(*this, snapshot);
}

WriteResult NodeStore::write(std::string_view path, NodeValue const& value) {
  WriteResult result;
  WriteHooks hooks;
  std::vector<std::shared_ptr<StreamSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    auto* entry = lookup(normalize(path));
    if (!entry || !entry->leaf) {
      result.node.path = normalize(path);
      return result;
    }
    auto snapshotOnly = [&](WriteStatus status) {
      result.status = status;
      result.node = NodeSnapshot{entry->path, entry->type, entry->props, entry->value, entry->timestamp};
      return result;
    };
    if (!(entry->props & propWrite)) return snapshotOnly(WriteStatus::readOnly);

    NodeValue converted;
    WriteStatus status = WriteStatus::ok;
    bool const isText = std::holds_alternative<std::string>(value) || std::holds_alternative<Bytes>(value);
    if (entry->type == NodeType::int64 && entry->acceptsBytes && std::holds_alternative<Bytes>(value)) {
      // A program image: taken when it fits, the node keeps reporting its room.
      auto const room = std::get<std::int64_t>(entry->value);
      if (static_cast<std::int64_t>(std::get<Bytes>(value).size()) > room) return snapshotOnly(WriteStatus::tooLarge);
      converted = entry->value;
    } else if (entry->type == NodeType::int64 && isText) {
      std::string text = std::holds_alternative<std::string>(value)
                             ? std::get<std::string>(value)
                             : std::string(std::get<Bytes>(value).begin(), std::get<Bytes>(value).end());
      auto resolved = keywordValue(entry->path, modelOf(*entry), text);
      if (!resolved) return snapshotOnly(WriteStatus::invalidKeyword);
      converted = static_cast<std::int64_t>(*resolved);
    } else {
      status = convertForNode(entry->type, value, converted);
    }
    if (status != WriteStatus::ok) return snapshotOnly(status);
    entry->value = std::move(converted);
    entry->timestamp = stampFor(*entry);
    entry->pending.reset();
    notify(*entry, hooks, sinks, result.node);
    result.status = WriteStatus::ok;
  }
  runAfterWrite(result.node, hooks, sinks);
  return result;
}

WriteResult NodeStore::writeVectorBlock(std::string_view path, QXVectorElementType_enum elementType,
                                        std::uint64_t total, std::uint64_t offset,
                                        std::span<std::uint8_t const> elements) {
  WriteResult result;
  WriteHooks hooks;
  std::vector<std::shared_ptr<StreamSink>> sinks;
  bool complete = false;
  {
    std::lock_guard lock(mutex_);
    auto* entry = lookup(normalize(path));
    if (!entry || !entry->leaf) {
      result.node.path = normalize(path);
      return result;
    }
    // Without the value: a vector sent in many blocks would be copied whole once per block.
    result.node = NodeSnapshot{entry->path, entry->type, entry->props, {}, entry->timestamp};
    if (!(entry->props & propWrite)) {
      result.status = WriteStatus::readOnly;
      return result;
    }
    if (entry->type != NodeType::vector) {
      result.status = WriteStatus::typeMismatch;
      return result;
    }
    if (elementType > QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
      result.status = WriteStatus::invalidValue;
      return result;
    }
    auto const size = vectorElementSizeInBytes(elementType);
    // Counts come from the peer: everything is checked before memory is touched.
    bool const fits = elements.size() % size == 0 && offset <= total && elements.size() / size <= total - offset &&
                      total <= (std::uint64_t{1} << 31) / size;
    if (!fits) {
      result.status = WriteStatus::invalidValue;
      entry->pending.reset();
      return result;
    }
    if (offset == 0 || !entry->pending || entry->pending->total != total ||
        entry->pending->elementType != elementType) {
      entry->pending = Entry::Pending{elementType, total, 0, std::vector<std::uint8_t>(total * size)};
    }
    auto& pending = *entry->pending;
    // An empty vector arrives as one block of none: nothing to copy, and no storage to copy to.
    if (!elements.empty()) std::memcpy(pending.bytes.data() + offset * size, elements.data(), elements.size());
    pending.received += elements.size() / size;
    result.status = WriteStatus::ok;
    complete = pending.received >= pending.total;
    if (!complete) {
      // Hooks see how far the transfer is through vectorProgress().
      hooks = entry->hooks;
    } else {
      entry->value = VectorValue{elementType, std::move(pending.bytes)};
      entry->pending.reset();
      entry->timestamp = stampFor(*entry);
      notify(*entry, hooks, sinks, result.node);
    }
  }
  if (!complete) {
    if (hooks) {
      for (auto const& hook : *hooks) hook(*this, result.node);
    }
    return result;
  }
  runAfterWrite(result.node, hooks, sinks);
  return result;
}

std::optional<double> NodeStore::vectorProgress(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto* entry = lookup(normalize(path));
  if (!entry || !entry->pending || entry->pending->total == 0) return std::nullopt;
  return static_cast<double>(entry->pending->received) / static_cast<double>(entry->pending->total);
}

void NodeStore::set(std::string_view path, NodeValue value, bool quiet) {
  NodeSnapshot snapshot;
  WriteHooks hooks;
  std::vector<std::shared_ptr<StreamSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    auto* entry = lookup(normalize(path));
    if (!entry || !entry->leaf) throw std::invalid_argument("sim: no node " + std::string(path));
    NodeValue converted;
    // The instrument itself may report what no client could write (a progress of NaN).
    bool const ownReal = entry->type == NodeType::real && std::holds_alternative<double>(value);
    if (entry->acceptsBytes || isStreamType(entry->type) || ownReal) {
      converted = std::move(value);
    } else if (auto status = convertForNode(entry->type, value, converted); status != WriteStatus::ok) {
      throw std::invalid_argument("sim: cannot set " + entry->path + ": " + toString(status));
    }
    entry->value = std::move(converted);
    entry->timestamp = stampFor(*entry);
    if (quiet) return;
    notify(*entry, hooks, sinks, snapshot);
  }
  hooks.reset();  // the simulation's own changes run no client hooks
  runAfterWrite(snapshot, hooks, sinks);
}

void NodeStore::remove(std::string_view path) {
  std::unique_ptr<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto* entry = lookup(normalize(path));
    if (!entry || entry == root_.get()) throw std::invalid_argument("sim: no node " + std::string(path));
    std::vector<Entry const*> pending{entry};
    while (!pending.empty()) {
      auto const* node = pending.back();
      pending.pop_back();
      byPath_.erase(node->path);
      for (auto const& child : node->children) pending.push_back(child.get());
    }
    auto& siblings = entry->parent->children;
    auto const it = std::find_if(siblings.begin(), siblings.end(), [&](auto const& child) { return child.get() == entry; });
    removed = std::move(*it);
    siblings.erase(it);
  }
  // Sinks are released outside the lock.
}

std::vector<std::string> NodeStore::listNodes(std::string_view expression, std::uint32_t flags,
                                              SubscriberId const* subscriber, PathCase pathCase) const {
  return listMatching(expression, flags, subscriber, pathCase, false);
}

std::vector<std::string> NodeStore::getLeaves(std::string_view expression, std::uint32_t flags,
                                              SubscriberId const* subscriber, PathCase pathCase) const {
  return listMatching(expression, flags | listRecursive | listAbsolute | listLeavesOnly, subscriber, pathCase, true);
}

std::vector<std::string> NodeStore::listMatching(std::string_view expression, std::uint32_t flags,
                                                 SubscriberId const* subscriber, PathCase pathCase,
                                                 bool literalLeaves) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry const*> matches, bases;
  collectMatches(expression, matches, &bases);

  auto keep = [&](Entry const* node) {
    if (!node->leaf) {
      return !(flags & (listLeavesOnly | listSettingsOnly | listStreamingOnly | listSubscribedOnly | listGetOnly)) &&
             (!(flags & listBaseChannel) || isBaseChannel(node->path));
    }
    bool const stream = node->props & propStream;
    if ((flags & listSettingsOnly) && !(node->props & propSetting)) return false;
    if ((flags & listStreamingOnly) && !stream) return false;
    if ((flags & listExcludeStreaming) && stream) return false;
    if ((flags & listGetOnly) && (!(node->props & propRead) || stream)) return false;
    if ((flags & listExcludeVectors) && node->type == NodeType::vector) return false;
    if ((flags & listBaseChannel) && !isBaseChannel(node->path)) return false;
    if (flags & listSubscribedOnly) {
      if (!subscriber || !node->subscribers.contains(*subscriber)) return false;
    }
    return true;
  };

  std::vector<std::string> out;
  std::vector<Entry const*> seen;
  auto emit = [&](Entry const* node, Entry const* base, bool kept) {
    if (!(kept || keep(node)) || std::find(seen.begin(), seen.end(), node) != seen.end()) return;
    seen.push_back(node);
    std::string name;
    if (flags & listAbsolute) {
      name = node->path;
    } else if (node == base) {
      name = node->name;
    } else {
      name = node->path.substr(base == root_.get() ? 1 : base->path.size() + 1);
    }
    out.push_back(pathCase == PathCase::upper ? upperCopy(name) : name);
  };
  std::function<void(Entry const*, Entry const*)> walk = [&](Entry const* node, Entry const* base) {
    for (auto const& child : node->children) {
      emit(child.get(), base, false);
      if (flags & listRecursive) walk(child.get(), base);
    }
  };
  for (std::size_t i = 0; i < matches.size(); ++i) {
    auto const* match = matches[i];
    if (match->leaf) {
      // A leaf named as it is: its base is the leaf itself.
      emit(match, bases[i], literalLeaves && bases[i] == match);
    } else {
      walk(match, bases[i]);
    }
  }
  return out;
}

std::string NodeStore::listNodesJson(std::string_view expression, std::uint32_t flags,
                                     SubscriberId const* subscriber, PathCase pathCase) const {
  auto const paths = listNodes(expression, flags | listRecursive | listAbsolute | listLeavesOnly, subscriber);
  auto const& props = sessionNodeProps();
  boost::json::object out;
  for (auto const& path : paths) {
    std::string model;
    NodeType type;
    std::uint32_t access;
    {
      std::lock_guard lock(mutex_);
      auto const* entry = lookup(path);
      if (!entry) continue;
      model = modelOf(*entry);
      type = entry->type;
      access = entry->props;
    }
    boost::json::object node;
    auto description = props.resolveDeviceProp(path, "desc", model);
    node["Description"] = description.empty() ? "[empty]" : description;
    node["Properties"] = propertiesText(access);
    node["Type"] = typeName(type);
    node["Unit"] = props.getUnit(path, model);
    auto options = props.getOptionsPTree(path, model);
    if (!options.empty()) {
      boost::json::object optionObject;
      for (auto const& [key, value] : options) optionObject[key] = value.data();
      node["Options"] = std::move(optionObject);
    }
    out[pathCase == PathCase::upper ? upperCopy(path) : path] = std::move(node);
  }
  return boost::json::serialize(out);
}

std::vector<std::string> NodeStore::subscribe(SubscriberId const& subscriber, std::string_view expression,
                                              std::shared_ptr<StreamSink> sink) {
  auto const paths = leaves(expression);
  std::vector<std::pair<std::string, SubscribeHook>> hooks;
  {
    std::lock_guard lock(mutex_);
    for (auto const& path : paths) {
      if (auto* entry = lookup(path)) entry->subscribers[subscriber] = sink;
      if (auto it = subscribeHooks_.find(path); it != subscribeHooks_.end()) {
        for (auto const& hook : it->second) hooks.emplace_back(path, hook);
      }
    }
  }
  for (auto const& [path, hook] : hooks) hook(*this, path);
  return paths;
}

std::vector<std::string> NodeStore::unsubscribe(SubscriberId const& subscriber, std::string_view expression) {
  auto const paths = leaves(expression);
  std::vector<std::string> dropped;
  std::lock_guard lock(mutex_);
  for (auto const& path : paths) {
    if (auto* entry = lookup(path); entry && entry->subscribers.erase(subscriber)) dropped.push_back(path);
  }
  return dropped;
}

void NodeStore::unsubscribeAll(SubscriberId const& subscriber) {
  std::lock_guard lock(mutex_);
  for (auto& [path, entry] : byPath_) entry->subscribers.erase(subscriber);
}

bool NodeStore::hasSubscribers(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto* entry = lookup(normalize(path));
  return entry && !entry->subscribers.empty();
}

std::vector<std::shared_ptr<StreamSink>> NodeStore::sinksOf(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<StreamSink>> out;
  if (auto* entry = lookup(normalize(path))) {
    for (auto const& [who, sink] : entry->subscribers) out.push_back(sink);
  }
  return out;
}

}  // namespace tolva::sim
