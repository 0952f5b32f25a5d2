// Fixed waveforms and load placement: which waveforms stay at their place in
// FIFO play, how much cache a subtree's loads hold, loads moved to the front
// when everything fits, and each load's entry in the cache model.
#include <algorithm>
#include <limits>

#include "base/errors/exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"
#include "wavl/prefetch/prefetch.h"
#include "wavl/prefetch/tree_walk.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {

using Type = Node::NodeType;
using prefetch::is;
using prefetch::pushIf;
using prefetch::pushLinks;

// The mark sits on the waveform, not on the play, so one play can decide for all plays of it. A
// fixed waveform is not looked at again; one left unfixed is tested anew at its next play.
void Prefetch::determineFixedWaves() {
  std::uint32_t const lineSize = deviceConstants.cacheLineSize;
  std::uint32_t const smallSize = deviceConstants.fifoWaveformLineLimit * lineSize;
  std::int64_t const longPlayBytes = static_cast<std::int64_t>(deviceConstants.longPlayLines) * lineSize;
  bool firstSeen = false;
  NodeStack stack;
  stack.push(root);
  while (!stack.empty()) {
    Ptr node = stack.top();
    stack.pop();
    if (!node) continue;
    if (is(*node, Type::play)) {
      auto wave = requireWave(*node);
      if (wave && !wave->fixed) {
        if (wave->allocationSize < smallSize) {
          wave->fixed = true;
        } else if (!firstSeen) {
          // A small waveform sets firstSeen too, so this case applies only when the first waveform
          // looked at is a large one.
          wave->fixed = true;
        } else {
          // The nearest node that decides wins. A play longer than longPlayBytes leaves the
          // waveform unfixed; a play of an unfixed waveform, a loop or a branch fixes it. A short
          // play of a fixed waveform decides nothing, and a climb that runs out of parents leaves
          // the mark unset.
          for (Ptr up = node->parent.lock(); up; up = up->parent.lock()) {
            if (is(*up, Type::play)) {
              std::int64_t const bytes = static_cast<std::int64_t>(deviceConstants.sampleBits) * up->length / 8;
              if (bytes > longPlayBytes) break;
              auto upWave = waveOf(*up);
              if (upWave && !upWave->fixed) {
                wave->fixed = true;
                break;
              }
            } else if (is(*up, Type::loop) || is(*up, Type::branch)) {
              wave->fixed = true;
              break;
            }
          }
        }
        firstSeen = true;
      }
    }
    // Pushed first and so popped last: bodies are visited before what follows them, an order that
    // firstSeen and the marks depend on.
    pushIf(stack, node->next);
    if (is(*node, Type::loop)) pushIf(stack, node->loop);
    if (is(*node, Type::branch)) {
      for (auto const& body : node->branches) pushIf(stack, body);
    }
  }
}

// A negative device index outside grouped Brenik gives no groups, and both memory measures below
// are then 0.
std::vector<long> Prefetch::measuredGroups() const {
  std::vector<long> groups;
  if (config.deviceType == AwgDeviceTypeBrenik && config.channelGrouping >= 2) {
    for (long g = 0; g < config.channelGrouping; ++g) groups.push_back(g);
  } else if (config.groupDeviceIndex >= 0) {
    groups.push_back(config.groupDeviceIndex);
  }
  return groups;
}

// Measures up to the end of the furthest waveform, gaps included, while getRequiredMemory adds up
// sizes. Two waveforms of 1000 bytes at offsets 0 and 4096 give 5096 here and 2000 there.
MemSize32 Prefetch::getMemoryHighWatermark() const {
  MemSize32 high = 0;
  for (long g : measuredGroups()) {
    for (auto const& wave : getUsedWavesForDevice(g)) {
      high = std::max(high, wave->globalAddress - config.wavetableBaseAddress + wave->getSizePerDevice());
    }
  }
  return high;
}

