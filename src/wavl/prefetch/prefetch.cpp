#include "wavl/prefetch/prefetch.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <limits>

#include "base/errors/exception.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {

using Type = Node::NodeType;

std::uint32_t const Prefetch::minIndexedSize = 4096;

namespace {

bool is(Node const& node, Type type) { return node.type == type; }

void pushIf(std::stack<std::shared_ptr<Node>>& stack, std::shared_ptr<Node> const& node) {
  if (node) stack.push(node);
}

}  // namespace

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
  nodeStates[this->root].freeMemory = static_cast<std::int32_t>(cache->getSize());
}

bool Prefetch::fifoAllocation() const { return config.fixedCacheOffset; }

AsmRegister& Prefetch::loadRegisterOf(PrefetcherNodeState& state) const {
  return fifoAllocation() ? state.fifoLoadRegister : state.loadRegister;
}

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

std::shared_ptr<WaveformIR> Prefetch::requireWave(Node const& node) const {
  auto const name = waveName(node);
  if (!name) return nullptr;
  auto wave = wavetable->getWaveformByName(name);
  if (!wave) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(
        ErrorMessages::format(ErrorMessageT{162}, ErrorMessages::format(ErrorMessageT{232}, *name))));
  }
  return wave;
}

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
        continue;
      case Type::loop:
        pushIf(stack, node->next);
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
      default:
        break;
    }
    pushIf(stack, node->next);
  }
}

// The load of the first play of a locked waveform moves in front of the lock;
// the later plays up to the unlock share it.
void Prefetch::hoistLockedLoad(Ptr const& lock) {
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
    if (node->next && !(is(*node, Type::unlock) && own && *own == name)) stack.push(node->next);
  }
  return nullptr;
}

void Prefetch::removeBranches(Ptr const& node, NodeStack& stack) const {
  if (!is(*node, Type::branch)) return;
  auto const before = node->branches.size();
  std::erase_if(node->branches, [](Ptr const& body) { return !body; });
  if (node->branches.size() != before) node->branchMaySkipAllBodies = true;
  if (node->branches.empty()) {
    if (auto parent = node->parent.lock()) {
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
    if (is(*p, Type::loop)) path.emplace_back(p, p->loop == x);
  }
  for (auto const& [loop, inside] : path) {
    // A node for every loop met, also for one that the walk leaves by its
    // successor; only the bodies that hold the assignment get theirs.
    auto copy = std::make_shared<Node>(Type::setvar, setvar->asmId, config.channelGrouping);
    copy->indexOffsetReg = setvar->indexOffsetReg;
    if (inside && loop->loop) loop->loop->insertBefore(copy);
  }
  known[setvar] = std::move(path);
}

Prefetch::Ptr Prefetch::createLoad(Ptr const& node) {
  if (!node || !(is(*node, Type::play) || is(*node, Type::table)) || node->assignedLoad.lock() ||
      node->config.dummy) {
    return nullptr;
  }
  AsmRegister const reg(Resources::getRegisterNumber());
  auto load = std::make_shared<Node>(Type::load, node->asmId, config.channelGrouping);
  load->wavesPerDev = node->wavesPerDev;
  load->deviceIndex = config.groupDeviceIndex;
  load->indexOffsetReg = node->indexOffsetReg;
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

void Prefetch::assignLoad(Ptr const& play, Ptr const& load, bool fifo) {
  if (!load) return;
  play->assignedLoad = load;
  auto& playState = nodeStates[play];
  auto& loadState = nodeStates[load];
  if (fifo) {
    playState.fifoLoadRegister = loadState.fifoLoadRegister;
  } else {
    playState.loadRegister = loadState.loadRegister;
  }
}

void Prefetch::mergeLoads(Ptr from, Ptr const& into) {
  if (!from || !into || !is(*from, Type::load) || !is(*into, Type::load) || from == into) return;
  for (auto const& served : from->play) {
    auto play = served.lock();
    if (!play) continue;  // a play gone from the tree needs no load
    assignLoad(play, into, fifoAllocation());
    bool const known = std::any_of(into->play.begin(), into->play.end(),
                                   [&](std::weak_ptr<Node> const& other) { return other.lock() == play; });
    if (!known) into->play.push_back(served);
  }
  Node::remove(std::move(from));
}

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
    if (map.left.find(name) == map.left.end()) map.insert({name, map.size()});
  }
}

