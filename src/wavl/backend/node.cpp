#include "wavl/backend/node.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "wavl/common/compile_blocks.h"
#include "wavl/common/error_messages.h"
#include "wavl/common/json_fields.h"

namespace tolva {

thread_local std::int32_t Node::idCounter_ = 0;

namespace {

using NodeType = Node::NodeType;

struct TypeName {
  NodeType type;
  char const* name;
};

constexpr TypeName typeNames[] = {
    {NodeType::load, "load"},
    {NodeType::play, "play"},
    {NodeType::branch, "branch"},
    {NodeType::loop, "loop"},
    {NodeType::setvar, "setvar"},
    {NodeType::rate, "rate"},
    {NodeType::lock, "lock"},
    {NodeType::unlock, "unlock"},
    {NodeType::sync_alvek, "sync_alvek"},
    {NodeType::table, "table"},
    {NodeType::dummyplay, "dummyplay"},
    {NodeType::setprecomp, "setprecomp"},
    {NodeType::sync_brenik, "sync_brenik"},
    {NodeType::plainload, "plainload"},
    {NodeType::awg_ready, "awg_ready"},
};

std::string typeName(NodeType type) {
  for (auto const& entry : typeNames) {
    if (entry.type == type) return entry.name;
  }
  return "unknown";
}

bool opensBodies(NodeType type) { return type == NodeType::loop || type == NodeType::branch; }

[[noreturn]] void keyNotFound() { throw std::out_of_range("unordered_map::at: key not found"); }

int idOf(std::shared_ptr<Node> const& node) { return node ? node->nodeId : -1; }
int idOf(std::weak_ptr<Node> const& link) { return idOf(link.lock()); }

// Links in JSON name node ids; a node that was not restored leaves the link
// empty, with a line on standard output for whoever debugs the dump.
Node::Ptr resolve(Node::NodeMap const& nodes, boost::json::value const& value, char const* key) {
  std::int32_t const id = detail::jsonInt32(value, key);
  if (id == -1) return nullptr;
  auto const found = nodes.find(id);
  if (found != nodes.end()) return found->second;
  std::cout << "attempting to install ptr to  node " << id << " which is not present." << std::endl;
  return nullptr;
}

// Refuses an owning link to `target` when the owning links already reach
// `self` from there: the node would own itself, never be released, and its
// chain would have no end.
void refuseCycle(Node const* self, Node::Ptr const& target, char const* key) {
  std::vector<Node const*> pending;
  std::unordered_set<Node const*> seen;
  if (target) pending.push_back(target.get());
  while (!pending.empty()) {
    Node const* node = pending.back();
    pending.pop_back();
    if (node == self) detail::jsonMismatch(boost::json::error::too_deep, key);
    if (!seen.insert(node).second) continue;
    if (node->next) pending.push_back(node->next.get());
    if (node->loop) pending.push_back(node->loop.get());
    for (auto const& body : node->branches) {
      if (body) pending.push_back(body.get());
    }
  }
}

// Moves the owning links out of a node that is about to die, so that its
// successors are released here instead of inside its destructor.
void takeLinks(Node& node, std::vector<Node::Ptr>& pending) {
  if (node.next) pending.push_back(std::move(node.next));
  if (node.loop) pending.push_back(std::move(node.loop));
  for (auto& body : node.branches) {
    if (body) pending.push_back(std::move(body));
  }
  node.branches.clear();
}

}  // namespace

Node::Ptr Node::make(NodeType type, std::int32_t asmId, std::int32_t slots) {
  using Allocator = detail::CompileBlockAllocator<Node, detail::CompileBlocks::placeholderNodes>;
  return std::allocate_shared<Node>(Allocator(), type, asmId, slots);
}

Node::Node(NodeType nodeType, std::int32_t entryId, std::int32_t slots)
    : nodeId(idCounter_++),
      asmId(entryId),
      // A negative count wraps to a size beyond max_size(): std::length_error.
      wavesPerDev(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slots))),
      type(nodeType) {}

Node::Node(std::int32_t id, std::int32_t entryId, std::vector<std::optional<std::string>> const& waves,
           std::int32_t device, NodeType nodeType, PlayConfig playConfig, PlayConfig cwvf, AsmRegister offsetReg,
           std::int32_t len, AsmRegister lenReg, std::int32_t table, Ptr successor, std::vector<Ptr> const& bodies,
           Ptr loopBody, std::weak_ptr<Node> predecessor, std::int32_t rate, std::uint32_t precompFlags,
           bool bodyRunsOnce, bool maySkipBodies, std::int32_t trigger)
    : nodeId(id),
      asmId(entryId),
      wavesPerDev(waves),
      deviceIndex(device),
      type(nodeType),
      config(playConfig),
      currentCwvf(cwvf),
      indexOffsetReg(offsetReg),
      length(len),
      lengthReg(lenReg),
      tableIndex(table),
      next(std::move(successor)),
      branches(bodies),
      loop(std::move(loopBody)),
      parent(std::move(predecessor)),
      globalRate(rate),
      defaultPrecompFlags(precompFlags),
      loopBodyRunsAtLeastOnce(bodyRunsOnce),
      branchMaySkipAllBodies(maySkipBodies),
      trig(trigger) {}