MemSize32 Prefetch::getRequiredMemory() const {
  MemSize32 required = 0;
  for (long g : measuredGroups()) {
    MemSize32 sum = 0;
    for (auto const& wave : getUsedWavesForDevice(g)) sum += wave->getSizePerDevice();
    // Groups are compared, not added together: the largest one sets the requirement.
    required = std::max(required, sum);
  }
  return required;
}

std::vector<std::shared_ptr<WaveformIR>> Prefetch::getUsedWavesForDevice(long group) const {
  std::vector<std::shared_ptr<WaveformIR>> waves;
  if (group < 0) return waves;
  // A group beyond the end makes at() throw. Names that the wavetable does not know are left out
  // below.
  auto const& map = usedWaves.at(static_cast<std::size_t>(group));
  for (auto const& entry : map.right) {  // ordered by use number
    if (auto wave = wavetable->getWaveformByName(entry.second)) waves.push_back(wave);
  }
  return waves;
}

// A load counts as cache taken and a play as cache given back, so the sum over a subtree shows
// what is still held. With 4096 bytes and a share count of 2 that is +2048 or -2048 per node. A
// play in the ready state gives nothing back.
std::int64_t Prefetch::ownUsedCache(Node const& node, Ptr const& handle) const {
  auto wave = waveOf(node);
  if (!wave) return 0;
  bool const load = is(node, Type::load);
  if (!load && !is(node, Type::play)) return 0;
  PrefetcherNodeState const defaults;
  // Uses find because the method is const and must not create a state; a node without one is
  // measured with the defaults.
  auto const found = nodeStates.find(handle);
  auto const& state = found == nodeStates.end() ? defaults : found->second;
  if (!load && state.playState == static_cast<std::int32_t>(Cache::PointerState::ready)) return 0;
  std::int64_t const size = node.length != 0 ? std::int64_t{node.length} * wave->signal.channels
                                             : std::int64_t{wave->getSizePerDevice()};
  std::int64_t const share = state.shareCount != 0 ? size / state.shareCount : size;
  return load ? share : -share;
}

namespace {

int clampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

int Prefetch::getUsedCache(std::shared_ptr<Node> node) const {
  std::int64_t used = 0;
  NodeStack stack;
  pushIf(stack, node);
  while (!stack.empty()) {
    Ptr n = stack.top();
    stack.pop();
    pushIf(stack, n->next);
    pushIf(stack, n->loop);
    for (auto const& body : n->branches) pushIf(stack, body);
    used += ownUsedCache(*n, n);
  }
  return clampToInt(used);
}

// Gives each node below start the value getUsedCache would return, in one pass and not one walk
// per node. The keys are raw pointers and the values a snapshot, so the map has to be made anew
// after the tree or the share counts change.
std::unordered_map<Node const*, int> Prefetch::usedCacheOfAll(Ptr const& start) const {
  std::unordered_map<Node const*, std::int64_t> sums;
  // Post-order without recursion: a node is summed once its links are.
  std::vector<std::pair<Ptr, bool>> stack;
  if (start) stack.emplace_back(start, false);
  while (!stack.empty()) {
    // A copy, since pop_back destroys the element; it also keeps the node alive while it is
    // handled.
    auto [n, expanded] = stack.back();
    stack.pop_back();
    if (!expanded) {
      stack.emplace_back(n, true);
      if (n->next) stack.emplace_back(n->next, false);
      if (n->loop) stack.emplace_back(n->loop, false);
      for (auto const& body : n->branches) {
        if (body) stack.emplace_back(body, false);
      }
      continue;
    }
    std::int64_t sum = ownUsedCache(*n, n);
    if (n->next) sum += sums[n->next.get()];
    if (n->loop) sum += sums[n->loop.get()];
    for (auto const& body : n->branches) {
      if (body) sum += sums[body.get()];
    }
    sums[n.get()] = sum;
  }
  std::unordered_map<Node const*, int> clamped;
  clamped.reserve(sums.size());
  // Clamping waits until all sums are done. A partial sum clamped earlier would falsify the totals
  // above it, where negative parts may still bring the value back into range.
  for (auto const& [node, sum] : sums) clamped.emplace(node, clampToInt(sum));
  return clamped;
}

// The order matters: noSplit has to be settled before allocate sizes its requests, the loads move
// before the sync node goes in behind them, and allocate runs last, on the tree the other passes
// leave.
void Prefetch::placeLoads() {
  auto const type = config.deviceType;
  if ((type == AwgDeviceTypeCeldraSg || type == AwgDeviceTypeCeldraQcSg) &&
      getMemoryHighWatermark() > cache->getSize()) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT::WaveMemoryOverflow]));
  }
  Ptr front = root;
  if (getRequiredMemory() <= cache->getSize() || fifoAllocation()) {
    // Set when the waveforms fit together, and in FIFO allocation whatever their size. From here
    // on it also steers playRegister and placePlay.
    noSplit = true;
    front = moveLoadsToFront(root);
  }
  bool const groupedBrenik = type == AwgDeviceTypeBrenik && config.channelGrouping >= 2;
  Ptr sync;
  if (groupedBrenik) {
    // front is the last of the moved loads, so the sync node comes after them and, through the
    // shared id, its code does too.
    sync = Node::make(Type::sync_brenik, front->asmId, config.channelGrouping);
  } else if (type != AwgDeviceTypeAlvek && type != AwgDeviceTypeDorvel) {
    sync = Node::make(Type::awg_ready, front->asmId, config.channelGrouping);
  }
  if (sync) {
    if (front->next) {
      front->next->insertBefore(sync);
    } else {
      front->next = sync;
    }
  }
  if (!noSplit) {
    warningCallback(
        errMsg[groupedBrenik ? ErrorMessageT::CacheOverflowPlaySynced : ErrorMessageT::CacheOverflowGapsPossible]);
    optimize(root);
  }
  optimizeSync(root);
  // The starting value has to be there before optimizeCwvf runs; needsNewCwvf later compares the
  // results.
  root->currentCwvf = root->config;
  optimizeCwvf(root);
  allocate(root, cache);
}

