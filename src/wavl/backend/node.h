#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "wavl/backend/play_config.h"
#include "wavl/common/asm_register.h"

namespace tolva {

// A placeholder of the instruction list: one waveform load, play, branch,
// loop or other point whose final instructions depend on where waveforms end
// up in the cache. The nodes form a tree along the program's control flow: a
// chain of successors (`next`), with the bodies of branches and loops hanging
// from their nodes. Forward links own, back links (`parent`) and the links
// between loads and plays are weak, so a tree has no ownership cycle.
//
// Always owned through std::shared_ptr (edits take handles to `this`).
class Node : public std::enable_shared_from_this<Node> {
 public:
  enum class NodeType : std::int32_t {
    load = 1,
    play = 2,
    branch = 4,
    loop = 8,
    setvar = 0x10,
    rate = 0x20,
    lock = 0x40,
    unlock = 0x80,
    sync_alvek = 0x100,
    table = 0x200,
    dummyplay = 0x800,
    setprecomp = 0x1000,
    sync_brenik = 0x2000,
    plainload = 0x4000,
    awg_ready = 0x8000,
  };

  using Ptr = std::shared_ptr<Node>;
  using IdMap = std::unordered_map<int, int>;
  using NodeMap = std::unordered_map<int, Ptr>;

  // A fresh node with the next id of this thread's counter and `slots` empty
  // waveform slots. A negative slot count cannot size the slots and throws
  // std::length_error.
  Node(NodeType type, std::int32_t asmId, std::int32_t slots);
  // Every field as given; the loads and plays served stay empty and the id
  // counter is not touched.
  Node(std::int32_t nodeId, std::int32_t asmId, std::vector<std::optional<std::string>> const& wavesPerDev,
       std::int32_t deviceIndex, NodeType type, PlayConfig config, PlayConfig currentCwvf, AsmRegister indexOffsetReg,
       std::int32_t length, AsmRegister lengthReg, std::int32_t tableIndex, Ptr next, std::vector<Ptr> const& branches,
       Ptr loop, std::weak_ptr<Node> parent, std::int32_t globalRate, std::uint32_t defaultPrecompFlags,
       bool loopBodyRunsAtLeastOnce, bool branchMaySkipAllBodies, std::int32_t trig);
  // The node that the first constructor makes, in the blocks this thread
  // fills for what a compilation keeps to its end (detail::CompileBlocks): the
  // nodes of one compilation lie side by side instead of among everything else
  // it allocates, so that the walks over a large tree read few pages. The
  // compiler and the planner make theirs so.
  static Ptr make(NodeType type, std::int32_t asmId, std::int32_t slots);
  Node(Node const&) = delete;
  Node& operator=(Node const&) = delete;
  // Releases the chain and bodies that only this node holds without
  // recursing along them, so that long programs do not exhaust the stack.
  ~Node();

  // A new node (fresh id) of the same type, entry and slot count with the
  // same waveforms, device, registers, trigger and served plays; no links,
  // default play settings.
  Ptr clone() const;

  // Redirects the one link of `parent` that leads to `oldChild` to
  // `newChild` (an empty new child erases a branch entry) and makes `parent`
  // the new child's parent.
  static void updateParent(Ptr parent, Ptr oldChild, Ptr newChild);
  // Puts `node` between this node and its predecessor. Throws
  // std::bad_weak_ptr when this node is not held by a shared_ptr.
  void insertBefore(Ptr node);
  // Takes the node out of its chain, its successor taking its place, and
  // dismantles its own bodies.
  static void remove(Ptr node);
  // Moves `second`, the successor or a body head of `first`, in front of
  // `first`. Throws QXAWGCompilerException when they are not linked.
  static void swap(Ptr const& first, Ptr const& second);
  // The end of the `next` chain that starts at `node`.
  static Ptr last(Ptr node);

  // "Node (asm id <asmId>, type <name>)"
  std::string toString() const;
  // Links are written as node ids; `asmId` is written as the caller's number
  // for the carrying entry (std::out_of_range when the map has none).
  boost::json::object toJson(IdMap const& idMap) const;
  // A node without links; the links are filled by installPointers once all
  // nodes are restored. The JSON library's errors pass through.
  static Ptr fromJson(boost::json::value const& json);
  // A `next`, loop or branch link through which the owning links would lead
  // back to this node is refused with the JSON error too_deep (naming the
  // key), and then no link of this node is set.
  void installPointers(NodeMap const& nodes, boost::json::value const& json);
  // std::out_of_range for a name that is not a node type.
  static NodeType str2type(std::string const& name);

  // Next node id of this thread; the compiler resets it per compilation.
  static thread_local std::int32_t idCounter_;

  std::int32_t nodeId;
  std::int32_t asmId;
  // Of a play or table: the load that brings its waveform into the cache.
  std::weak_ptr<Node> assignedLoad;
  std::vector<std::optional<std::string>> wavesPerDev;
  std::int32_t deviceIndex = -1;
  NodeType type;
  PlayConfig config;
  PlayConfig currentCwvf;
  AsmRegister indexOffsetReg;
  std::int32_t length = 0;
  AsmRegister lengthReg;
  std::int32_t tableIndex = -1;
  // Of a load: the plays and tables it serves.
  std::vector<std::weak_ptr<Node>> play;
  Ptr next;
  std::vector<Ptr> branches;
  Ptr loop;
  std::weak_ptr<Node> parent;
  std::int32_t globalRate = -1;
  std::uint32_t defaultPrecompFlags = 0;
  bool loopBodyRunsAtLeastOnce = false;
  bool branchMaySkipAllBodies = false;
  std::int32_t trig = 0;
};

}  // namespace tolva