void Prefetch::countBranches(Ptr start) {
  NodeStack stack;
  stack.push(std::move(start));
  while (!stack.empty()) {
    Ptr x = stack.top();
    stack.pop();
    if (!x) continue;
    int const c = nodeStates[x].branchCount;
    if (is(*x, Type::branch)) {
      int const u = c + static_cast<int>(x->branches.size()) - 1;
      divisor = std::max(divisor, u);
      if (x->next) {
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

void Prefetch::definePlaySize(Ptr start) {
  std::uint32_t const cacheSize = deviceConstants.waveformCacheSize;
  std::uint32_t const granule = deviceConstants.playLengthGranule;
  std::uint32_t const div = static_cast<std::uint32_t>(divisor);
  NodeStack stack;
  stack.push(std::move(start));
  while (!stack.empty()) {
    Ptr node = stack.top();
    stack.pop();
    pushIf(stack, node->next);
    for (auto const& body : node->branches) pushIf(stack, body);
    pushIf(stack, node->loop);
    if (!is(*node, Type::play) || node->config.dummy) continue;
    auto wave = requireWave(*node);
    if (!wave) continue;
    std::uint64_t const n = wave->signal.length;
    std::uint64_t target = 0;
    if (n != 0) {
      target = granule ? (n + granule - 1) / granule * granule : n;
      target = std::max<std::uint64_t>(target, static_cast<std::uint64_t>(std::max(wave->minLengthSamples, 0)));
    }
    if (target != n) wave->signal.resizeSamples(target);
    std::uint32_t const bytes = wave->getSizePerDevice();
    std::uint32_t const share = cacheSize / div;
    std::uint32_t const halfCache = cacheSize / 2;
    std::uint32_t k = 1;
    if (bytes > share && node->length == 0) k = bytes * div / halfCache + 1;
    // Samples against the byte share: a partial play is measured in samples.
    std::uint32_t const samples = static_cast<std::uint32_t>(node->length) * wave->signal.channels;
    if (samples > share) k = samples * div / halfCache + 1;
    if (static_cast<std::int32_t>(k) >= 2) {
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
  for (Ptr node = from ? from : root; node; node = node->next) {
    std::cout << "[" << std::dec << std::setw(8) << node->config.suppress << "]" << std::hex
              << std::string(static_cast<std::size_t>(std::max(depth, 0)), ' ');
    auto const name = waveName(*node);
    std::string const nameText = name.value_or("");
    auto cacheOffset = [&](Ptr const& of) -> std::string {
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
      default:
        std::cout << std::dec;
        return;
    }
  }
  std::cout << std::dec;
}

// ---------------------------------------------------------------------------
// Fixed waveforms and load placement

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
          wave->fixed = true;
        } else {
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
    pushIf(stack, node->next);
    if (is(*node, Type::loop)) pushIf(stack, node->loop);
    if (is(*node, Type::branch)) {
      for (auto const& body : node->branches) pushIf(stack, body);
    }
  }
}

std::vector<long> Prefetch::measuredGroups() const {
  std::vector<long> groups;
  if (config.deviceType == AwgDeviceTypeBrenik && config.channelGrouping >= 2) {
    for (long g = 0; g < config.channelGrouping; ++g) groups.push_back(g);
  } else if (config.groupDeviceIndex >= 0) {
    groups.push_back(config.groupDeviceIndex);
  }
  return groups;
}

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
    required = std::max(required, sum);
  }
  return required;
}

std::vector<std::shared_ptr<WaveformIR>> Prefetch::getUsedWavesForDevice(long group) const {
  std::vector<std::shared_ptr<WaveformIR>> waves;
  if (group < 0) return waves;
  auto const& map = usedWaves.at(static_cast<std::size_t>(group));
  for (auto const& entry : map.right) {  // ordered by use number
    if (auto wave = wavetable->getWaveformByName(entry.second)) waves.push_back(wave);
  }
  return waves;
}

std::int64_t Prefetch::ownUsedCache(Node const& node, Ptr const& handle) const {
  auto wave = waveOf(node);
  if (!wave) return 0;
  bool const load = is(node, Type::load);
  if (!load && !is(node, Type::play)) return 0;
  PrefetcherNodeState const defaults;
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

std::unordered_map<Node const*, int> Prefetch::usedCacheOfAll(Ptr const& start) const {
  std::unordered_map<Node const*, std::int64_t> sums;
  // Post-order without recursion: a node is summed once its links are.
  std::vector<std::pair<Ptr, bool>> stack;
  if (start) stack.emplace_back(start, false);
  while (!stack.empty()) {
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
  for (auto const& [node, sum] : sums) clamped.emplace(node, clampToInt(sum));
  return clamped;
}

void Prefetch::placeLoads() {
  auto const type = config.deviceType;
  if ((type == AwgDeviceTypeCeldraSg || type == AwgDeviceTypeCeldraQcSg) &&
      getMemoryHighWatermark() > cache->getSize()) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT{51}]));
  }
  Ptr front = root;
  if (getRequiredMemory() <= cache->getSize() || fifoAllocation()) {
    noSplit = true;
    front = moveLoadsToFront(root);
  }
  bool const groupedBrenik = type == AwgDeviceTypeBrenik && config.channelGrouping >= 2;
  Ptr sync;
  if (groupedBrenik) {
    sync = std::make_shared<Node>(Type::sync_brenik, front->asmId, config.channelGrouping);
  } else if (type != AwgDeviceTypeAlvek && type != AwgDeviceTypeDorvel) {
    sync = std::make_shared<Node>(Type::awg_ready, front->asmId, config.channelGrouping);
  }
  if (sync) {
    if (front->next) {
      front->next->insertBefore(sync);
    } else {
      front->next = sync;
    }
  }
  if (!noSplit) {
    warningCallback(errMsg[ErrorMessageT{groupedBrenik ? 49 : 50}]);
    optimize(root);
  }
  optimizeSync(root);
  root->currentCwvf = root->config;
  optimizeCwvf(root);
  allocate(root, cache);
}

