// The optimisation passes of the planner: loads hoisted as far as the cache
// allows and merged where they hold the same window, syncs passed, and the
// play configuration in force at each node.
#include <algorithm>

#include "base/errors/exception.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/error_messages.h"
#include "wavl/prefetch/prefetch.h"
#include "wavl/prefetch/tree_walk.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {

using Type = Node::NodeType;
using prefetch::is;
using prefetch::pushIf;
using prefetch::pushLinks;

bool Prefetch::sameLoads(Ptr const& a, Ptr const& b) const {
  if (waveName(*a) != waveName(*b)) return false;
  PrefetcherNodeState const defaults;
  auto stateOrDefault = [&](Ptr const& n) -> PrefetcherNodeState const& {
    auto const found = nodeStates.find(n);
    return found == nodeStates.end() ? defaults : found->second;
  };
  auto const& sa = stateOrDefault(a);
  auto const& sb = stateOrDefault(b);
  return sa.shareCount == sb.shareCount && a->indexOffsetReg == b->indexOffsetReg;
}

namespace {

// Whether the chain from `node` sets the precompensation flags before its
// next play, branch or loop (or reaches its end).
bool nextPlayIsPrecededByPartialCwvfSetting(std::shared_ptr<Node> const& node) {
  bool passed = false;
  for (Node* n = node.get(); n; n = n->next.get()) {
    if (n->type == Type::setprecomp) passed = true;
    if (n->type == Type::play || n->type == Type::branch || n->type == Type::loop) return passed;
  }
  return true;
}

bool sameConfig(PlayConfig const& a, PlayConfig const& b) { return !(a != b); }

bool isUnset(PlayConfig const& c) {
  return c.channelMask == 0xFFFFFFFFu && c.rate == 0 && c.suppress == 0 && c.markerBits == 0 && c.trigger == 0 &&
         c.precompFlags == 0 && !c.is4Channel && !c.dummy;
}

}  // namespace

// Every edit restarts the walk from the root; the pass ends with a walk that
// changes nothing.
void Prefetch::optimize(Ptr start) {
  for (bool edited = true; edited;) {
    edited = false;
    // The tree does not change during a walk, so its sums are taken once.
    auto const usedCache = usedCacheOfAll(start);
    NodeStack stack;
    pushIf(stack, start);
    while (!stack.empty() && !edited) {
      Ptr n = stack.top();
      stack.pop();
      if (auto parent = n->parent.lock()) {
        auto& state = nodeStates[n];
        auto const found = usedCache.find(n.get());
        int const used = found == usedCache.end() ? 0 : found->second;
        // A parent is popped before its children, so optimizeLoad finds the parent's free memory
        // already reduced. An amount that does not fit is not subtracted, which keeps a
        // non-negative value from going below zero.
        if (static_cast<std::uint32_t>(state.freeMemory) >= static_cast<std::uint32_t>(used)) {
          state.freeMemory -= used;
        }
      }
      if (is(*n, Type::branch)) {
        pushIf(stack, n->next);
        for (auto const& body : n->branches) pushIf(stack, body);
      } else if (is(*n, Type::loop)) {
        pushIf(stack, n->next);
        pushIf(stack, n->loop);
      } else if (!is(*n, Type::load)) {
        pushIf(stack, n->next);
      } else if (optimizeLoad(n)) {
        // The node's links may have changed, so nothing more is pushed; the next walk starts again
        // with new sums.
        edited = true;
      } else {
        pushIf(stack, n->next);
      }
    }
    if (edited && cancelled()) return;
  }
}

