/*
 * Prepares the node tree for load placement in three walks and can print the result. The first
 * walk drops empty branch bodies, repeats register assignments at loop heads and creates loads;
 * the second derives a divisor from the branching; the third pads waveforms and uses that divisor
 * to find plays too large for their share of the cache. Results meet in nodeStates, where a play
 * and its load carry the same register. The order matters: counting relies on pruned branches, and
 * sizing follows the links from plays to loads.
 */
#include "wavl/prefetch/prefetch.h"

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "base/errors/exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"
#include "wavl/prefetch/tree_walk.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {

using Type = Node::NodeType;
using prefetch::is;
using prefetch::pushIf;
using prefetch::pushLinks;

std::uint32_t const Prefetch::minIndexedSize = 4096;

// Both config and deviceConstants are kept as references, so the caller's objects must outlive the
// planner. A channelGrouping below 1 still gives one usedWaves group.
Prefetch::Prefetch(AWGCompilerConfig const& config, DeviceConstants const& deviceConstants,
                   std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<Node> root,
                   std::shared_ptr<WavetableIR> wavetable, std::function<void(std::string const&)> const& warningCallback,
                   std::weak_ptr<CancelCallback> cancelCallback)
    : config(config),
      deviceConstants(deviceConstants),
      root(std::move(root)),
      asmCommands(std::move(asmCommands)),
      cache(std::make_shared<Cache>(deviceConstants.waveformCacheSize, deviceConstants.cachePageSize,
                                    config.fixedCacheOffset)),
      usedWaves(static_cast<std::size_t>(std::max(config.channelGrouping, 1))),
      wavetable(std::move(wavetable)),
      warningCallback(warningCallback),
      cancelCallback(std::move(cancelCallback)) {
  // The parameter root has been moved from by now, so the member must be named through this. The
  // tree starts with the whole cache counted as free.
  nodeStates[this->root].freeMemory = static_cast<std::int32_t>(cache->getSize());
}

bool Prefetch::fifoAllocation() const { return config.fixedCacheOffset; }

// Each node state has one register for FIFO play and one for cached play. Code that goes through
// this accessor works in either mode without choosing between them.
AsmRegister& Prefetch::loadRegisterOf(PrefetcherNodeState& state) const {
  return fifoAllocation() ? state.fifoLoadRegister : state.loadRegister;
}

// An index that is negative or past the end of wavesPerDev gives no name, just as an empty entry
// does, so callers need only one check.
std::optional<std::string> Prefetch::waveName(Node const& node) const {
  if (node.deviceIndex < 0 || static_cast<std::size_t>(node.deviceIndex) >= node.wavesPerDev.size()) {
    return std::nullopt;
  }
  return node.wavesPerDev[static_cast<std::size_t>(node.deviceIndex)];
}

std::shared_ptr<WaveformIR> Prefetch::waveOf(Node const& node) const {
  auto const name = waveName(node);
  return name ? wavetable->getWaveformByName(name) : nullptr;
}

// Null comes back only for a node without a name; a name that the table cannot resolve throws.
// Callers therefore still have to test the result.
std::shared_ptr<WaveformIR> Prefetch::requireWave(Node const& node) const {
  auto const name = waveName(node);
  if (!name) return nullptr;
  auto wave = wavetable->getWaveformByName(name);
  if (!wave) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(
        ErrorMessageT::PrefetchError, ErrorMessages::format(ErrorMessageT::WaveformNameNotFound, *name))));
  }
  return wave;
}

// The callback is held weakly, so once its owner has gone the answer is simply "not cancelled".
bool Prefetch::cancelled() const {
  auto const callback = cancelCallback.lock();
  return callback && callback->cancel();
}

// ---------------------------------------------------------------------------
// Preparation

void Prefetch::preparePlays() {
  prepareTree(root);
  countBranches(root);
  definePlaySize(root);
}

