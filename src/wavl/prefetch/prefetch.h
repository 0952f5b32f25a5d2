#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stack>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/bimap.hpp>

#include "base/utils/cancel_callback.h"
#include "wavl/backend/node.h"
#include "wavl/backend/play_config.h"
#include "wavl/common/asm_list.h"
#include "wavl/common/asm_register.h"
#include "wavl/common/assembler.h"
#include "wavl/prefetch/cache.h"

namespace tolva {

class AsmCommands;
class WavetableIR;
struct AWGCompilerConfig;
struct DeviceConstants;
struct WaveformIR;

// Plans the waveform loads of one compiled program over its placeholder
// tree: puts a load in front of every play, hoists loads as far as the cache
// allows, gives each load its place in the cache (splitting waveforms too
// large for their share into windows played half by half), and finally
// writes the fetch, configuration and play instructions in front of the
// placeholders of the instruction list.
//
// One planner serves one compilation on the compiling thread; the compiler
// calls preparePlays, determineFixedWaves (FIFO play only), placeLoads and
// fillInPlaceholders once each, in this order.
class Prefetch {
 public:
  struct PrefetcherNodeState {
    AsmRegister fifoLoadRegister;
    AsmRegister loadRegister;
    std::int32_t playState = static_cast<std::int32_t>(Cache::PointerState::free);
    std::int32_t branchCount = 1;
    std::int32_t loopEntryCount = 0;
    std::int32_t shareCount = 1;
    std::int32_t freeMemory = 0;
    Cache::Pointer::Ptr cachePointer;
    bool cacheResident = false;
  };

  // Cache entries of at least this many bytes are fetched and played in two
  // halves by indexed plays.
  static std::uint32_t const minIndexedSize;

  Prefetch(AWGCompilerConfig const& config, DeviceConstants const& deviceConstants,
           std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<Node> root, std::shared_ptr<WavetableIR> wavetable,
           std::function<void(std::string const&)> const& warningCallback,
           std::weak_ptr<CancelCallback> cancelCallback);

  // Loads in front of plays, branch counts and play sizes.
  void preparePlays();
  // Debug dump of the tree to standard output (the root when `from` is empty).
  void print(std::shared_ptr<Node> from, int depth) const;

  void determineFixedWaves();
  void placeLoads();
  MemSize32 getMemoryHighWatermark() const;
  MemSize32 getRequiredMemory() const;
  // The waveforms one channel group plays, in order of first use; a negative
  // group selects none.
  std::vector<std::shared_ptr<WaveformIR>> getUsedWavesForDevice(long group) const;
  // Estimate of the cache bytes held by the loads of a subtree.
  int getUsedCache(std::shared_ptr<Node> node) const;

  // `list` with the instructions of every node in front of its placeholder
  // (a caller that keeps its own list passes a copy).
  AsmList fillInPlaceholders(AsmList list);
  // The bytes one fetch may move.
  std::uint32_t clampToCache(std::uint32_t size) const;
  std::uint32_t getUsedChannels() const;
  bool getUsedFourChannelMode() const;

  // The play instruction forms.
  AsmList wvfImpl(AsmRegister reg, int value, bool now) const;
  AsmList wvfRegImpl(AsmRegister reg, AsmRegister lengthReg, bool now) const;
  AsmList wvfs(Assembler::PlayDummyType dummy, AsmRegister reg, int value) const;
  // The playback loop of a play whose load holds a split window.
  AsmList splitPlay(std::shared_ptr<Node> const& play) const;

  // For tests and the tree print.
  PrefetcherNodeState const& stateOf(std::shared_ptr<Node> const& node) const { return nodeStates.at(node); }
  PrefetcherNodeState& stateFor(std::shared_ptr<Node> const& node) { return nodeStates[node]; }
  int getDivisor() const { return divisor; }
  bool getNoSplit() const { return noSplit; }
  bool isGlobalCwvfSet() const { return globalCwvfSet; }
  std::shared_ptr<Cache> getCache() const { return cache; }
  std::vector<PlayConfig> const& getPlayConfigs() const { return playConfigs; }