Prefetch::Ptr Prefetch::moveLoadsToFront(Ptr start) {
  if (!start || !start->next) return start;
  int const device = config.groupDeviceIndex;
  for (auto const& wave : getUsedWavesForDevice(device)) {
    if (!wave->prefetched) continue;
    auto load = std::make_shared<Node>(Type::load, start->asmId, config.channelGrouping);
    if (device >= 0 && static_cast<std::size_t>(device) < load->wavesPerDev.size()) {
      load->wavesPerDev[static_cast<std::size_t>(device)] = wave->name;
    }
    load->deviceIndex = device;
    auto& state = nodeStates[load];
    AsmRegister const reg(Resources::getRegisterNumber());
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
      pushIf(stack, n->next);
      for (auto const& body : n->branches) pushIf(stack, body);
      pushIf(stack, n->loop);
      if (!is(*n, Type::load)) continue;
      auto const name = waveName(*n);
      if (!name || *name != wave->name) continue;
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
      BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT{162}, e.what())));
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
        state.cachePointer = earlierEntry;
      } else if (earlier && model->stillInMemory(earlierEntry)) {
        model->reuse(earlierEntry);
        mergeLoads(node, nodeByCachePointer(earlierEntry));
      } else {
        Ptr play = node->play.empty() ? nullptr : node->play.front().lock();
        MemSize32 request = 0;
        if (noSplit) {
          request = wave->getSizePerDevice();
        } else if (!play) {
          return;
        } else if (play->length != 0) {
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
        model->play(nodeStates[load].cachePointer, static_cast<Cache::PointerState>(nodeStates[node].playState));
      } else if (!node->config.dummy) {
        BOOST_THROW_EXCEPTION(
            QXAWGCompilerException(ErrorMessages::format(ErrorMessageT{162}, "play without load")));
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
      lockMap[waveName(*node).value_or("")] = true;
      return;
    case Type::unlock:
      lockMap[waveName(*node).value_or("")] = false;
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Optimisation passes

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
  auto shareOf = [&](Ptr const& load) {
    auto wave = waveOf(*load);
    std::uint32_t const size = wave ? wave->getSizePerDevice() : 0;
    std::uint32_t const count = static_cast<std::uint32_t>(std::max(nodeStates[load].shareCount, 1));
    return size / count;
  };
  if (is(*p, Type::setvar) && p->indexOffsetReg == n->indexOffsetReg) {
    Ptr grand = p->parent.lock();
    if (grand && !is(*grand, Type::loop)) n->asmId = p->asmId;
    return false;
  }
  if (is(*p, Type::load)) {
    n->asmId = p->asmId;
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
  if (p->next == n) {
    state.loopEntryCount += 1;
    Node::updateParent(p, n, n->next);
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
    pushIf(stack, n->next);
    for (auto const& body : n->branches) pushIf(stack, body);
    pushIf(stack, n->loop);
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
          if (first && !n->branchMaySkipAllBodies) {
            refConfig = last->currentCwvf;
            refFlags = last->defaultPrecompFlags;
          }
          first = false;
          if (!sameConfig(last->currentCwvf, refConfig) || isUnset(refConfig)) agreeConfig = false;
          if (last->defaultPrecompFlags != refFlags) agreeFlags = false;
        }
        if (any) {
          c = agreeConfig ? refConfig : PlayConfig{};
          d = refFlags;
        }
        n->config = c;
        if (!agreeFlags && !nextPlayIsPrecededByPartialCwvfSetting(n->next)) {
          BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT{195}]));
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
            if (!nextPlayIsPrecededByPartialCwvfSetting(n->loop) || !nextPlayIsPrecededByPartialCwvfSetting(n->next)) {
              BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT{196}]));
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
      default:
        n->config = c;
        n->globalRate = g;
        n->defaultPrecompFlags = d;
        break;
    }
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
      child->parent = n;
      stack.push(child);
    };
    link(n->next);
    for (auto const& body : n->branches) link(body);
    link(n->loop);
  }
}

