// Placeholder replacement: the fetch, configuration and play instructions of
// every node of the planned tree, merged in front of their placeholders, and
// the forms of the play instructions.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/errors/exception.h"
#include "wavl/backend/asm_commands.h"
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

// The instructions made for each placeholder, kept apart from the list until
// the walk is done: entries are found by id once, and the blocks are merged in
// front of their placeholders in one pass.
//
// The ids of one compilation count up from 0, so the position of each id is
// kept in a table indexed by the id (the first entry with an id wins); an id
// beyond that table (negative, or far above the list's length) is looked up
// in a map of its own. The blocks are kept in the order they were first
// made, each with the position it goes in front of.
struct Prefetch::Placement {
  // Marks a table slot whose id has no entry in the list; as the largest size_t it cannot be a
  // real position.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  explicit Placement(AsmList const& list) : source(list) {
    // The bound keeps the table in proportion to the list, however large a single id is. With 10
    // entries the limit is 1064: id 1063 still gets a slot, id 1064 goes to the map.
    std::size_t const limit = 4 * list.size() + 1024;
    byId.assign(std::min(list.size(), limit), none);
    for (std::size_t i = 0; i < list.size(); ++i) {
      int const id = list[i].id;
      if (id < 0 || static_cast<std::size_t>(id) >= limit) {
        others.emplace(id, i);
        continue;
      }
      auto const at = static_cast<std::size_t>(id);
      // Doubling keeps repeated growth cheap, and since at is below limit, the cut to limit still
      // leaves room for it. With 10 slots, id 10 grows the table to 20 and id 500 grows it to 501.
      if (at >= byId.size()) byId.resize(std::min(limit, std::max(at + 1, 2 * byId.size())), none);
      if (byId[at] == none) byId[at] = i;
    }
  }
  // A slot that holds none, like an id found in neither place, ends in the exception, so a node
  // whose asmId is not in the list cannot lose its code silently.
  std::size_t find(int asmId) const {
    if (asmId >= 0 && static_cast<std::size_t>(asmId) < byId.size()) {
      std::size_t const at = byId[static_cast<std::size_t>(asmId)];
      if (at != none) return at;
    } else if (auto const found = others.find(asmId); found != others.end()) {
      return found->second;
    }
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(errMsg[ErrorMessageT::InvalidPlacementIdentifier]));
  }
  // The block that goes in front of the entry at `at`, made when first asked for.
  AsmList& blockAt(std::size_t at) {
    // blocks.size() is the index the new block will get, so this line and the emplace_back below
    // belong together. The returned reference lasts only until another block is made, because the
    // vector may reallocate.
    auto const [slot, made] = blockIndex.try_emplace(at, blocks.size());
    if (made) blocks.emplace_back(at, AsmList());
    return blocks[slot->second].second;
  }
  // Held by reference and read during the walk, so the list must stay unchanged until the walk is
  // over.
  AsmList const& source;
  std::vector<std::size_t> byId;
  std::unordered_map<int, std::size_t> others;
  // Leads from a list position to an index in blocks. It no longer holds once fillInPlaceholders
  // has sorted blocks, so blockAt must not be called after that.
  std::unordered_map<std::size_t, std::size_t> blockIndex;
  std::vector<std::pair<std::size_t, AsmList>> blocks;
  // Instructions for the start of the program, filled at the root when no global configuration is
  // set.
  AsmList head;
};