// One step of `optimize` for a load: true when it edited the tree.
bool Prefetch::optimizeLoad(Ptr const& n) {
  Ptr p = n->parent.lock();
  if (!p) return false;
  // 4096 bytes with shareCount 4 ask for 1024; the max keeps the divisor at 1 or more, and a load
  // without a wave asks for 0 and so passes the space tests below.
  auto shareOf = [&](Ptr const& load) {
    auto wave = waveOf(*load);
    std::uint32_t const size = wave ? wave->getSizePerDevice() : 0;
    std::uint32_t const count = static_cast<std::uint32_t>(std::max(nodeStates[load].shareCount, 1));
    return size / count;
  };
  // The load stays behind a setvar that names its offset register; swapping the two would put the
  // load before the setvar it depends on.
  if (is(*p, Type::setvar) && p->indexOffsetReg == n->indexOffsetReg) {
    Ptr grand = p->parent.lock();
    if (grand && !is(*grand, Type::loop)) n->asmId = p->asmId;
    return false;
  }
  if (is(*p, Type::load)) {
    n->asmId = p->asmId;
    // Loads do not trade places with loads, since two neighbours could then swap without end and
    // optimize would keep restarting. An equal load in the unbroken run above is merged instead.
    for (Ptr q = p; q && is(*q, Type::load) && waveName(*q); q = q->parent.lock()) {
      if (sameLoads(q, n)) {
        mergeLoads(n, q);
        return true;
      }
    }
    return false;
  }
  if (is(*p, Type::play)) {
    if (sameLoads(n, p)) {
      if (nodeStates[n].shareCount >= 2) return false;
      Ptr playLoad = p->assignedLoad.lock();
      if (!playLoad || playLoad == n) return false;
      nodeStates[p].playState = static_cast<std::int32_t>(Cache::PointerState::ready);
      mergeLoads(n, playLoad);
      return true;
    }
    Ptr grand = p->parent.lock();
    if (grand && static_cast<std::uint32_t>(nodeStates[grand].freeMemory) >= shareOf(n)) {
      Node::swap(p, n);
      n->asmId = p->asmId;
      return true;
    }
    return false;
  }
  if (static_cast<std::uint32_t>(nodeStates[p].freeMemory) < shareOf(n)) return false;
  if (!is(*p, Type::loop)) {
    Node::swap(p, n);
    return true;
  }
  auto& state = nodeStates[n];
  // A load behind a loop is not lifted over it in one step: it moves to the end of the body and
  // climbs from there, so that the nodes inside are tested for room too. loopEntryCount marks such
  // a load; once it heads the body, the case below counts it down and moves it out in front.
  if (p->next == n) {
    state.loopEntryCount += 1;
    Node::updateParent(p, n, n->next);
    // Without this reset the end of the body would run on into the nodes behind the loop.
    n->next.reset();
    if (!p->loop) {
      p->loop = n;
      n->parent = p;
    } else {
      Ptr last = Node::last(p->loop);
      Node::updateParent(last, nullptr, n);
      last->next = n;
      n->asmId = last->asmId;
    }
    return true;
  }
  if (p->loop == n) {
    if (state.loopEntryCount > 0) {
      state.loopEntryCount -= 1;
    } else if (!n->assignedLoad.lock()) {
      // Moved in front of the loop, a load that belongs to the body would no longer run on each
      // pass, so a clone at the end of the body loads again for the next one. If the load is the
      // whole body, last is the load itself and the clone remains as the body.
      Ptr copy = n->clone();
      Ptr last = Node::last(n);
      last->next = copy;
      copy->parent = last;
      copy->asmId = last->asmId;
      assignLoad(copy, n, fifoAllocation());
    }
    Node::swap(p, n);
    return true;
  }
  return false;
}

void Prefetch::optimizeSync(Ptr start) {
  NodeStack stack;
  pushIf(stack, start);
  Ptr held;
  while (!stack.empty()) {
    Ptr n = stack.top();
    stack.pop();
    // Pushed before a swap changes the links, so the walk goes on with the node that followed the
    // load. One sync can thus pass several loads: sync, A, B becomes A, sync, B and then A, B,
    // sync.
    pushLinks(stack, *n);
    if (is(*n, Type::sync_alvek)) {
      held = n;
    } else if (is(*n, Type::load) && held) {
      // Only a sync right in front of the load is passed; one that ends the
      // body of a loop or branch before it stays where it is.
      if (n->parent.lock() == held) {
        Node::swap(held, n);
      } else {
        held.reset();
      }
    } else {
      held.reset();
    }
  }
}