Node::~Node() {
  std::vector<Ptr> pending;
  takeLinks(*this, pending);
  while (!pending.empty()) {
    Ptr node = std::move(pending.back());
    pending.pop_back();
    // Only a node held by nobody else dies here; take its links first.
    if (node.use_count() == 1) takeLinks(*node, pending);
  }
}

Node::Ptr Node::clone() const {
  auto copy = make(type, asmId, static_cast<std::int32_t>(wavesPerDev.size()));
  copy->deviceIndex = deviceIndex;
  copy->wavesPerDev = wavesPerDev;
  copy->play.insert(copy->play.end(), play.begin(), play.end());
  copy->indexOffsetReg = indexOffsetReg;
  copy->lengthReg = lengthReg;
  copy->trig = trig;
  return copy;
}

void Node::updateParent(Ptr parent, Ptr oldChild, Ptr newChild) {
  if (!parent) return;
  if (parent->next == oldChild) {
    parent->next = newChild;
  } else if (parent->type == NodeType::branch) {
    auto& bodies = parent->branches;
    auto const found = std::find(bodies.begin(), bodies.end(), oldChild);
    if (found != bodies.end()) {
      if (newChild) {
        *found = newChild;
      } else {
        bodies.erase(found);
      }
    }
  } else if (parent->loop == oldChild) {
    parent->loop = newChild;
  }
  if (newChild) newChild->parent = parent;
}

void Node::insertBefore(Ptr node) {
  Ptr self = shared_from_this();
  Ptr predecessor = parent.lock();
  node->next = self;
  node->parent = predecessor;
  updateParent(predecessor, self, node);
  parent = node;
}

void Node::remove(Ptr node) {
  if (!node) return;
  Ptr const predecessor = node->parent.lock();
  if (node->next) {
    if (predecessor) {
      node->next->parent = predecessor;
      // Only the slot that led to the node changes: a removed body head
      // hands the body to its successor, the loop or branch keeps its own
      // successor.
      updateParent(predecessor, node, node->next);
    }
    node->next.reset();
  } else if (predecessor) {
    updateParent(predecessor, node, nullptr);
  }
  if (node->loop) remove(node->loop);
  for (;;) {
    auto const body = std::find_if(node->branches.begin(), node->branches.end(), [](Ptr const& b) { return !!b; });
    if (body == node->branches.end()) break;
    Ptr head = std::move(*body);
    body->reset();
    remove(std::move(head));
  }
  node.reset();
}

void Node::swap(Ptr const& first, Ptr const& second) {
  Ptr const predecessorOfSecond = second ? second->parent.lock() : nullptr;
  // An empty first node has nothing to swap with either.
  if (!first || !second || predecessorOfSecond != first) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(
        ErrorMessageT::PrefetchError, ErrorMessages::messages.at(ErrorMessageT::SwapUnconnectedNodes))));
  }
  // The moved node's instructions go where the nearest enclosing ordinary
  // node puts its own; loop and branch placeholders stand inside their code.
  Ptr position = first;
  while (opensBodies(position->type)) {
    Ptr up = position->parent.lock();
    if (!up) break;
    position = up;
  }
  if (position->asmId > 0) second->asmId = position->asmId;

  Ptr const predecessor = first->parent.lock();
  Ptr const successor = second->next;
  updateParent(predecessor, first, second);
  // At the head of the tree the moved node becomes the root; left pointing
  // at `first` it would close a loop of parent links.
  if (!predecessor) second->parent.reset();
  updateParent(second, successor, first);
  updateParent(first, second, successor);
}

Node::Ptr Node::last(Ptr node) {
  while (node && node->next) node = node->next;
  return node;
}

std::string Node::toString() const {
  return "Node (asm id " + std::to_string(asmId) + ", type " + typeName(type) + ")";
}