namespace {

// The zero operand: addi from it loads a constant, and brz on it closes the loop in splitPlay.
AsmRegister const R0(0);

// Register 0 counts as no index, just like an invalid register.
bool indexed(Node const& node) { return node.indexOffsetReg.isValid() && static_cast<int>(node.indexOffsetReg) != 0; }

Immediate address(std::uint32_t value) { return Immediate(detail::AddressImpl<unsigned int>{value}); }

// A negative rate means the node has none of its own and takes the global one; a rate of 0 is a
// real setting and is kept.
std::uint32_t cwvfWord(PlayConfig const& c, Node const& node) {
  return playWord(c, c.rate < 0 ? node.globalRate : c.rate);
}

// Samples of a play as the device rounds them: up to the length granule and
// at least the minimal play length; 0 stays 0.
std::uint64_t paddedSamples(std::uint64_t samples, DeviceConstants const& constants) {
  if (samples == 0) return 0;
  std::uint64_t const granule = constants.playLengthGranule;
  // With a granule of 16 and a minimum of 32, 1 becomes 16 and then 32, while 33 becomes 48. A
  // granule of 0 skips the rounding, which would otherwise divide by zero.
  if (granule != 0) samples = (samples + granule - 1) / granule * granule;
  return std::max<std::uint64_t>(samples, constants.minPlayLength);
}

// Rounds up to whole bytes: 3 samples of 12 bits on one channel are 36 bits, and (36 + 7) / 8
// gives 5. The product is formed in 64 bits and narrowed only at the end.
std::uint32_t bytesOf(std::uint64_t samples, std::uint64_t channels, DeviceConstants const& constants) {
  std::uint64_t const bits = static_cast<std::uint64_t>(std::max(constants.sampleBits, 0));
  return static_cast<std::uint32_t>((bits * samples * channels + 7) / 8);
}

}  // namespace

AsmList Prefetch::fillInPlaceholders(AsmList list) {
  Placement placement(list);
  placeCommands(placement, root);
  // The blocks are merged into the list where it lies: it grows once by what
  // they hold, and each entry moves once, from the back, to its place. The
  // head goes in front of the first entry that is no comment (and its
  // block), or to the end when there is none.
  auto& entries = list.entries();
  std::size_t const count = entries.size();
  std::size_t added = placement.head.size();
  for (auto const& block : placement.blocks) added += block.second.size();
  if (added == 0) return list;
  std::size_t headAt = count;
  for (std::size_t i = 0; i < count && !placement.head.empty(); ++i) {
    if (entries[i].assembler.command != Assembler::comment) {
      headAt = i;
      break;
    }
  }
  // The blocks by position, the last one first: the merge meets them in that order.
  auto& blocks = placement.blocks;
  // There is one block per position, so no two keys are equal and the unstable sort cannot change
  // any order that matters.
  std::sort(blocks.begin(), blocks.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
  auto nextBlock = blocks.begin();
  entries.resize(count + added);
  // One past the next slot to fill. For 3 entries and a block of 2 at position 1 the size is 5:
  // entry 2 moves to slot 4, entry 1 to slot 3, the block fills slots 2 and 1, and entry 0 stays.
  std::size_t to = entries.size();
  auto const place = [&](AsmList& from) {
    for (std::size_t k = from.size(); k-- > 0;) entries[--to] = std::move(from[k]);
  };
  if (headAt == count) place(placement.head);
  for (std::size_t i = count; i-- > 0;) {
    // Once nothing is left to insert further forward, the entry already lies in its place; the
    // test avoids moving it onto itself, which could empty it.
    if (to != i + 1) entries[to - 1] = std::move(entries[i]);
    --to;
    if (nextBlock != blocks.end() && nextBlock->first == i) place((nextBlock++)->second);
    // The merge runs backwards, so placing the head after the block puts it in front of the block.
    if (i == headAt) place(placement.head);
  }
  return list;
}

// Follows one chain along next and reaches branch and loop bodies through placeSingleCommand, so
// the recursion is as deep as the nesting, not as long as the program.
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
  // Looked up for each node, also for types that make no code, so an unknown id raises the
  // exception there too.
  std::size_t const at = placement.find(node->asmId);
  // The line is state of the command builder, so it is set before any instruction of this node is
  // built. Nested bodies overwrite it, but a branch or loop node adds nothing of its own after
  // them.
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
    case Type::setvar:
    case Type::rate:
    case Type::lock:
    case Type::unlock:
    case Type::dummyplay:
    case Type::setprecomp:
      break;
  }
  // Nodes can share an id: moveLoadsToFront and placeLoads give new nodes the id of the node they
  // follow. Their code is appended to one block in walk order, so front loads stay ahead of the
  // sync behind them.
  if (!out.empty()) placement.blockAt(at).append(out);
}