void Prefetch::optimizeCwvf(Ptr start) {
  if (!start) return;
  // The starting values come from the first node, where the caller must have put them; c, g and d
  // then carry the configuration, rate and flags from node to node.
  PlayConfig c = start->currentCwvf;
  std::int32_t g = start->globalRate;
  std::uint32_t d = start->defaultPrecompFlags;
  bool const skipsHold = deviceConstants.holdPlaysSkipCwvf;
  for (Ptr n = start; n; n = n->next) {
    switch (n->type) {
      case Type::setprecomp:
        n->config = c;
        n->globalRate = g;
        d = n->defaultPrecompFlags;
        break;
      case Type::play:
      case Type::table: {
        n->globalRate = g;
        if (n->config.rate == -1) n->config.rate = g;
        n->defaultPrecompFlags = d;
        n->config.precompFlags = d;
        // Such a play leaves c as it was, so later nodes inherit the configuration from before it.
        bool const keeps = is(*n, Type::play) && (n->config.hold || n->config.dummy) && skipsHold &&
                           (n->config.rate == 0 || (n->config.rate == -1 && g <= 0));
        if (!keeps) {
          c = n->config;
          globalCwvf(n);
        }
        break;
      }
      case Type::branch: {
        n->globalRate = g;
        PlayConfig refConfig = c;
        std::uint32_t refFlags = d;
        bool agreeConfig = true;
        bool agreeFlags = true;
        bool first = true;
        bool any = false;
        for (auto const& body : n->branches) {
          if (!body) continue;
          any = true;
          body->currentCwvf = c;
          body->globalRate = g;
          body->defaultPrecompFlags = d;
          optimizeCwvf(body);
          Ptr last = Node::last(body);
          // When all bodies may be skipped, the incoming values are one possible outcome and stay
          // the reference; otherwise the first body sets it.
          if (first && !n->branchMaySkipAllBodies) {
            refConfig = last->currentCwvf;
            refFlags = last->defaultPrecompFlags;
          }
          first = false;
          if (!sameConfig(last->currentCwvf, refConfig) || isUnset(refConfig)) agreeConfig = false;
          if (last->defaultPrecompFlags != refFlags) agreeFlags = false;
        }
        // Bodies that disagree leave a default configuration, so that what follows does not build
        // on one of them. With no body at all the incoming values pass through.
        if (any) {
          c = agreeConfig ? refConfig : PlayConfig{};
          d = refFlags;
        }
        n->config = c;
        // Flags of 1 from one body and 0 from another are accepted if the chain behind the branch
        // sets them before its next play, branch or loop.
        if (!agreeFlags && !nextPlayIsPrecededByPartialCwvfSetting(n->next)) {
          BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT::PrecompFlagsDifferInBranches]));
        }
        n->defaultPrecompFlags = d;
        break;
      }
      case Type::loop:
        n->config = c;
        n->currentCwvf = c;
        n->globalRate = g;
        n->defaultPrecompFlags = d;
        if (n->loop) {
          n->loop->currentCwvf = c;
          n->loop->globalRate = g;
          n->loop->defaultPrecompFlags = d;
          optimizeCwvf(n->loop);
          Ptr last = Node::last(n->loop);
          c = last->config;
          n->config = c;
          g = last->globalRate;
          if (last->defaultPrecompFlags != d) {
            // A second pass starts with the flags the first one left. Entering with 0 and ending
            // with 1, the body's first play would see both, so the body and the chain behind the
            // loop must each set the flags first.
            if (!nextPlayIsPrecededByPartialCwvfSetting(n->loop) || !nextPlayIsPrecededByPartialCwvfSetting(n->next)) {
              BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT::PrecompFlagsAfterLoop]));
            }
            d = last->defaultPrecompFlags;
          }
        }
        break;
      case Type::rate:
        n->config = c;
        g = n->globalRate;
        n->defaultPrecompFlags = d;
        break;
      case Type::load:
      case Type::setvar:
      case Type::lock:
      case Type::unlock:
      case Type::sync_alvek:
      case Type::dummyplay:
      case Type::sync_brenik:
      case Type::plainload:
      case Type::awg_ready:
        n->config = c;
        n->globalRate = g;
        n->defaultPrecompFlags = d;
        break;
    }
    // Runs after the switch because the branch case reads a body's outcome from the currentCwvf of
    // its last node.
    n->currentCwvf = c;
  }
}

void Prefetch::globalCwvf(Ptr const& play) {
  if (!is(*play, Type::play)) return;
  auto const& cfg = play->config;
  if ((cfg.hold || cfg.dummy) && deviceConstants.holdPlaysSkipCwvf &&
      (cfg.rate == 0 || (cfg.rate == -1 && play->globalRate <= 0))) {
    return;
  }
  // An all-ones channelMask marks that no play has been recorded yet. After a mismatch nothing
  // here sets globalCwvfSet back to true: configurations A, B, A end with false.
  if (globalCwvfConfig.channelMask == 0xFFFFFFFFu) {
    globalCwvfConfig = cfg;
    globalCwvfNode = play;
    globalCwvfSet = true;
  } else if (globalCwvfConfig != cfg) {
    globalCwvfSet = false;
  }
}

void Prefetch::backwardTree(Ptr start) const {
  NodeStack stack;
  pushIf(stack, start);
  while (!stack.empty()) {
    Ptr n = stack.top();
    stack.pop();
    auto link = [&](Ptr const& child) {
      if (!child) return;
      // Parents are rebuilt from the downward links; the parent of start itself is left as it is.
      child->parent = n;
      stack.push(child);
    };
    link(n->next);
    for (auto const& body : n->branches) link(body);
    link(n->loop);
  }
}

}  // namespace tolva