 private:
  using Ptr = std::shared_ptr<Node>;
  using NodeStack = std::stack<Ptr>;

  // preparation
  void prepareTree(Ptr start);
  void hoistLockedLoad(Ptr const& lock);
  void countBranches(Ptr start);
  void definePlaySize(Ptr start);
  void collectUsedWaves(Ptr const& node);
  void markPrefetched(Node const& node) const;
  void linkLoad(Ptr const& node);
  void removeBranches(Ptr const& node, NodeStack& stack) const;
  // Loops above a node, innermost first; true when the node lies in the body.
  using LoopPath = std::vector<std::pair<Ptr, bool>>;
  using LoopPaths = std::unordered_map<Ptr, LoopPath>;
  void expandSetVar(Ptr const& node, LoopPaths& known) const;
  Ptr findLockedPlay(Ptr start, std::string const& waveName) const;
  Ptr createLoad(Ptr const& node);
  void mergeLoads(Ptr from, Ptr const& into);
  void assignLoad(Ptr const& play, Ptr const& load, bool fifoAllocation);

  // placement
  Ptr moveLoadsToFront(Ptr start);
  void allocate(Ptr node, std::shared_ptr<Cache> const& model);
  void allocateOne(Ptr const& node, std::shared_ptr<Cache> const& model);
  Ptr nodeByCachePointer(Cache::Pointer::Ptr const& entry) const;
  std::vector<long> measuredGroups() const;
  std::int64_t ownUsedCache(Node const& node, Ptr const& handle) const;
  std::unordered_map<Node const*, int> usedCacheOfAll(Ptr const& start) const;

  // passes
  bool sameLoads(Ptr const& a, Ptr const& b) const;
  void optimize(Ptr start);
  bool optimizeLoad(Ptr const& node);
  void optimizeSync(Ptr start);
  void optimizeCwvf(Ptr start);
  void globalCwvf(Ptr const& play);
  void backwardTree(Ptr start) const;

  // replacement
  struct Placement;
  void placeCommands(Placement& placement, Ptr start);
  void placeSingleCommand(Placement& placement, Ptr const& node);
  void placeLoad(AsmList& out, Ptr const& node);
  void placePlay(AsmList& out, Ptr const& node);
  void placeTable(AsmList& out, Ptr const& node);
  void placePlainLoad(AsmList& out, Ptr const& node);
  void playRegister(AsmList& out, Ptr const& node, std::shared_ptr<WaveformIR> const& wave, AsmRegister& address,
                    std::uint32_t& bytes);
  void emitWord(AsmList& out, std::uint32_t word) const;
  void recordConfig(PlayConfig const& config);
  bool needsNewCwvf(Ptr const& play) const;
  void insertPlay(AsmList& list, bool now, std::string const& label, AsmRegister reg, std::uint32_t length,
                  std::uint32_t mask) const;

  // helpers
  std::optional<std::string> waveName(Node const& node) const;
  std::shared_ptr<WaveformIR> waveOf(Node const& node) const;
  // The node's waveform; a name the table does not know is a planning error.
  std::shared_ptr<WaveformIR> requireWave(Node const& node) const;
  AsmRegister& loadRegisterOf(PrefetcherNodeState& state) const;
  bool fifoAllocation() const;
  bool cancelled() const;

  AWGCompilerConfig const& config;
  DeviceConstants const& deviceConstants;
  std::unordered_map<Ptr, PrefetcherNodeState> nodeStates;
  Cache::LockMap lockMap;
  Ptr root;
  std::shared_ptr<AsmCommands> asmCommands;
  std::shared_ptr<Cache> cache;
  std::vector<boost::bimaps::bimap<std::optional<std::string>, unsigned long>> usedWaves;
  int divisor = 1;
  bool noSplit = false;
  PlayConfig globalCwvfConfig;
  std::vector<PlayConfig> playConfigs;
  Ptr globalCwvfNode;
  bool globalCwvfSet = false;
  std::shared_ptr<WavetableIR> wavetable;
  std::function<void(std::string const&)> warningCallback;
  std::weak_ptr<CancelCallback> cancelCallback;
};

}  // namespace tolva