// ---------------------------------------------------------------------------
// Placeholder replacement

// The instructions made for each placeholder, kept apart from the list until
// the walk is done: entries are found by id once, and the blocks are merged in
// front of their placeholders in one pass.
struct Prefetch::Placement {
  explicit Placement(AsmList const& list) : source(list) {
    for (std::size_t i = 0; i < list.size(); ++i) index.emplace(list[i].id, i);
  }
  std::size_t find(int asmId) const {
    auto const found = index.find(asmId);
    if (found == index.end()) BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT{163}]));
    return found->second;
  }
  AsmList const& source;
  std::unordered_map<int, std::size_t> index;
  std::unordered_map<std::size_t, AsmList> blocks;
  AsmList head;
};

namespace {

AsmRegister const R0(0);

bool indexed(Node const& node) { return node.indexOffsetReg.isValid() && static_cast<int>(node.indexOffsetReg) != 0; }

AsmRegister newRegister() { return AsmRegister(Resources::getRegisterNumber()); }

Immediate address(std::uint32_t value) { return Immediate(detail::AddressImpl<unsigned int>{value}); }

std::uint32_t cwvfWord(PlayConfig const& c, Node const& node) {
  return playWord(c, c.rate < 0 ? node.globalRate : c.rate);
}

// Samples of a play as the device rounds them: up to the length granule and
// at least the minimal play length; 0 stays 0.
std::uint64_t paddedSamples(std::uint64_t samples, DeviceConstants const& constants) {
  if (samples == 0) return 0;
  std::uint64_t const granule = constants.playLengthGranule;
  if (granule != 0) samples = (samples + granule - 1) / granule * granule;
  return std::max<std::uint64_t>(samples, constants.minPlayLength);
}

std::uint32_t bytesOf(std::uint64_t samples, std::uint64_t channels, DeviceConstants const& constants) {
  std::uint64_t const bits = static_cast<std::uint64_t>(std::max(constants.sampleBits, 0));
  return static_cast<std::uint32_t>((bits * samples * channels + 7) / 8);
}

}  // namespace

AsmList Prefetch::fillInPlaceholders(AsmList list) {
  Placement placement(list);
  placeCommands(placement, root);
  // The entries are moved over once every block is placed.
  AsmList out;
  out.entries().reserve(list.size() + placement.blocks.size() * 4 + 1);
  bool headPlaced = placement.head.empty();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!headPlaced && list[i].assembler.command != Assembler::comment) {
      out.append(placement.head);
      headPlaced = true;
    }
    if (auto block = placement.blocks.find(i); block != placement.blocks.end()) out.append(std::move(block->second));
    out.append(std::move(list[i]));
  }
  if (!headPlaced) out.append(placement.head);
  return out;
}

void Prefetch::placeCommands(Placement& placement, Ptr start) {
  if (!start) return;
  if (start == root && !globalCwvfSet) {
    // Every bit of the suppress field and the default rate: 0x4FFFC0.
    PlayConfig defaults;
    defaults.channelMask = 0;
    defaults.suppress = PlayConfig::suppressMask >> PlayConfig::suppressShift;
    emitWord(placement.head, playWord(defaults, -1));
  }
  auto const callback = cancelCallback.lock();
  for (Ptr node = start; node; node = node->next) {
    placeSingleCommand(placement, node);
    if (callback && callback->cancel()) return;
  }
}