void Prefetch::prepareTree(Ptr start) {
  LoopPaths loopPaths;
  NodeStack stack;
  stack.push(std::move(start));
  while (!stack.empty()) {
    Ptr node = stack.top();
    stack.pop();
    if (!node) continue;
    switch (node->type) {
      case Type::load:
        // A load that already lists plays was set up by createLoad, which does this bookkeeping
        // itself. Only loads without plays need it here.
        if (waveName(*node) && node->play.empty()) {
          markPrefetched(*node);
          collectUsedWaves(node);
        }
        break;
      case Type::play:
      case Type::table:
        linkLoad(node);
        break;
      case Type::branch:
        removeBranches(node, stack);
        // removeBranches has already pushed the successors. Leaving the switch normally would push
        // next a second time and visit the rest of the tree twice.
        continue;
      case Type::loop:
        pushIf(stack, node->next);
        // Pushed last and so popped first: the body is prepared before the code after the loop,
        // which affects the order in which registers are handed out and waveforms are numbered.
        pushIf(stack, node->loop);
        continue;
      case Type::setvar:
        expandSetVar(node, loopPaths);
        break;
      case Type::lock:
        if (!fifoAllocation()) hoistLockedLoad(node);
        break;
      case Type::dummyplay:
        markPrefetched(*node);
        collectUsedWaves(node);
        break;
      case Type::plainload:
        collectUsedWaves(node);
        break;
      case Type::rate:
      case Type::unlock:
      case Type::sync_alvek:
      case Type::setprecomp:
      case Type::sync_brenik:
      case Type::awg_ready:
        break;
    }
    pushIf(stack, node->next);
  }
}

// The load of the first play of a locked waveform moves in front of the lock;
// the later plays up to the unlock share it.
void Prefetch::hoistLockedLoad(Ptr const& lock) {
  // A lock that names no waveform for this device has nothing to hoist.
  auto const name = waveName(*lock);
  if (!name) return;
  Ptr acc;
  Ptr cur = lock;
  while (Ptr found = findLockedPlay(cur->next, *name)) {
    Ptr existing = found->assignedLoad.lock();
    if (!acc) {
      if (existing) {
        // Already loaded (an earlier lock of the same waveform hoisted it):
        // that load stays where it is and serves this lock too.
        acc = existing;
      } else if ((acc = createLoad(found))) {
        // createLoad gave the load the play's asmId. It now stands in front of the lock, so it
        // takes the lock's id to match its new position.
        acc->asmId = lock->asmId;
        lock->insertBefore(acc);
      }
    } else if (existing && existing != acc) {
      mergeLoads(existing, acc);
    }
    cur = found;
  }
}

Prefetch::Ptr Prefetch::findLockedPlay(Ptr start, std::string const& name) const {
  NodeStack stack;
  stack.push(std::move(start));
  while (!stack.empty()) {
    Ptr node = stack.top();
    stack.pop();
    if (!node) return nullptr;
    auto const own = waveName(*node);
    if (is(*node, Type::play) && own && *own == name) return node;
    for (auto const& body : node->branches) stack.push(body);
    pushIf(stack, node->loop);
    // The unlock of this waveform ends the walk along its chain, while an unlock of another
    // waveform is passed over.
    if (node->next && !(is(*node, Type::unlock) && own && *own == name)) stack.push(node->next);
  }
  return nullptr;
}

void Prefetch::removeBranches(Ptr const& node, NodeStack& stack) const {
  if (!is(*node, Type::branch)) return;
  auto const before = node->branches.size();
  std::erase_if(node->branches, [](Ptr const& body) { return !body; });
  // With the empty bodies gone, the list no longer shows that a path can run through the branch
  // without entering a body; the flag keeps that fact.
  if (node->branches.size() != before) node->branchMaySkipAllBodies = true;
  if (node->branches.empty()) {
    if (auto parent = node->parent.lock()) {
      // A branch with no bodies left does nothing, so its parent is linked straight to its
      // successor. That successor may be null, which the walk in prepareTree skips.
      Node::updateParent(parent, node, node->next);
      stack.push(node->next);
    }
    return;
  }
  stack.push(node->next);
  for (auto const& body : node->branches) stack.push(body);
}

// A register assignment inside loops is repeated at the head of each loop
// body around it. The loops above a node do not change while the tree is
// prepared, so each assignment remembers the loops it found and the next one
// up the same chain stops its walk there.
void Prefetch::expandSetVar(Ptr const& setvar, LoopPaths& known) const {
  LoopPath path;
  Ptr x = setvar;
  for (Ptr p = x->parent.lock(); p; x = p, p = p->parent.lock()) {
    if (auto earlier = known.find(p); earlier != known.end()) {
      path.insert(path.end(), earlier->second.begin(), earlier->second.end());
      break;
    }
    // A loop is the parent both of the first node in its body and of the node that follows it.
    // Comparing its body with x, the child the climb came from, tells the two apart.
    if (is(*p, Type::loop)) path.emplace_back(p, p->loop == x);
  }
  for (auto const& [loop, inside] : path) {
    // A node for every loop met, also for one that the walk leaves by its
    // successor; only the bodies that hold the assignment get theirs.
    auto copy = Node::make(Type::setvar, setvar->asmId, config.channelGrouping);
    copy->indexOffsetReg = setvar->indexOffsetReg;
    if (inside && loop->loop) loop->loop->insertBefore(copy);
  }
  // Stored last because the loop above still reads the path. A later assignment on the same chain
  // meets this one while climbing and appends the stored list: with two assignments in a row
  // inside three loops, the second climbs one step, not three levels.
  known[setvar] = std::move(path);
}