// A word of up to 24 bits goes straight into cwvf, a larger one through a register. The default
// 0x4FFFC0 takes the short form, 0x1000000 the long one.
void Prefetch::emitWord(AsmList& out, std::uint32_t word) const {
  if (word < 0x1000000u) {
    out.append(asmCommands->cwvf(static_cast<int>(word)));
    return;
  }
  AsmRegister const reg = newRegister();
  out.append(asmCommands->addi(reg, R0, address(word)));
  out.append(asmCommands->cwvfr(reg));
}

// getUsedChannels and getUsedFourChannelMode read this record, so their answers are complete only
// after the placeholders have been filled in.
void Prefetch::recordConfig(PlayConfig const& config) { playConfigs.push_back(config); }

void Prefetch::placeLoad(AsmList& out, Ptr const& node) {
  auto& state = nodeStates[node];
  // A load without a waveform name can only carry the global configuration, taken from
  // globalCwvfNode. While globalCwvfSet holds, placePlay leaves out its own configuration words.
  if (!waveName(*node)) {
    if (!globalCwvfSet || !globalCwvfNode) return;
    globalCwvfConfig = globalCwvfNode->config;
    recordConfig(globalCwvfConfig);
    emitWord(out, cwvfWord(globalCwvfConfig, *node));
    return;
  }
  auto const entry = state.cachePointer;
  // allocateOne can leave a load without an entry, for instance when no play uses it; there is
  // nothing to fetch then.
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
    // The index is copied because ssl changes its register in place. One doubling per channel
    // turns samples into bytes at 2 bytes a sample: index 100 becomes 200 with one channel and 400
    // with two.
    out.append(cmd.addi(ri, node->indexOffsetReg, Immediate(0)));
    for (unsigned c = 0; c < wave->signal.channels; ++c) out.append(cmd.ssl(ri));
    out.append(cmd.addr(state.fifoLoadRegister, ri));
    // A small entry is fetched whole. Of a larger one only the first half is fetched here, 4096
    // bytes of 8192; unless noSplit is set, placePlay fetches and plays the second part later.
    if (entry->size < minIndexedSize) {
      out.append(cmd.wwvf());
      out.append(cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(clampToCache(entry->size))));
    } else {
      out.append(
          cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(clampToCache(entry->size / 2))));
    }
  } else if (!fifo) {
    // An entry that fills the whole cache is fetched in two halves with wprf between them. For
    // 4096 bytes that is 2048 at the start, then 2048 at +2048 in both memory and cache.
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
      // Only the first half of a split window is fetched here; the loop built by splitPlay fetches
      // the segments after it.
      out.append(cmd.prf(state.fifoLoadRegister, state.loadRegister, static_cast<int>(entry->size / 2)));
    }
  } else if (state.cacheResident) {
    out.append(cmd.prf(state.fifoLoadRegister, R0, static_cast<int>(clampToCache(entry->size))));
  }
  if (!fifo) out.append(cmd.wprf());
}