void Prefetch::placeSingleCommand(Placement& placement, Ptr const& node) {
  std::size_t const at = placement.find(node->asmId);
  asmCommands->line = placement.source[at].line;
  AsmList out;
  switch (node->type) {
    case Type::load:
      placeLoad(out, node);
      break;
    case Type::play:
      placePlay(out, node);
      break;
    case Type::table:
      placeTable(out, node);
      break;
    case Type::plainload:
      placePlainLoad(out, node);
      break;
    case Type::branch:
      for (auto const& body : node->branches) placeCommands(placement, body);
      break;
    case Type::loop:
      placeCommands(placement, node->loop);
      break;
    case Type::sync_alvek:
      if (config.channelGrouping >= 2) {
        out.append(asmCommands->syncAlvek(newRegister(), newRegister(), config.groupDeviceIndex == 0));
      }
      break;
    case Type::sync_brenik:
      if (config.channelGrouping >= 2 && config.deviceType == AwgDeviceTypeBrenik) {
        out.append(asmCommands->asmSyncBrenik());
      }
      break;
    case Type::awg_ready:
      out.append(asmCommands->st(R0, detail::AddressImpl<unsigned int>{146}));
      break;
    default:
      break;
  }
  if (!out.empty()) placement.blocks[at].append(out);
}

void Prefetch::emitWord(AsmList& out, std::uint32_t word) const {
  if (word < 0x1000000u) {
    out.append(asmCommands->cwvf(static_cast<int>(word)));
    return;
  }
  AsmRegister const reg = newRegister();
  out.append(asmCommands->addi(reg, R0, address(word)));
  out.append(asmCommands->cwvfr(reg));
}

void Prefetch::recordConfig(PlayConfig const& config) { playConfigs.push_back(config); }

void Prefetch::placeLoad(AsmList& out, Ptr const& node) {
  auto& state = nodeStates[node];
  if (!waveName(*node)) {
    if (!globalCwvfSet || !globalCwvfNode) return;
    globalCwvfConfig = globalCwvfNode->config;
    recordConfig(globalCwvfConfig);
    emitWord(out, cwvfWord(globalCwvfConfig, *node));
    return;
  }
  auto const entry = state.cachePointer;
  if (!entry || entry->size == 0) return;
  auto wave = requireWave(*node);
  if (!state.fifoLoadRegister.isValid()) state.fifoLoadRegister = newRegister();
  AsmCommands& cmd = *asmCommands;
  bool const fifo = fifoAllocation();
  out.append(cmd.addi(state.fifoLoadRegister, R0, address(wave->globalAddress)));
  if (!fifo && node->next) out.append(cmd.addi(state.loadRegister, R0, address(entry->offset)));
  if (indexed(*node)) {
    if (entry->isSplitWindow()) out.append(cmd.wwvf());
    AsmRegister const ri = newRegister();
    out.append(cmd.addi(ri, node->indexOffsetReg, Immediate(0)));
    for (unsigned c = 0; c < wave->signal.channels; ++c) out.append(cmd.ssl(ri));
    out.append(cmd.addr(state.fifoLoadRegister, ri));
    if (entry->size < minIndexedSize) {
      out.append(cmd.wwvf());
      out.append(cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(clampToCache(entry->size))));
    } else {
      out.append(
          cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(clampToCache(entry->size / 2))));
    }
  } else if (!fifo) {
    if (!entry->isSplitWindow() && entry->size == deviceConstants.waveformCacheSize) {
      std::uint32_t const half = entry->size / 2;
      out.append(cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(half)));
      AsmRegister const rc = newRegister();
      AsmRegister const rm = newRegister();
      out.append(cmd.addi(rc, state.loadRegister, address(half)));
      out.append(cmd.addi(rm, state.fifoLoadRegister, address(half)));
      out.append(cmd.wprf());
      out.append(cmd.prf(rm, rc, static_cast<int>(half)));
    } else if (!entry->isSplitWindow()) {
      out.append(cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(entry->size)));
    } else {
      out.append(cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(entry->size / 2)));
    }
  } else if (state.cacheResident) {
    out.append(cmd.prf(state.fifoLoadRegister, R0, static_cast<int>(clampToCache(entry->size))));
  }
  if (!fifo) out.append(cmd.wprf());
}

void Prefetch::playRegister(AsmList& out, Ptr const& node, std::shared_ptr<WaveformIR> const& wave,
                            AsmRegister& reg, std::uint32_t& bytes) {
  auto& state = nodeStates[node];
  auto const load = node->assignedLoad.lock();
  auto const entry = load ? nodeStates[load].cachePointer : nullptr;
  std::uint32_t const channels = wave ? wave->signal.channels : 0;
  std::uint32_t const partial = static_cast<std::uint32_t>(node->length) * channels;
  if (!indexed(*node)) {
    reg = loadRegisterOf(state);
    std::uint32_t const share = fifoAllocation() ? 1u : static_cast<std::uint32_t>(std::max(state.shareCount, 1));
    bytes = (wave ? wave->getSizePerDevice() : 0) / share;
  } else if (noSplit) {
    AsmRegister const ri = newRegister();
    out.append(asmCommands->addi(ri, node->indexOffsetReg, Immediate(0)));
    for (std::uint32_t c = 0; c < channels; ++c) out.append(asmCommands->ssl(ri));
    out.append(asmCommands->addr(ri, loadRegisterOf(state)));
    reg = ri;
    bytes = partial * 2;
  } else {
    reg = state.loadRegister;
    bytes = entry && entry->size < minIndexedSize ? partial * 2 : partial;
  }
}