// Returns null for a node that is neither play nor table, one that already has a live load, or a
// dummy play. Otherwise the load is linked to the node but not yet in the tree; the caller inserts
// it where it belongs.
Prefetch::Ptr Prefetch::createLoad(Ptr const& node) {
  if (!node || !(is(*node, Type::play) || is(*node, Type::table)) || node->assignedLoad.lock() ||
      node->config.dummy) {
    return nullptr;
  }
  AsmRegister const reg(Resources::getRegisterNumber());
  auto load = Node::make(Type::load, node->asmId, config.channelGrouping);
  load->wavesPerDev = node->wavesPerDev;
  load->deviceIndex = config.groupDeviceIndex;
  load->indexOffsetReg = node->indexOffsetReg;
  // The register must be in the load's state before assignLoad runs, because that call copies it
  // from there to the play.
  loadRegisterOf(nodeStates[load]) = reg;
  assignLoad(node, load, fifoAllocation());
  load->play.push_back(node);
  markPrefetched(*node);
  collectUsedWaves(node);
  return load;
}

void Prefetch::linkLoad(Ptr const& node) {
  if (Ptr load = createLoad(node)) node->insertBefore(load);
}

// Sets only the play's side of the link. The caller must also enter the play in the load's play
// list, as createLoad and mergeLoads do.
void Prefetch::assignLoad(Ptr const& play, Ptr const& load, bool fifo) {
  if (!load) return;
  play->assignedLoad = load;
  auto& playState = nodeStates[play];
  // Holding both references is sound even though this lookup may insert: unordered_map keeps
  // references to its elements valid through a rehash.
  auto& loadState = nodeStates[load];
  if (fifo) {
    playState.fifoLoadRegister = loadState.fifoLoadRegister;
  } else {
    playState.loadRegister = loadState.loadRegister;
  }
}

// Hands every live play of one load to another and then removes the emptied load. Null arguments,
// nodes that are not loads, and merging a load into itself leave everything unchanged.
void Prefetch::mergeLoads(Ptr from, Ptr const& into) {
  if (!from || !into || !is(*from, Type::load) || !is(*into, Type::load) || from == into) return;
  for (auto const& served : from->play) {
    auto play = served.lock();
    if (!play) continue;  // a play gone from the tree needs no load
    assignLoad(play, into, fifoAllocation());
    // Weak pointers have no equality operator, so each is locked for the comparison. The test
    // keeps a play from being listed twice in the surviving load.
    bool const known = std::any_of(into->play.begin(), into->play.end(),
                                   [&](std::weak_ptr<Node> const& other) { return other.lock() == play; });
    if (!known) into->play.push_back(served);
  }
  Node::remove(std::move(from));
}

// Covers the waveforms of all devices, not just the node's own, and silently passes over names
// that the table cannot resolve.
void Prefetch::markPrefetched(Node const& node) const {
  for (auto const& name : node.wavesPerDev) {
    if (!name) continue;
    if (auto wave = wavetable->getWaveformByName(name)) wave->prefetched = true;
  }
}

void Prefetch::collectUsedWaves(Ptr const& node) {
  for (std::size_t g = 0; g < usedWaves.size() && g < node->wavesPerDev.size(); ++g) {
    auto const& name = node->wavesPerDev[g];
    if (!name) continue;
    auto& map = usedWaves[g];
    // The map's size before insertion becomes the index, so the first waveform of a group gets 0
    // and the second 1. A repeated name keeps its first index.
    if (map.left.find(name) == map.left.end()) map.insert({name, map.size()});
  }
}