// Finds the register and byte count for placePlay and placeTable. It may append instructions that
// compute the register, so callers must append their use of reg after this call.
void Prefetch::playRegister(AsmList& out, Ptr const& node, std::shared_ptr<WaveformIR> const& wave,
                            AsmRegister& reg, std::uint32_t& bytes) {
  auto& state = nodeStates[node];
  auto const load = node->assignedLoad.lock();
  auto const entry = load ? nodeStates[load].cachePointer : nullptr;
  std::uint32_t const channels = wave ? wave->signal.channels : 0;
  std::uint32_t const partial = static_cast<std::uint32_t>(node->length) * channels;
  if (!indexed(*node)) {
    reg = loadRegisterOf(state);
    // A play of a shared waveform covers one share: 4096 bytes with a share count of 4 give 1024.
    // FIFO allocation ignores the count.
    std::uint32_t const share = fifoAllocation() ? 1u : static_cast<std::uint32_t>(std::max(state.shareCount, 1));
    bytes = (wave ? wave->getSizePerDevice() : 0) / share;
  } else if (noSplit) {
    AsmRegister const ri = newRegister();
    out.append(asmCommands->addi(ri, node->indexOffsetReg, Immediate(0)));
    for (std::uint32_t c = 0; c < channels; ++c) out.append(asmCommands->ssl(ri));
    // With noSplit the index is applied at play time, on top of the load address. The sum gets a
    // register of its own, because other plays may use the load register as it is.
    out.append(asmCommands->addr(ri, loadRegisterOf(state)));
    reg = ri;
    bytes = partial * 2;
  } else {
    // Here placeLoad has already added the index to the memory address, so the cache address needs
    // none. For 512 samples on two channels partial is 1024: a small entry plays 2048 bytes at
    // once, a larger one 1024 now and 1024 in the second step of placePlay.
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
  // Only a dummy can go on without a load and its entry, since it needs no waveform data.
  if ((!load || !entry) && !cfg.dummy) return;
  // The configuration word has to stand ahead of the play it applies to, and it is recorded only
  // when it is emitted.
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
    // The same cut as in placeLoad: 4096 bytes become two plays of 2048, the second at reg + 2048.
    // On Brenik the play stays whole.
    if (config.deviceType != AwgDeviceTypeBrenik && bytes == deviceConstants.waveformCacheSize) {
      std::uint32_t const half = bytes / 2;
      out.append(wvfImpl(reg, static_cast<int>(half), now));
      AsmRegister const rh = newRegister();
      out.append(cmd.addi(rh, reg, address(half)));
      out.append(wvfImpl(rh, static_cast<int>(half), now));
    } else {
      out.append(wvfImpl(reg, static_cast<int>(bytes), now));
    }
    // Second step of a large indexed play: the data behind the first part is fetched, waited for
    // and played. The load's fifoLoadRegister already includes the index here, so placeLoad must
    // have run for the load before.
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
  // needsNewCwvf uses the same rate test to leave out the configuration word. The two tests must
  // stay in step, or a play could go out without a word it depends on.
  bool const ownRateless = cfg.rate == 0 || (cfg.rate == -1 && node->globalRate <= 0);
  if (ownRateless && deviceConstants.holdPlaysSkipCwvf) {
    out.append(wvfs(cfg.hold ? Assembler::playDummy : Assembler::playNormal, node->lengthReg, node->length));
  } else if (node->lengthReg.isValid() && static_cast<int>(node->lengthReg) != 0) {
    out.append(wvfRegImpl(R0, node->lengthReg, now));
  } else {
    // With a granule of 16, a minimum of 32 and 16-bit samples, a length of 20 is padded to 32
    // samples, which makes 64 bytes. A negative length counts as 0.
    std::uint64_t const m = paddedSamples(static_cast<std::uint64_t>(std::max(node->length, 0)), deviceConstants);
    out.append(wvfImpl(R0, static_cast<int>(bytesOf(m, 1, deviceConstants)), now));
  }
}

// Writes up to three slots per table index: the configuration word at 1024 + index, the address at
// index and the byte count at 2048 + index, so index 5 uses 1029, 5 and 2053. An entry of size 0
// gets only the configuration.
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

// A fetch without an entry in the cache model: the cache address is R0, and no wprf follows, so
// the program does not wait for it here.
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
    // Padding and sample width come from the waveform's own constants, as in splitPlay.
    bytes = bytesOf(paddedSamples(wave->signal.length, own), wave->signal.channels, own);
  }
  out.append(cmd.prf(state.fifoLoadRegister, R0, static_cast<int>(clampToCache(bytes))));
}