void Prefetch::placePlay(AsmList& out, Ptr const& node) {
  AsmCommands& cmd = *asmCommands;
  auto const load = node->assignedLoad.lock();
  auto const entry = load ? nodeStates[load].cachePointer : nullptr;
  auto const& cfg = node->config;
  bool const now = cfg.now;
  if ((!load || !entry) && !cfg.dummy) return;
  if (!globalCwvfSet && needsNewCwvf(node)) {
    recordConfig(cfg);
    emitWord(out, cwvfWord(cfg, *node));
  }
  if (load && entry && entry->size != 0) {
    if (!fifoAllocation() && entry->isSplitWindow()) {
      out.append(splitPlay(node));
      return;
    }
    auto wave = requireWave(*node);
    AsmRegister reg;
    std::uint32_t bytes = 0;
    playRegister(out, node, wave, reg, bytes);
    if (config.deviceType != AwgDeviceTypeBrenik && bytes == deviceConstants.waveformCacheSize) {
      std::uint32_t const half = bytes / 2;
      out.append(wvfImpl(reg, static_cast<int>(half), now));
      AsmRegister const rh = newRegister();
      out.append(cmd.addi(rh, reg, address(half)));
      out.append(wvfImpl(rh, static_cast<int>(half), now));
    } else {
      out.append(wvfImpl(reg, static_cast<int>(bytes), now));
    }
    if (indexed(*node) && !noSplit && entry->size >= minIndexedSize) {
      AsmRegister const rm = newRegister();
      AsmRegister const rc = newRegister();
      out.append(cmd.addi(rm, nodeStates[load].fifoLoadRegister, address(bytes)));
      out.append(cmd.addi(rc, nodeStates[node].loadRegister, address(bytes)));
      out.append(cmd.prf(rm, rc, static_cast<int>(bytes)));
      out.append(cmd.wprf());
      out.append(wvfImpl(rc, static_cast<int>(bytes), now));
    }
    return;
  }
  if (!cfg.dummy) return;
  bool const ownRateless = cfg.rate == 0 || (cfg.rate == -1 && node->globalRate <= 0);
  if (ownRateless && deviceConstants.holdPlaysSkipCwvf) {
    out.append(wvfs(cfg.hold ? Assembler::playDummy : Assembler::playNormal, node->lengthReg, node->length));
  } else if (node->lengthReg.isValid() && static_cast<int>(node->lengthReg) != 0) {
    out.append(wvfRegImpl(R0, node->lengthReg, now));
  } else {
    std::uint64_t const m = paddedSamples(static_cast<std::uint64_t>(std::max(node->length, 0)), deviceConstants);
    out.append(wvfImpl(R0, static_cast<int>(bytesOf(m, 1, deviceConstants)), now));
  }
}

void Prefetch::placeTable(AsmList& out, Ptr const& node) {
  AsmCommands& cmd = *asmCommands;
  auto const load = node->assignedLoad.lock();
  auto const entry = load ? nodeStates[load].cachePointer : nullptr;
  if (!load || !entry) return;
  recordConfig(node->config);
  AsmRegister const rt = newRegister();
  AsmRegister const rv = newRegister();
  out.append(cmd.addi(rv, R0, address(cwvfWord(node->config, *node))));
  out.append(cmd.smap(rt, rv, 1024 + node->tableIndex));
  if (entry->size == 0) return;
  auto wave = requireWave(*node);
  AsmRegister reg;
  std::uint32_t bytes = 0;
  playRegister(out, node, wave, reg, bytes);
  out.append(cmd.smap(rt, reg, node->tableIndex));
  out.append(cmd.addi(rv, R0, address(bytes)));
  out.append(cmd.smap(rt, rv, 2048 + node->tableIndex));
}