// Carries a count of alternative paths down the tree and keeps the largest in divisor. That starts
// at 1 and is only raised here, so definePlaySize does not divide by zero.
void Prefetch::countBranches(Ptr start) {
  NodeStack stack;
  stack.push(std::move(start));
  while (!stack.empty()) {
    Ptr x = stack.top();
    stack.pop();
    if (!x) continue;
    int const c = nodeStates[x].branchCount;
    if (is(*x, Type::branch)) {
      // The bodies replace the one path that led here, hence the minus one. A branch of three
      // bodies reached with count 1 gives 1 + 3 - 1 = 3; a branch of two inside one of those
      // bodies gives 3 + 2 - 1 = 4.
      int const u = c + static_cast<int>(x->branches.size()) - 1;
      divisor = std::max(divisor, u);
      if (x->next) {
        // The paths join again after the branch, so its successor continues with the count from
        // before it.
        nodeStates[x->next].branchCount = c;
        stack.push(x->next);
      }
      for (auto const& body : x->branches) {
        if (!body) continue;
        auto& count = nodeStates[body].branchCount;
        if (count < u) {
          count = u;
          stack.push(body);
        }
      }
    } else if (is(*x, Type::play) || is(*x, Type::table)) {
      if (x->next) {
        nodeStates[x->next].branchCount = c == 0 ? 1 : c;
        stack.push(x->next);
      }
    } else {
      if (x->next) {
        nodeStates[x->next].branchCount = c;
        stack.push(x->next);
      }
      if (x->loop) {
        nodeStates[x->loop].branchCount = c;
        stack.push(x->loop);
      }
    }
  }
}