// Puts one load per prefetched waveform behind start, in order of use, and returns the last one.
// With nothing after start the tree stays as it is.
Prefetch::Ptr Prefetch::moveLoadsToFront(Ptr start) {
  if (!start || !start->next) return start;
  int const device = config.groupDeviceIndex;
  for (auto const& wave : getUsedWavesForDevice(device)) {
    if (!wave->prefetched) continue;
    auto load = Node::make(Type::load, start->asmId, config.channelGrouping);
    if (device >= 0 && static_cast<std::size_t>(device) < load->wavesPerDev.size()) {
      load->wavesPerDev[static_cast<std::size_t>(device)] = wave->name;
    }
    load->deviceIndex = device;
    auto& state = nodeStates[load];
    AsmRegister const reg(Resources::getRegisterNumber());
    // placeLoad fills fifoLoadRegister with the memory address and loadRegister with the cache
    // offset, so this choice settles which address the plays taken over below work with.
    if (fifoAllocation()) {
      state.fifoLoadRegister = reg;
      state.cacheResident = wave->cacheResident;
    } else {
      state.loadRegister = reg;
    }
    start->next->insertBefore(load);
    start = load;

    NodeStack stack;
    pushIf(stack, load->next);
    while (!stack.empty()) {
      Ptr n = stack.top();
      stack.pop();
      // The links are pushed before n is taken out of the tree, so the nodes behind it are still
      // visited.
      pushLinks(stack, *n);
      if (!is(*n, Type::load)) continue;
      auto const name = waveName(*n);
      if (!name || *name != wave->name) continue;
      // Each later load of the same waveform hands its plays to the new load. They must get its
      // register as well, because the load that used to fill theirs is removed.
      for (auto const& served : n->play) {
        load->play.push_back(served);
        if (auto play = served.lock()) {
          play->assignedLoad = load;
          loadRegisterOf(nodeStates[play]) = reg;
        }
      }
      Node::updateParent(n->parent.lock(), n, n->next);
    }
  }
  return start;
}