// Decides by comparing currentCwvf values, which optimizeCwvf must have set before. When a way
// into the play that is checked here may bring another configuration, the answer is true: an extra
// word costs an instruction, a missing one would play with the wrong settings.
bool Prefetch::needsNewCwvf(Ptr const& play) const {
  auto const& cfg = play->config;
  // The type test matters because this method also calls itself with a loop node, which must not
  // get the exemption.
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
        // Arriving from next and not from the body means the loop lies ahead of the play. If its
        // body surely runs, what came before the loop no longer counts; if it may be skipped, the
        // play above it may be the last one that ran and is compared as well.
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
  // The first node of a loop body is entered both from before the loop and from the previous
  // round, so both are compared. If the loop itself is first in a body, the question is passed on
  // for the loop.
  if (p->loop == play) {
    if (differs(p)) return true;
    Ptr const g = p->parent.lock();
    if (g && g->next == p) return differs(g);
    return needsNewCwvf(p);
  }
  if (std::find(p->branches.begin(), p->branches.end(), play) != p->branches.end()) {
    Ptr const g = p->parent.lock();
    if (g && g->next == p) return differs(g);
    // The branch is itself the first node of a body. The climb goes on until a node with a
    // predecessor or an enclosing loop is found; for a loop, its own configuration and that of the
    // node above it both count.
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

// Keeps a fetch within the 20-bit size field and, in FIFO allocation, within the line limit. With
// 64-byte lines and a limit of 32 lines, 5000 becomes 2048; 100 becomes 128 when fifoPlay is set
// and stays 100 when it is not.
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
  // A channel is used as soon as one recorded configuration does not suppress it: suppress bits
  // 1110 and 1101 give 0001 | 0010 = 0011 in the low four bits.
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
  // The immediate takes 20 bits: 0xFFFFF still goes out directly, while 0x100000 is put in a
  // register and the immediate becomes 0.
  if (value < 0x100000) {
    out.append(play(reg, R0, value));
    return out;
  }
  AsmRegister const rn = newRegister();
  out.append(cmd.addi(rn, R0, Immediate(value)));
  out.append(play(reg, rn, 0));
  return out;
}

// The length register counts samples and the play takes bytes, so the value is doubled. That
// happens in a copy, since ssl would otherwise change the length register itself.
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
  // Register and immediate add up to the length: 0x100000 becomes 1 in rn plus 0xFFFFF. The
  // register part is at least 1, because smaller values returned above.
  AsmList const increment = cmd.addi(rn, reg, Immediate(value - 0xFFFFF));
  out.append(increment);
  if (!given && config.channelGrouping >= 2) {
    std::uint32_t const samples = static_cast<std::uint32_t>(
        paddedSamples(static_cast<std::uint32_t>(value), deviceConstants) & 0xFFFFFFFFu);
    std::uint32_t const bytes = bytesOf(samples, 1, deviceConstants);
    // The added addiu leaves the value alone and only makes the sequence longer; it goes in just
    // where the addi came out as a single instruction.
    if (bytes >= 0x100000 && increment.size() == 1 && increment[0].assembler.command == Assembler::addi) {
      out.append(cmd.addiu(rn, rn, Immediate(0)));
    }
  }
  out.append(cmd.wvfs(dummy, rn, 0xFFFFF));
  return out;
}

// xnori keeps the bits where the mask is 1 and flips those where it is 0, which moves the register
// to the other half of the window. With mask 0xFFFFFBFF, 0 becomes 0x400 and then 0 again.
void Prefetch::insertPlay(AsmList& list, bool now, std::string const& label, AsmRegister reg, std::uint32_t length,
                          std::uint32_t mask) const {
  list.append(asmCommands->asmLabel(label));
  list.append(wvfImpl(reg, static_cast<int>(length), now));
  list.append(asmCommands->xnori(reg, reg, address(mask)));
}

// Builds a loop that plays a waveform through a smaller window: play one half, fetch the next
// segment into the other half, repeat. The load must have an entry and must have fetched the first
// half already.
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
  // With halves of 1024, 3 segments and a total of 2500, which is below 3072, rest is 452 and
  // total 2048. The unsigned subtraction relies on total being at least (segments - 1) * half.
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
    // placeLoad shifted the start address by the same index, so the end must move with it or the
    // loop would stop at the wrong segment.
    out.append(cmd.addr(rend, ri));
  }
  AsmRegister const rcache = newRegister();
  // The loop changes both the cache and the memory address, so it works on copies and leaves the
  // load's registers as they were.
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
  // The added 1 turns greater than into at least: when rmem has just reached rend the difference
  // is 1, and brgz is taken.
  out.append(cmd.addi(rcnt, rmem, Immediate(1)));
  out.append(cmd.subr(rcnt, rend));
  // Without a rest the loop ends before another fetch, as no data is left. With a rest the test
  // follows the fetch, so the short last segment is in the cache when lastLabel plays it. In the
  // example above, the second play brings rmem to rend, a full half is fetched, and 452 bytes of
  // it are played.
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