// Pads each played waveform to a length the device accepts, then records a share count above 1 for
// plays that exceed their part of the cache. Dummy plays and plays without a waveform are skipped.
void Prefetch::definePlaySize(Ptr start) {
  std::uint32_t const cacheSize = deviceConstants.waveformCacheSize;
  std::uint32_t const granule = deviceConstants.playLengthGranule;
  std::uint32_t const div = static_cast<std::uint32_t>(divisor);
  NodeStack stack;
  stack.push(std::move(start));
  while (!stack.empty()) {
    Ptr node = stack.top();
    stack.pop();
    pushLinks(stack, *node);
    if (!is(*node, Type::play) || node->config.dummy) continue;
    auto wave = requireWave(*node);
    if (!wave) continue;
    std::uint64_t const n = wave->signal.length;
    std::uint64_t target = 0;
    // An empty waveform stays empty; neither the rounding nor the minimum length applies to it.
    if (n != 0) {
      // Rounds up to a whole granule: 100 samples with a granule of 16 become 112. A granule of
      // zero turns rounding off, which also avoids a division by zero.
      target = granule ? (n + granule - 1) / granule * granule : n;
      target = std::max<std::uint64_t>(target, static_cast<std::uint64_t>(std::max(wave->minLengthSamples, 0)));
    }
    if (target != n) wave->signal.resizeSamples(target);
    std::uint32_t const bytes = wave->getSizePerDevice();
    std::uint32_t const share = cacheSize / div;
    std::uint32_t const halfCache = cacheSize / 2;
    std::uint32_t k = 1;
    // With a cache of 65536 bytes and a divisor of 2, share and halfCache are both 32768. A
    // waveform of 40000 bytes exceeds the share and gets 80000 / 32768 + 1 = 3; one of 30000 bytes
    // keeps 1.
    if (bytes > share && node->length == 0) k = bytes * div / halfCache + 1;
    // Samples against the byte share: a partial play is measured in samples.
    std::uint32_t const samples = static_cast<std::uint32_t>(node->length) * wave->signal.channels;
    // A length of zero makes samples zero, so this test and the one above never both apply: whole
    // plays are measured by waveform size, partial ones by their own length.
    if (samples > share) k = samples * div / halfCache + 1;
    if (static_cast<std::int32_t>(k) >= 2) {
      // Play and load must agree on register and count, so the new values are written to both. In
      // FIFO mode this replaces the register that createLoad handed out.
      auto& state = nodeStates[node];
      state.shareCount = static_cast<std::int32_t>(k);
      state.fifoLoadRegister = AsmRegister(Resources::getRegisterNumber());
      if (auto load = node->assignedLoad.lock()) {
        auto& loadState = nodeStates[load];
        loadState.fifoLoadRegister = state.fifoLoadRegister;
        loadState.shareCount = state.shareCount;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Tree print

void Prefetch::print(std::shared_ptr<Node> from, int depth) const {
  // An empty argument means the root, so a recursive call must not be given a null body, or it
  // would print the whole tree again.
  for (Ptr node = from ? from : root; node; node = node->next) {
    // After the suppress value the stream switches to hexadecimal, while std::to_string stays
    // decimal. A value of 16 thus appears as 10 in an asmID but as 16 in the free memory.
    std::cout << "[" << std::dec << std::setw(8) << node->config.suppress << "]" << std::hex
              << std::string(static_cast<std::size_t>(std::max(depth, 0)), ' ');
    auto const name = waveName(*node);
    std::string const nameText = name.value_or("");
    auto cacheOffset = [&](Ptr const& of) -> std::string {
      // Uses find so that a node without state, or without a cache entry yet, prints no offset
      // instead of throwing.
      auto found = nodeStates.find(of);
      if (found == nodeStates.end() || !found->second.cachePointer) return "";
      return " @ " + std::to_string(found->second.cachePointer->offset);
    };
    auto registerOf = [&](PrefetcherNodeState const& state) {
      return static_cast<int>(fifoAllocation() ? state.fifoLoadRegister : state.loadRegister);
    };
    switch (node->type) {
      case Type::load:
        if (!name) {
          std::cout << "load asmID " << node->asmId << "\n";
          break;
        } else {
          // Throws std::out_of_range if no pass has made a state for this node yet, so a tree with
          // named loads or plays should be printed after preparation.
          auto const& state = nodeStates.at(node);
          std::cout << "load " << nameText << " (" << state.shareCount << ")" << cacheOffset(node) << " with R"
                    << registerOf(state) << " asmID " << node->asmId;
          if (!node->play.empty()) {
            std::cout << " pointing to asmID ";
            for (auto const& served : node->play) {
              if (auto play = served.lock()) std::cout << play->asmId << " ";
            }
          }
          std::cout << "(" << std::to_string(getUsedCache(node)) << "," << std::to_string(state.freeMemory) << ")\n";
        }
        break;
      case Type::play:
      case Type::table: {
        char const* word = is(*node, Type::play) ? "play" : "table";
        if (!name) {
          std::cout << word << "\n";
          break;
        }
        auto const& state = nodeStates.at(node);
        std::cout << word << " " << nameText << " (" << state.shareCount << ")" << cacheOffset(node);
        if (auto load = node->assignedLoad.lock()) {
          std::cout << cacheOffset(load) << " (load-asmID " << load->asmId << ")";
        }
        int const reg = is(*node, Type::table) ? static_cast<int>(state.loadRegister) : registerOf(state);
        std::cout << " with R" << reg << " asmID " << node->asmId << " rate " << node->config.rate << " globalRate "
                  << node->globalRate << " precompFlags " << std::to_string(node->config.precompFlags) << "\n";
        break;
      }
      case Type::branch:
        for (std::size_t i = 0; i < node->branches.size(); ++i) {
          if (i == 0) {
            std::cout << "branch\n";
          } else {
            // The ten extra spaces match the bracketed suppress column, one bracket on either side
            // of eight characters, so later branch headings line up with the first.
            std::cout << std::string(10 + static_cast<std::size_t>(std::max(depth, 0)), ' ') << "branch\n";
          }
          print(node->branches[i], depth + 2);
        }
        break;
      case Type::loop:
        if (node->loop) {
          std::cout << "loop\n";
          print(node->loop, depth + 2);
        }
        break;
      case Type::setvar:
        std::cout << "setvar  R" << static_cast<int>(node->indexOffsetReg) << " asmID " << node->asmId << "\n";
        break;
      case Type::rate:
        std::cout << "rate " << node->globalRate << "\n";
        break;
      case Type::lock:
        std::cout << "lock " << nameText << "\n";
        break;
      case Type::unlock:
        std::cout << "unlock " << nameText << "\n";
        break;
      case Type::sync_alvek:
        std::cout << "sync_alvek\n";
        break;
      case Type::dummyplay:
        std::cout << "dummyPlay asmID " << node->asmId << "\n";
        break;
      case Type::setprecomp:
        std::cout << "setPrecomp " << std::to_string(node->config.precompFlags) << "\n";
        break;
      case Type::sync_brenik:
        std::cout << "sync_brenik asmID " << node->asmId << "\n";
        break;
      case Type::plainload:
        if (!name) {
          std::cout << "plainload asmID " << node->asmId << "\n";
        } else {
          auto const& state = nodeStates.at(node);
          std::cout << "plainload " << nameText << " (" << state.shareCount << ")" << " with R" << registerOf(state)
                    << " asmID " << node->asmId << "\n";
        }
        break;
      case Type::awg_ready:
        std::cout << "awg_ready asmID " << node->asmId << "\n";
        break;
    }
  }
  // Puts std::cout back to decimal so that the hexadecimal setting does not leak into later
  // output.
  std::cout << std::dec;
}

}  // namespace tolva