// Matches by waveform name, not by entry. Since next is pushed last, whatever follows a node is
// searched before its loop body and branches. The result is null when the entry has no waveform or
// no load matches.
Prefetch::Ptr Prefetch::nodeByCachePointer(Cache::Pointer::Ptr const& entry) const {
  if (!entry || !entry->waveform) return nullptr;
  NodeStack stack;
  pushIf(stack, root);
  while (!stack.empty()) {
    Ptr n = stack.top();
    stack.pop();
    for (auto const& body : n->branches) pushIf(stack, body);
    pushIf(stack, n->loop);
    pushIf(stack, n->next);
    auto const name = waveName(*n);
    if (is(*n, Type::load) && name && *name == entry->waveform->name) return n;
  }
  return nullptr;
}

void Prefetch::allocate(Ptr node, std::shared_ptr<Cache> const& model) {
  while (node) {
    // A load merged into an earlier one leaves the chain; the walk goes on
    // with what followed it.
    Ptr next = node->next;
    try {
      allocateOne(node, model);
    } catch (CacheException const& e) {
      BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::PrefetchError, e.what())));
    }
    node = std::move(next);
  }
}

void Prefetch::allocateOne(Ptr const& node, std::shared_ptr<Cache> const& model) {
  switch (node->type) {
    case Type::load: {
      auto wave = requireWave(*node);
      if (!wave) return;
      auto& state = nodeStates[node];
      Ptr earlier = node->assignedLoad.lock();
      Cache::Pointer::Ptr earlierEntry;
      if (earlier) earlierEntry = nodeStates[earlier].cachePointer;
      if (earlierEntry && earlierEntry->isSplitWindow()) {
        // The entry is shared, but the load stays in the tree: playing through a split window
        // overwrites it, so placeLoad has to fetch the first half again.
        state.cachePointer = earlierEntry;
      } else if (earlier && model->stillInMemory(earlierEntry)) {
        // The data is still in the cache, so no second fetch is needed and this load is merged
        // into the one found by name.
        model->reuse(earlierEntry);
        mergeLoads(node, nodeByCachePointer(earlierEntry));
      } else {
        Ptr play = node->play.empty() ? nullptr : node->play.front().lock();
        MemSize32 request = 0;
        if (noSplit) {
          request = wave->getSizePerDevice();
        } else if (!play) {
          // cachePointer stays empty here, and placeLoad then makes no code for this load.
          return;
        } else if (play->length != 0) {
          // Only the part that is played gets reserved, at 2 bytes a sample: 1000 samples on two
          // channels ask for 4000 bytes.
          request = static_cast<MemSize32>(play->length) * wave->signal.channels * 2;
        } else {
          request = wave->getSizePerDevice();
        }
        state.cachePointer = model->allocate(wave, request, lockMap, divisor, noSplit);
      }
      return;
    }
    case Type::play:
    case Type::table: {
      if (auto load = node->assignedLoad.lock()) {
        // The entry exists only if the load was allocated before, so loads must precede their
        // plays in the walk.
        model->play(nodeStates[load].cachePointer, static_cast<Cache::PointerState>(nodeStates[node].playState));
      } else if (!node->config.dummy) {
        BOOST_THROW_EXCEPTION(
            QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::PrefetchError, "play without load")));
      }
      return;
    }
    case Type::branch:
      for (auto const& body : node->branches) allocate(body, model->getScope());
      return;
    case Type::loop:
      if (node->loop) allocate(node->loop, model->getScope());
      return;
    case Type::lock:
      // The map is passed along with each later request, so a lock takes effect from its place in
      // the walk until the matching unlock.
      lockMap[waveName(*node).value_or("")] = true;
      return;
    case Type::unlock:
      lockMap[waveName(*node).value_or("")] = false;
      return;
    case Type::setvar:
    case Type::rate:
    case Type::sync_alvek:
    case Type::dummyplay:
    case Type::setprecomp:
    case Type::sync_brenik:
    case Type::plainload:
    case Type::awg_ready:
      return;
  }
}

}  // namespace tolva