void Prefetch::placePlainLoad(AsmList& out, Ptr const& node) {
  AsmCommands& cmd = *asmCommands;
  auto wave = requireWave(*node);
  if (!wave) return;
  auto& state = nodeStates[node];
  if (!state.fifoLoadRegister.isValid()) state.fifoLoadRegister = newRegister();
  out.append(cmd.addi(state.fifoLoadRegister, R0, address(wave->globalAddress)));
  std::uint32_t bytes = 0;
  if (indexed(*node)) {
    AsmRegister const ri = newRegister();
    out.append(cmd.addi(ri, node->indexOffsetReg, Immediate(0)));
    for (unsigned c = 0; c < wave->signal.channels; ++c) out.append(cmd.ssl(ri));
    out.append(cmd.addr(state.fifoLoadRegister, ri));
    bytes = static_cast<std::uint32_t>(node->length) * wave->signal.channels * 2;
  } else {
    auto const& own = wave->deviceConstants;
    bytes = bytesOf(paddedSamples(wave->signal.length, own), wave->signal.channels, own);
  }
  out.append(cmd.prf(state.fifoLoadRegister, R0, static_cast<int>(clampToCache(bytes))));
}

bool Prefetch::needsNewCwvf(Ptr const& play) const {
  auto const& cfg = play->config;
  if (is(*play, Type::play) && (cfg.dummy || cfg.hold) && deviceConstants.holdPlaysSkipCwvf &&
      (cfg.rate == 0 || (cfg.rate == -1 && play->globalRate <= 0))) {
    return false;
  }
  auto differs = [&](Ptr const& x) { return x->currentCwvf != play->currentCwvf; };
  Ptr const p = play->parent.lock();
  if (!p) return true;  // nothing known to be in force before the play
  {
    Ptr a = p;
    Ptr c = play;
    bool skippable = false;
    while (a) {
      if (is(*a, Type::loop)) {
        if (differs(a)) return true;
        if (a->loop != c) {
          if (a->loopBodyRunsAtLeastOnce) break;
          skippable = true;
        }
      } else if (is(*a, Type::play)) {
        if (skippable && differs(a)) return true;
        break;
      }
      c = a;
      a = a->parent.lock();
    }
  }
  if (p->next == play) return differs(p);
  if (p->loop == play) {
    if (differs(p)) return true;
    Ptr const g = p->parent.lock();
    if (g && g->next == p) return differs(g);
    return needsNewCwvf(p);
  }
  if (std::find(p->branches.begin(), p->branches.end(), play) != p->branches.end()) {
    Ptr const g = p->parent.lock();
    if (g && g->next == p) return differs(g);
    Ptr x = p;
    for (Ptr y = x->parent.lock(); y; y = x->parent.lock()) {
      if (y->next == x) break;
      if (y->loop == x) {
        if (differs(y)) return true;
        Ptr const above = y->parent.lock();
        return above ? differs(above) : true;
      }
      x = y;
    }
    Ptr const above = x->parent.lock();
    return above ? differs(above) : false;
  }
  return true;
}

std::uint32_t Prefetch::clampToCache(std::uint32_t size) const {
  constexpr std::uint32_t fieldLimit = 0xFFFFF;
  if (!fifoAllocation()) return std::min(size, fieldLimit);
  std::uint32_t const lineSize = deviceConstants.cacheLineSize;
  std::uint32_t const lines =
      config.fifoPlay ? deviceConstants.fifoWaveformLineLimit : deviceConstants.waveformLineLimit;
  std::uint32_t result = std::min({size, lines * lineSize, fieldLimit});
  if (config.fifoPlay && lineSize != 0 && result % lineSize != 0) result += lineSize - result % lineSize;
  return result;
}

std::uint32_t Prefetch::getUsedChannels() const {
  std::uint32_t used = 0;
  for (auto const& c : playConfigs) used |= ~c.suppress;
  return used;
}

bool Prefetch::getUsedFourChannelMode() const {
  return std::any_of(playConfigs.begin(), playConfigs.end(), [](PlayConfig const& c) { return c.is4Channel; });
}

// ---------------------------------------------------------------------------
// Play forms

AsmList Prefetch::wvfImpl(AsmRegister reg, int value, bool now) const {
  AsmCommands& cmd = *asmCommands;
  auto play = [&](AsmRegister a, AsmRegister b, int v) { return now ? cmd.wvfi(a, b, v) : cmd.wvf(a, b, v); };
  AsmList out;
  if (value < 0x100000) {
    out.append(play(reg, R0, value));
    return out;
  }
  AsmRegister const rn = newRegister();
  out.append(cmd.addi(rn, R0, Immediate(value)));
  out.append(play(reg, rn, 0));
  return out;
}