boost::json::object Node::toJson(IdMap const& idMap) const {
  auto const entry = idMap.find(asmId);
  if (entry == idMap.end()) keyNotFound();

  boost::json::object obj;
  obj["nodeId"] = nodeId;
  obj["asmId"] = entry->second;
  boost::json::array waves;
  for (auto const& wave : wavesPerDev) waves.emplace_back(wave.value_or(std::string()));
  obj["wavesPerDev"] = std::move(waves);
  obj["deviceIndex"] = deviceIndex;
  obj["type"] = typeName(type);
  obj["length"] = length;
  obj["lengthReg"] = lengthReg.isValid() ? static_cast<int>(lengthReg) : -1;
  obj["indexOffsetReg"] = indexOffsetReg.isValid() ? static_cast<int>(indexOffsetReg) : -1;
  obj["tableIndex"] = tableIndex;
  boost::json::array plays;
  for (auto const& link : play) plays.emplace_back(idOf(link));
  obj["play"] = std::move(plays);
  obj["next"] = idOf(next);
  boost::json::array bodies;
  for (auto const& body : branches) bodies.emplace_back(idOf(body));
  obj["branches"] = std::move(bodies);
  obj["loop"] = idOf(loop);
  obj["parent"] = idOf(parent);
  obj["globalRate"] = globalRate;
  obj["defaultPrecompFlags"] = defaultPrecompFlags;
  obj["loopBodyRunsAtLeastOnce"] = loopBodyRunsAtLeastOnce;
  obj["branchMaySkipAllBodies"] = branchMaySkipAllBodies;
  obj["trig"] = trig;
  obj["config"] = config.toJson();
  obj["currentCwvf"] = currentCwvf.toJson();
  return obj;
}

Node::Ptr Node::fromJson(boost::json::value const& json) {
  using namespace detail;
  auto const& obj = jsonObject(json, "node");
  auto field = [&obj](char const* key) -> boost::json::value const& { return jsonField(obj, key); };
  auto int32 = [&field](char const* key) { return jsonInt32(field(key), key); };

  std::vector<std::optional<std::string>> waves;
  for (auto const& wave : jsonArray(field("wavesPerDev"), "wavesPerDev")) {
    auto const& name = jsonString(wave, "wavesPerDev");
    waves.push_back(name.empty() ? std::nullopt : std::optional<std::string>(std::string(name)));
  }
  std::int32_t const id = int32("nodeId");
  std::int32_t const entryId = int32("asmId");
  std::int32_t const device = int32("deviceIndex");
  NodeType const nodeType = str2type(std::string(jsonString(field("type"), "type")));
  PlayConfig const playConfig = PlayConfig::fromJson(field("config"));
  PlayConfig const cwvf = PlayConfig::fromJson(field("currentCwvf"));
  AsmRegister const offsetReg(int32("indexOffsetReg"));
  std::int32_t const len = int32("length");
  AsmRegister const lenReg(int32("lengthReg"));
  std::int32_t const table = int32("tableIndex");
  std::int32_t const rate = int32("globalRate");
  std::uint32_t const precompFlags = jsonUnsigned32(field("defaultPrecompFlags"), "defaultPrecompFlags");
  bool const bodyRunsOnce = jsonBool(field("loopBodyRunsAtLeastOnce"), "loopBodyRunsAtLeastOnce");
  bool const maySkipBodies = jsonBool(field("branchMaySkipAllBodies"), "branchMaySkipAllBodies");
  std::int32_t const trigger = int32("trig");
  return std::make_shared<Node>(id, entryId, waves, device, nodeType, playConfig, cwvf, offsetReg, len, lenReg, table,
                                nullptr, std::vector<Ptr>{}, nullptr, std::weak_ptr<Node>{}, rate, precompFlags,
                                bodyRunsOnce, maySkipBodies, trigger);
}

void Node::installPointers(NodeMap const& nodes, boost::json::value const& json) {
  using namespace detail;
  auto const& obj = jsonObject(json, "node");
  auto field = [&obj](char const* key) -> boost::json::value const& { return jsonField(obj, key); };
  std::vector<std::weak_ptr<Node>> plays;
  for (auto const& id : jsonArray(field("play"), "play")) plays.push_back(resolve(nodes, id, "play"));
  Ptr successor = resolve(nodes, field("next"), "next");
  std::vector<Ptr> bodies;
  for (auto const& id : jsonArray(field("branches"), "branches")) bodies.push_back(resolve(nodes, id, "branches"));
  Ptr loopBody = resolve(nodes, field("loop"), "loop");
  Ptr predecessor = resolve(nodes, field("parent"), "parent");

  // Every link is checked before any is set: a refused node keeps its links.
  refuseCycle(this, successor, "next");
  for (auto const& body : bodies) refuseCycle(this, body, "branches");
  refuseCycle(this, loopBody, "loop");
  play.insert(play.end(), plays.begin(), plays.end());
  next = std::move(successor);
  branches.insert(branches.end(), bodies.begin(), bodies.end());
  loop = std::move(loopBody);
  parent = predecessor;
}

Node::NodeType Node::str2type(std::string const& name) {
  static std::unordered_map<std::string, NodeType> const& types =
      neverDestroyed<std::unordered_map<std::string, NodeType>>([] {
        std::unordered_map<std::string, NodeType> table;
        for (auto const& entry : typeNames) table.emplace(entry.name, entry.type);
        return table;
      }());
  auto const found = types.find(name);
  if (found == types.end()) keyNotFound();
  return found->second;
}

}  // namespace tolva