AsmList Prefetch::wvfRegImpl(AsmRegister reg, AsmRegister lengthReg, bool now) const {
  AsmCommands& cmd = *asmCommands;
  AsmList out;
  AsmRegister const rn = newRegister();
  out.append(cmd.addi(rn, lengthReg, Immediate(0)));
  out.append(cmd.ssl(rn));
  out.append(now ? cmd.wvfi(reg, rn, 0) : cmd.wvf(reg, rn, 0));
  return out;
}

AsmList Prefetch::wvfs(Assembler::PlayDummyType dummy, AsmRegister reg, int value) const {
  AsmCommands& cmd = *asmCommands;
  bool const given = reg.isValid();
  if (!given) reg = R0;
  AsmList out;
  if (value < 0x100000) {
    out.append(cmd.wvfs(dummy, reg, value));
    return out;
  }
  AsmRegister const rn = newRegister();
  AsmList const increment = cmd.addi(rn, reg, Immediate(value - 0xFFFFF));
  out.append(increment);
  if (!given && config.channelGrouping >= 2) {
    std::uint32_t const samples = static_cast<std::uint32_t>(
        paddedSamples(static_cast<std::uint32_t>(value), deviceConstants) & 0xFFFFFFFFu);
    std::uint32_t const bytes = bytesOf(samples, 1, deviceConstants);
    if (bytes >= 0x100000 && increment.size() == 1 && increment[0].assembler.command == Assembler::addi) {
      out.append(cmd.addiu(rn, rn, Immediate(0)));
    }
  }
  out.append(cmd.wvfs(dummy, rn, 0xFFFFF));
  return out;
}

void Prefetch::insertPlay(AsmList& list, bool now, std::string const& label, AsmRegister reg, std::uint32_t length,
                          std::uint32_t mask) const {
  list.append(asmCommands->asmLabel(label));
  list.append(wvfImpl(reg, static_cast<int>(length), now));
  list.append(asmCommands->xnori(reg, reg, address(mask)));
}

AsmList Prefetch::splitPlay(std::shared_ptr<Node> const& play) const {
  AsmCommands& cmd = *asmCommands;
  auto wave = requireWave(*play);
  auto const load = play->assignedLoad.lock();
  auto const& loadState = nodeStates.at(load);
  auto const& state = nodeStates.at(play);
  auto const& entry = *loadState.cachePointer;
  std::uint32_t const half = entry.size / 2;
  std::uint32_t const channels = wave->signal.channels;
  std::uint32_t total = 0;
  if (play->length == 0) {
    auto const& own = wave->deviceConstants;
    total = bytesOf(paddedSamples(wave->signal.length, own), channels, own);
  } else {
    total = static_cast<std::uint32_t>(play->length) * channels * 2;
  }
  std::uint32_t rest = 0;
  std::uint32_t const segments = static_cast<std::uint32_t>(entry.segmentCount);
  if (total < segments * half) {
    rest = total - (segments - 1) * half;
    total = (segments - 1) * half;
  }
  AsmList out;
  AsmRegister const rend = newRegister();
  out.append(cmd.addi(rend, R0, address(total + wave->globalAddress)));
  if (indexed(*play)) {
    AsmRegister const ri = newRegister();
    out.append(cmd.addi(ri, play->indexOffsetReg, Immediate(0)));
    for (std::uint32_t c = 0; c < channels; ++c) out.append(cmd.ssl(ri));
    out.append(cmd.addr(rend, ri));
  }
  AsmRegister const rcache = newRegister();
  out.append(cmd.addi(rcache, state.loadRegister, Immediate(0)));
  AsmRegister const rmem = newRegister();
  out.append(cmd.addi(rmem, loadState.fifoLoadRegister, Immediate(0)));
  std::string const playLabel = Resources::newLabel("play");
  std::string const lastLabel = Resources::newLabel("last");
  std::string const doneLabel = Resources::newLabel("done");
  bool const now = play->config.now;
  insertPlay(out, now, playLabel, rcache, half, entry.windowMask);
  out.append(cmd.addi(rmem, rmem, address(half)));
  AsmRegister const rcnt = newRegister();
  out.append(cmd.addi(rcnt, rmem, Immediate(1)));
  out.append(cmd.subr(rcnt, rend));
  if (rest == 0) out.append(cmd.brgz(rcnt, doneLabel, false));
  out.append(cmd.prf(rmem, rcache, static_cast<int>(half)));
  out.append(cmd.wprf());
  if (rest != 0) out.append(cmd.brgz(rcnt, lastLabel, false));
  out.append(cmd.brz(R0, playLabel, false));
  if (rest != 0) insertPlay(out, now, lastLabel, rcache, rest, entry.windowMask);
  out.append(cmd.asmLabel(doneLabel));
  return out;
}

}  // namespace tolva
