/*
 * Exercises the cache model, which places byte ranges in a bounded memory, and the planner, which
 * gives plays their loads and turns the node tree into fetch and play instructions. The fixture
 * builds a program in two forms at once: a list of entries and a tree of nodes below root, tied by
 * ids. A test calls target(), emits nodes and links them with program(). Planning then goes
 * through makePlanner(), preparePlays(), layOut(), placeLoads() and fillInPlaceholders(), which
 * run() does in this order. Tests that change state between two steps, or leave one out, call them
 * singly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/resources.h"
#include "wavl/prefetch/cache.h"
#include "wavl/prefetch/prefetch.h"
#include "wavl/waveforms/wavetable_front.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {
namespace {

using Type = Node::NodeType;
using Ptr = std::shared_ptr<Node>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Cache model

Cache::Pointer::Ptr entryAt(MemSize32 offset, MemSize32 size, Cache::PointerState state = Cache::PointerState::ready) {
  // A range set by hand, without a waveform unless the caller adds one; written with memoryWrite()
  // it stages a layout without going through the placement rules.
  auto entry = std::make_shared<Cache::Pointer>();
  entry->offset = offset;
  entry->size = size;
  entry->state = state;
  return entry;
}

std::string cacheText(Cache const& cache) {
  std::string text;
  for (auto const& entry : cache.entries()) text += entry->str() + "; ";
  return text;
}

TEST(CacheModel, PlacesBehindTheLastEntryThenInTheSmallestGap) {
  Cache cache(1000, 4, false);
  cache.memoryWrite(entryAt(0, 100));
  cache.memoryWrite(entryAt(300, 100));
  // Behind the last entry first, holes or not.
  EXPECT_EQ(cache.allocate(nullptr, 200, {}, Cache::whole)->offset, 400u);
  // The tail (600..999) is too small now: the exact fit wins over the larger gap.
  cache.memoryWrite(entryAt(700, 300));
  EXPECT_EQ(cache.allocate(nullptr, 100, {}, Cache::whole)->offset, 600u);
  // No exact fit: the smallest larger gap, the lower of equal ones.
  EXPECT_EQ(cache.allocate(nullptr, 150, {}, Cache::whole)->offset, 100u);
  // 150 bytes are rounded up to the granule of 4, 152, hence 100 to 251. The last gap is then 252
  // to 299, 48 bytes, too few for the request of 60 below.
  EXPECT_EQ(cacheText(cache),
            "0 - 99 -> ready; 100 - 251 -> ready; 300 - 399 -> ready; 400 - 599 -> ready; 600 - 699 -> ready; "
            "700 - 999 -> ready; ");
  try {
    cache.allocate(nullptr, 60, {}, Cache::whole);
    FAIL() << "a full cache placed an entry";
  } catch (CacheException const& e) {
    EXPECT_STREQ(e.what(), "cache memory full");
  }
  EXPECT_EQ(cache.entries().size(), 6u);  // nothing entered
}

TEST(CacheModel, FreeAndLockedEntriesCountAsGap) {
  Cache cache(1000, 4, false);
  auto locked = entryAt(0, 500);
  locked->waveform = std::make_shared<WaveformIR>("w", Waveform::File::gen, getDeviceConstants(AwgDeviceTypeAlvek));
  cache.memoryWrite(locked);
  cache.memoryWrite(entryAt(500, 400, Cache::PointerState::free));
  cache.memoryWrite(entryAt(900, 100));
  // The free range is a gap, and the new entry replaces it.
  EXPECT_EQ(cache.allocate(nullptr, 300, {}, Cache::whole)->offset, 500u);
  EXPECT_EQ(cacheText(cache), "0 - 499 -> ready; 500 - 799 -> ready; 900 - 999 -> ready; ");
  // With the flag false the range of w counts as taken; what is left is 800 to 899, 100 bytes for
  // a request of 300.
  EXPECT_THROW(cache.allocate(nullptr, 300, {{"w", false}}, Cache::whole), CacheException);
  // A locked waveform's range is passed over like a free one.
  EXPECT_EQ(cache.allocate(nullptr, 300, {{"w", true}}, Cache::whole)->offset, 0u);
  EXPECT_EQ(cacheText(cache), "0 - 299 -> ready; 500 - 799 -> ready; 900 - 999 -> ready; ");
}

TEST(CacheModel, RoundsToItsGranulesAndSplitsWhatExceedsTheShare) {
  Cache pages(4096, 32, false);
  EXPECT_EQ(pages.allocate(nullptr, 100, {}, Cache::whole)->size, 128u);
  // A window is rounded to twice the granule, 130 to 3 * 64 = 192, so that each half, 96 bytes, is
  // whole granules again.
  EXPECT_EQ(pages.allocate(nullptr, 130, {}, Cache::window)->size, 192u);

  Cache empty(4096, 32, false);
  // The first entry of an empty model is not held against its size: 8192 bytes go into 4096.
  EXPECT_EQ(empty.allocate(nullptr, 8192, {}, Cache::whole)->str(), "0 - 8191 -> ready");

  Cache split(4096, 32, false);
  split.memoryWrite(entryAt(0, 3096));  // 1000 bytes free
  auto window = split.allocate(nullptr, 3000, {}, 1, false);
  EXPECT_EQ(window->size, 768u);
  EXPECT_EQ(window->offset, 3096u);
  // The window consists of two halves of 384 bytes: 3000 / 384 = 7, plus one for the rest, makes 8
  // segments.
  EXPECT_EQ(window->segmentCount, 3000 / 384 + 1);
  // The halves start at 3096 and 3480, whose XOR is 384. As the mask is the inverse of that, the
  // XNOR of one start with the mask gives the other, so a single operation flips between the
  // halves.
  EXPECT_EQ(window->windowMask, ~(3096u ^ (3096u + 384u)));
  // With splitting off the same request is placed whole.
  Cache whole(4096, 32, false);
  // 3000 becomes 94 * 32 = 3008 and stays in one piece, although a quarter of the memory is only
  // 1024.
  EXPECT_EQ(whole.allocate(nullptr, 3000, {}, 4, true)->size, 3008u);
}

TEST(CacheModel, ASplitWithoutAnyFreeShareReportsAFullCache) {
  Cache cache(1000, 4, false);
  cache.memoryWrite(entryAt(0, 1000));
  try {
    // Nothing is free, so splitting has no window to offer; the caller must get the same exception
    // as for a whole placement.
    cache.allocate(nullptr, 100, {}, 1, false);
    FAIL() << "split into a share of 0";
  } catch (CacheException const& e) {
    EXPECT_STREQ(e.what(), "cache memory full");
  }
  // A zero-byte request into an empty model enters one entry, once.
  Cache fresh(1000, 4, false);
  fresh.allocate(nullptr, 0, {}, Cache::whole);
  EXPECT_EQ(fresh.entries().size(), 1u);
}

TEST(CacheModel, PlayStatesAndIdentity) {
  Cache cache(1000, 4, false);
  auto a = cache.allocate(nullptr, 100, {}, Cache::whole);
  auto b = cache.allocate(nullptr, 100, {}, Cache::whole);
  // The second argument is the state that follows the play. An entry to be freed shows lastPlayed
  // at first and turns free only when the next play starts, so its range stays taken until then.
  cache.play(a, Cache::PointerState::free);
  EXPECT_EQ(a->state, Cache::PointerState::lastPlayed);
  cache.play(b, Cache::PointerState::ready);
  EXPECT_EQ(a->state, Cache::PointerState::free);
  EXPECT_EQ(b->state, Cache::PointerState::playing);
  cache.resetPlay();
  EXPECT_EQ(b->state, Cache::PointerState::ready);
  EXPECT_THROW(cache.play(nullptr, Cache::PointerState::ready), CacheException);

  auto scope = cache.getScope();
  auto c = scope->allocate(nullptr, 100, {}, Cache::whole);
  EXPECT_EQ(cache.entries().size(), 2u);  // the trial copy keeps its own list
  scope->play(b, Cache::PointerState::free);
  EXPECT_EQ(b->state, Cache::PointerState::lastPlayed);  // but shares the entries

  auto constants = getDeviceConstants(AwgDeviceTypeAlvek);
  auto w1 = std::make_shared<WaveformIR>("one", Waveform::File::gen, constants);
  auto w2 = std::make_shared<WaveformIR>("two", Waveform::File::gen, constants);
  // In this mode a placement starts at 0 and pushes out what was there, so first and second cover
  // the same range and only the waveform tells them apart.
  Cache fixed(1000, 4, true);
  auto first = fixed.allocate(w1, 100, {}, Cache::whole);
  auto second = fixed.allocate(w2, 100, {}, Cache::whole);
  EXPECT_EQ(second->offset, 0u);
  EXPECT_FALSE(fixed.stillInMemory(first));  // same range, other waveform
  EXPECT_TRUE(fixed.stillInMemory(second));
  fixed.free(second);
  EXPECT_TRUE(fixed.entries().empty());
  // Freeing takes the entry off the list, so a second free finds nothing and is refused.
  EXPECT_THROW(fixed.free(second), CacheException);
  EXPECT_THROW(fixed.free(nullptr), CacheException);
}

// ---------------------------------------------------------------------------
// Planner over trees made by the placeholder emitters

class PrefetchTest : public ::testing::Test {
 protected:
  // Begins a new program: list, root, front and cmd are rebuilt, so one test can plan several in a
  // row. The planner, the warnings and the switches in config other than type and grouping carry
  // over. The root is a load placeholder, below which the program hangs.
  void target(AwgDeviceType type, int grouping = 1) {
    config.deviceType = type;
    config.channelGrouping = grouping;
    constants = getDeviceConstants(type);
    front = std::make_shared<WavetableFront>(constants, 0);
    cmd = std::make_shared<AsmCommands>(config, front, [](std::string const&) {});
    list = AsmList();
    list.append(cmd->asmLabel("start"));
    auto entry = cmd->asmLoadPlaceholder();
    root = entry.node;
    list.append(entry);
  }

  std::shared_ptr<WaveformFront> wave(std::uint64_t samples, std::uint16_t channels = 1) {
    auto w = front->newWaveform(Signal(std::vector<double>(samples * channels, 0.25), channels), "test",
                                {Value(next++)});
    w->load = true;
    return w;
  }

  // A node of a new placeholder entry, its entry appended to the list.
  Ptr add(AsmList::Asm const& entry) {
    list.append(entry);
    return entry.node;
  }
  // Rate -1 asks for the default rate; length 0 plays the entire waveform.
  Ptr play(std::shared_ptr<WaveformFront> const& w, int length = 0, AsmRegister index = AsmRegister(-1)) {
    return add(cmd->asmPlay({w}, 0, false, false, false, -1, 0, false, index, length, AsmRegister(-1), 0));
  }
  // The bodies are emitted while the caller builds the argument, so their entries stand in the
  // list in front of the branch's own. Only the links give the tree its shape; the same holds for
  // loop().
  Ptr branch(std::vector<Ptr> const& bodies) {
    auto node = add(cmd->asmBranchNode());
    node->branches = bodies;
    return node;
  }
  Ptr loop(Ptr body) {
    auto node = add(cmd->asmLoopNode());
    node->loop = std::move(body);
    return node;
  }

  // Chains nodes along `next` and returns the first.
  static Ptr chain(std::vector<Ptr> const& nodes) {
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i]->next = nodes[i + 1];
    return nodes.empty() ? nullptr : nodes.front();
  }

  // The program below the root, with every parent link set.
  void program(std::vector<Ptr> const& nodes) {
    root->next = chain(nodes);
    // The first node of a body gets the branch or loop as its parent, each later one its
    // predecessor. A node must hang in one place only, since it keeps a single parent.
    std::vector<Ptr> stack{root};
    while (!stack.empty()) {
      Ptr n = stack.back();
      stack.pop_back();
      auto link = [&](Ptr const& child) {
        if (!child) return;
        child->parent = n;
        stack.push_back(child);
      };
      link(n->next);
      for (auto const& b : n->branches) link(b);
      link(n->loop);
    }
    // These close the instruction list, so all nodes must be emitted before program() is called.
    for (auto const& entry : std::vector<AsmList::Asm>{cmd->wwvf(), cmd->nop(), cmd->end()}) list.append(entry);
  }

  void makePlanner() {
    // Built from front, so this comes after the program's waveforms are made. The empty weak
    // pointer means that nothing can cancel the planning.
    ir = std::make_shared<WavetableIR>(*front, constants, config.wavetableBaseAddress);
    planner = std::make_unique<Prefetch>(config, constants, cmd, root, ir,
                                         [this](std::string const& text) { warnings.push_back(text); },
                                         std::weak_ptr<CancelCallback>());
  }

  // Belongs between preparePlays() and placeLoads(). The waveforms in use are settled first, then
  // their indices and aligned sizes, and updateWaveforms() closes the layout. Only fifo play adds
  // allocation sizes and the choice of fixed waves.
  void layOut() {
    ir->setUsedWaveforms(planner->getUsedWavesForDevice(config.groupDeviceIndex));
    ir->assignWaveIndexImplicit();
    ir->alignWaveformSizes();
    if (config.fifoPlay) {
      ir->assignWaveformAllocationSizes();
      planner->determineFixedWaves();
    }
    ir->updateWaveforms(config.fifoPlay && config.fixedCacheOffset, constants.mappedWaveformMemory);
  }

  // The whole planning stage; the instructions as text, without placeholders.
  std::vector<std::string> run() {
    makePlanner();
    planner->preparePlays();
    layOut();
    planner->placeLoads();
    return text(planner->fillInPlaceholders(list));
  }

  static std::vector<std::string> text(AsmList const& out) {
    std::vector<std::string> lines;
    for (auto const& e : out) {
      if (e.assembler.command == Assembler::none) continue;
      auto line = e.assembler.str(false);
      lines.push_back(line.substr(line.find_first_not_of('\t')));
    }
    return lines;
  }

  std::vector<Type> types() const {
    std::vector<Type> seen;
    // Follows next only: what stands inside branches and loops is not listed.
    for (Ptr n = root; n; n = n->next) seen.push_back(n->type);
    return seen;
  }

  // Declared first and so destroyed last: the planner keeps reading this object after its
  // construction, as the clamping test relies on.
  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> front;
  std::shared_ptr<AsmCommands> cmd;
  AsmList list;
  Ptr root;
  std::shared_ptr<WavetableIR> ir;
  std::unique_ptr<Prefetch> planner;
  std::vector<std::string> warnings;
  int next = 0;
};

TEST_F(PrefetchTest, BranchesSetTheDivisor) {
  target(AwgDeviceTypeAlvek);
  auto a = wave(64);
  auto inner = branch({play(a), play(a), play(a)});
  // The inner branch takes the place of one body of the outer: 2 paths, less 1, plus 3 are 4 ways
  // through. Bodies count, not waveforms, for all of them play a.
  program({branch({chain({play(a), inner}), play(a)}), play(a)});
  makePlanner();
  planner->preparePlays();
  EXPECT_EQ(planner->getDivisor(), 4);  // 2 + 3 - 1

  target(AwgDeviceTypeAlvek);
  program({branch({play(wave(64)), play(wave(64))})});
  makePlanner();
  planner->preparePlays();
  EXPECT_EQ(planner->getDivisor(), 2);
}

TEST_F(PrefetchTest, PlaysBeyondTheirShareAreSplit) {
  target(AwgDeviceTypeAlvek);  // 131072-byte cache
  auto big = play(wave(100000));    // 200000 bytes
  auto small = play(wave(50000));   // 100000 bytes
  // A partial play is measured in samples against the byte share: 70000
  // samples of one channel stay below 131072 and are not split.
  auto partial = play(wave(80000), 70000);
  program({big, small, partial});
  makePlanner();
  planner->preparePlays();
  // A divisor of 1 leaves a play the full 131072 bytes as its share; 200000 are beyond it, 100000
  // within. The load must carry the same count as its play, since it is the load that fetches in
  // pieces.
  EXPECT_EQ(planner->getDivisor(), 1);
  EXPECT_EQ(planner->stateOf(big).shareCount, 4);
  EXPECT_TRUE(planner->stateOf(big).fifoLoadRegister.isValid());
  EXPECT_EQ(planner->stateOf(big->assignedLoad.lock()).shareCount, 4);
  EXPECT_EQ(planner->stateOf(small).shareCount, 1);
  EXPECT_EQ(planner->stateOf(partial).shareCount, 1);
  // Every play got its load in front of it, sharing one register.
  EXPECT_THAT(types(), ElementsAre(Type::load, Type::load, Type::play, Type::load, Type::play, Type::load, Type::play));
  auto load = big->assignedLoad.lock();
  EXPECT_EQ(big->parent.lock(), load);
  EXPECT_EQ(static_cast<int>(planner->stateOf(big).loadRegister), static_cast<int>(planner->stateOf(load).loadRegister));
}

TEST_F(PrefetchTest, WhenEverythingFitsTheLoadsMoveToTheStart) {
  struct Case {
    AwgDeviceType type;
    int grouping;
    std::vector<Type> expected;
  };
  // Waveform a is played twice but loaded once, so the root is followed by two loads. Two of the
  // targets also get a single synchronizing node between the last load and the first play.
  std::vector<Case> const cases = {
      {AwgDeviceTypeAlvek, 1, {Type::load, Type::load, Type::load, Type::play, Type::play, Type::play}},
      {AwgDeviceTypeBrenik, 2,
       {Type::load, Type::load, Type::load, Type::sync_brenik, Type::play, Type::play, Type::play}},
      {AwgDeviceTypeCeldraQa, 1,
       {Type::load, Type::load, Type::load, Type::awg_ready, Type::play, Type::play, Type::play}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    warnings.clear();
    target(c.type, c.grouping);
    auto a = wave(64);
    auto b = wave(128);
    program({play(a), play(b), play(a)});
    auto lines = run();
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(planner->getNoSplit());
    EXPECT_THAT(types(), ::testing::ElementsAreArray(c.expected));
    EXPECT_EQ(root->next->wavesPerDev[0], a->name);
    EXPECT_EQ(root->next->next->wavesPerDev[0], b->name);
    if (c.type == AwgDeviceTypeCeldraQa) {
      EXPECT_THAT(lines, ::testing::Contains("st R0, 146"));
    }
  }
}

TEST_F(PrefetchTest, WhenNothingFitsTheLoadsStayAndTheUserIsWarned) {
  target(AwgDeviceTypeAlvek);
  auto a = wave(40000);  // 80000 bytes each: together beyond the cache
  auto b = wave(40000);
  program({play(a), play(b)});
  auto lines = run();
  EXPECT_THAT(warnings, ElementsAre("waveforms are not fitting into cache memory, gapless playback is not guaranteed"));
  EXPECT_FALSE(planner->getNoSplit());
  EXPECT_THAT(types(), ElementsAre(Type::load, Type::load, Type::play, Type::load, Type::play));

  target(AwgDeviceTypeBrenik, 2);
  warnings.clear();
  program({play(wave(300000)), play(wave(300000))});
  run();
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("load not aligned across AWGs")));
}

TEST_F(PrefetchTest, PlanningErrors) {
  // Beyond the wave memory of a target that plays from it directly.
  target(AwgDeviceTypeCeldraSg);
  program({play(wave(300000))});
  // These steps stay outside EXPECT_THROW, so that the error has to come from placing the loads.
  makePlanner();
  planner->preparePlays();
  layOut();
  EXPECT_THROW(
      {
        try {
          planner->placeLoads();
        } catch (QXAWGCompilerException const& e) {
          EXPECT_STREQ(e.what(), "waveforms are not fitting into wave memory");
          throw;
        }
      },
      QXAWGCompilerException);

  // A play that never got its load.
  target(AwgDeviceTypeAlvek);
  program({play(wave(64))});
  makePlanner();
  // Without preparePlays() no play has a load yet, which is the state being provoked.
  layOut();
  try {
    planner->placeLoads();
    FAIL();
  } catch (QXAWGCompilerException const& e) {
    EXPECT_STREQ(e.what(), "prefetch Error: play without load");
  }

  // The first waveform leaves 32 bytes, too few for any window of the second.
  target(AwgDeviceTypeAlvek);
  program({play(wave(65520)), play(wave(500))});
  try {
    run();
    FAIL();
  } catch (QXAWGCompilerException const& e) {
    // 65520 samples are 131040 of the 131072 bytes. The cache's own message arrives behind the
    // planner's prefix and as the compiler's exception type.
    EXPECT_STREQ(e.what(), "prefetch Error: cache memory full");
  }

  // A node naming a waveform that the table does not know.
  target(AwgDeviceTypeAlvek);
  auto stray = play(wave(64));
  // Renamed only after emitting, because asmPlay() takes the name from the waveform it is given.
  stray->wavesPerDev[0] = "nowhere";
  program({stray});
  try {
    run();
    FAIL();
  } catch (QXAWGCompilerException const& e) {
    EXPECT_STREQ(e.what(), "prefetch Error: no waveform with the name 'nowhere' found");
  }
}

TEST_F(PrefetchTest, ARegisterAssignmentIsRepeatedAtTheHeadOfEveryLoopAroundIt) {
  target(AwgDeviceTypeAlvek);
  auto first = add(cmd->asmSetVarPlaceholder(AsmRegister(7)));
  auto second = add(cmd->asmSetVarPlaceholder(AsmRegister(8)));
  auto inner = loop(chain({play(wave(64)), first, second}));
  auto outer = loop(chain({play(wave(64)), inner}));
  auto after = add(cmd->asmSetVarPlaceholder(AsmRegister(9)));
  program({outer, after});
  makePlanner();
  planner->preparePlays();
  // Collects the run of assignments at the start of a body and stops at the first other node, so a
  // copy that lands behind a play or load is not counted.
  auto registersAtHead = [](Ptr const& body) {
    std::vector<int> regs;
    for (Ptr n = body; n && n->type == Type::setvar; n = n->next) regs.push_back(static_cast<int>(n->indexOffsetReg));
    return regs;
  };
  // Each assignment heads both bodies, the later one in front.
  EXPECT_EQ(registersAtHead(inner->loop), (std::vector<int>{8, 7}));
  EXPECT_EQ(registersAtHead(outer->loop), (std::vector<int>{8, 7}));
  EXPECT_EQ(after->parent.lock(), outer);  // after the loops: no copy
  EXPECT_EQ(registersAtHead(root->next), std::vector<int>{});
}

TEST_F(PrefetchTest, ALockedWaveformIsLoadedInFrontOfTheLock) {
  target(AwgDeviceTypeAlvek);
  auto w = wave(64);
  auto lock = add(cmd->asmLockPlaceholder(w, 0));
  auto first = play(w);
  auto second = play(w);
  program({lock, first, second, add(cmd->asmUnlockPlaceholder(w, 0))});
  makePlanner();
  planner->preparePlays();
  EXPECT_THAT(types(), ElementsAre(Type::load, Type::load, Type::lock, Type::play, Type::load, Type::play, Type::unlock));
  // The hoisted load has no entry of its own in the list; with the lock's id its instructions
  // appear where the lock stands.
  EXPECT_EQ(lock->parent.lock()->asmId, lock->asmId);
  EXPECT_EQ(first->assignedLoad.lock(), lock->parent.lock());

  // Locked twice: the second lock keeps the load that the first one hoisted.
  target(AwgDeviceTypeAlvek);
  auto again = wave(64);
  auto lockOne = add(cmd->asmLockPlaceholder(again, 0));
  auto lockTwo = add(cmd->asmLockPlaceholder(again, 0));
  auto played = play(again);
  program({lockOne, lockTwo, played});
  auto lines = run();
  EXPECT_THAT(types(), ElementsAre(Type::load, Type::load, Type::lock, Type::lock, Type::play));
  auto load = played->assignedLoad.lock();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->next, lockOne);  // still in the tree
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("wvf")));
}

TEST_F(PrefetchTest, ALoadOfDataStillCachedIsMergedAndTheWalkGoesOn) {
  target(AwgDeviceTypeAlvek);
  auto w = wave(40000);
  auto x = wave(40000);
  auto first = play(w);
  auto again = play(w, 0, AsmRegister(5));  // indexed: not merged by the passes
  auto other = play(x);
  program({first, again, other});
  makePlanner();
  planner->preparePlays();
  auto const firstLoad = first->assignedLoad.lock();
  auto const secondLoad = again->assignedLoad.lock();
  // Set by hand between preparePlays() and placeLoads(), which is why run() is not used. The two
  // waveforms of 80000 bytes do not fit together, so the loads stay in front of their plays.
  secondLoad->assignedLoad = firstLoad;  // an earlier load of the same data
  layOut();
  planner->placeLoads();
  EXPECT_EQ(again->assignedLoad.lock(), firstLoad);
  EXPECT_FALSE(secondLoad->next);  // taken out of the tree
  // Removing a node must not cut the walk short: the load behind it still gets its place in the
  // cache.
  EXPECT_TRUE(planner->stateOf(other->assignedLoad.lock()).cachePointer);
}

TEST_F(PrefetchTest, TheSyncPassLeavesASyncThatEndsALoopBody) {
  target(AwgDeviceTypeAlvek, 2);
  auto a = wave(40000);
  auto b = wave(40000);
  // The sync is the last node of the body and so has no next; a pass that looks at what follows
  // must cope with that.
  auto body = chain({play(a), add(cmd->asmSyncPlaceholderAlvek())});
  auto sync = add(cmd->asmSyncPlaceholderAlvek());
  program({loop(body), play(b), sync, play(a)});
  EXPECT_NO_THROW(run());
  // A sync right in front of loads sinks below them.
  EXPECT_EQ(sync->next->type, Type::play);
  EXPECT_EQ(sync->parent.lock()->type, Type::load);
}

TEST_F(PrefetchTest, TheTreePrintShowsLoadsAndPlays) {
  target(AwgDeviceTypeAlvek);
  auto w = wave(64);
  program({play(w)});
  run();
  ::testing::internal::CaptureStdout();
  planner->print(nullptr, 0);
  auto const out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[       0]load asmID ", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("]load " + w->name + " (1) @ 0 with R"));
  EXPECT_THAT(out, HasSubstr("]play " + w->name + " (1) @ 0 (load-asmID "));
  std::ostringstream probe;
  // print() must leave the number base of the shared stream as it was; a fresh stream gives the
  // default to compare with.
  EXPECT_EQ(std::cout.flags() & std::ios::basefield, probe.flags() & std::ios::basefield);  // decimal again
}

TEST_F(PrefetchTest, GroupsWithoutAnIndexAreEmpty) {
  target(AwgDeviceTypeAlvek);
  program({play(wave(64))});
  makePlanner();
  planner->preparePlays();
  EXPECT_TRUE(planner->getUsedWavesForDevice(-1).empty());
  EXPECT_EQ(planner->getUsedWavesForDevice(0).size(), 1u);
  // Index -1 means no group and gives an empty set; from 0 on the index has to be below the
  // grouping, here 1.
  EXPECT_THROW(planner->getUsedWavesForDevice(1), std::out_of_range);
}

// ---------------------------------------------------------------------------
// Replacement

TEST_F(PrefetchTest, TheListStartsWithTheDefaultWordAndPlaysSetTheirOwn) {
  target(AwgDeviceTypeAlvek);
  auto a = wave(64, 2);
  auto b = wave(64, 2);
  auto first = play(a);
  // Rate 5 with both channels gives the word 3 + (5 << 2) = 0x17; the default rate gives 0x400003.
  auto second = add(cmd->asmPlay({b}, 0, false, false, false, 5, 0, false, AsmRegister(-1), 0, AsmRegister(-1), 0));
  program({first, second});
  auto lines = run();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "cwvf 5242816");
  // Position of a line, or the list's size if it is missing. That is why the later word is also
  // compared with the size.
  auto at = [&](std::string const& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  // Channel mask 3 at the default rate, then at rate 5.
  EXPECT_LT(at("cwvf " + std::to_string(0x00400003)), at("cwvf " + std::to_string(0x00000017)));
  EXPECT_LT(at("cwvf " + std::to_string(0x00000017)), static_cast<long>(lines.size()));
  EXPECT_EQ(planner->getUsedChannels(), 0xFFFFFFFFu);
}

// The placed instructions are merged into the list where it lies: every
// entry of the list stays, in its order, each play's instructions stand right
// in front of its placeholder, and the head goes after the leading comments.
TEST_F(PrefetchTest, PlacedInstructionsStandInFrontOfTheirPlaceholders) {
  target(AwgDeviceTypeAlvek);
  std::vector<Ptr> plays;
  for (int i = 0; i < 5; ++i) plays.push_back(play(wave(64 * (i + 1), 1 + i % 2)));
  program(plays);
  AsmList comments;
  for (char const* text : {"one", "two"}) {
    AsmList::Asm note(Assembler::comment, 0);
    note.assembler.commentText = text;
    comments.append(std::move(note));
  }
  list.insert(list.begin(), comments);
  std::vector<int> ids;
  for (auto const& e : list) ids.push_back(e.id);
  makePlanner();
  planner->preparePlays();
  layOut();
  planner->placeLoads();
  AsmList const out = planner->fillInPlaceholders(list);

  std::vector<int> kept;
  // Holds for each original entry its index in the result; this and the search by id rely on the
  // ids being distinct.
  std::vector<std::size_t> at(ids.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto const found = std::find(ids.begin(), ids.end(), out[i].id);
    if (found == ids.end()) continue;
    at[static_cast<std::size_t>(found - ids.begin())] = i;
    kept.push_back(out[i].id);
  }
  EXPECT_EQ(kept, ids);
  ASSERT_GT(out.size(), ids.size());
  EXPECT_EQ(out[0].assembler.commentText, "one");
  EXPECT_EQ(out[1].assembler.commentText, "two");
  EXPECT_EQ(out[2].assembler.str(false), "\tcwvf 5242816");
  for (auto const& p : plays) {
    auto const slot = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), p->asmId) - ids.begin());
    ASSERT_LT(slot, ids.size());
    // The play's own instructions end right before the placeholder.
    ASSERT_GT(at[slot], at[slot - 1] + 1) << "nothing placed for entry " << slot;
    EXPECT_THAT(out[at[slot] - 1].assembler.str(false), HasSubstr("wvf")) << "entry " << slot;
  }
}

// Entry ids are looked up whatever their value: far beyond the list's own
// numbers, negative, or given to a second entry too (the first one counts).
TEST_F(PrefetchTest, PlaceholdersAreFoundByAnyId) {
  auto const placed = [&](bool renumber) {
    // Both runs draw the same register numbers.
    GlobalResources::regNumber = 1;
    target(AwgDeviceTypeAlvek);
    std::vector<Ptr> plays;
    for (int i = 0; i < 4; ++i) plays.push_back(play(wave(64 * (i + 1))));
    program(plays);
    makePlanner();
    planner->preparePlays();
    layOut();
    planner->placeLoads();
    if (renumber) {
      // Even ids become negative, 4 to -5, and odd ones go beyond 1 << 28, so distinct ids stay
      // distinct. The same mapping has to run over the list and the nodes, or the nodes would not
      // find their entries.
      auto const changed = [](int id) { return id % 2 == 0 ? -1 - id : id + (1 << 28); };
      for (auto& e : list) e.id = changed(e.id);
      std::vector<Ptr> stack{root};
      while (!stack.empty()) {
        Ptr n = stack.back();
        stack.pop_back();
        n->asmId = changed(n->asmId);
        if (n->next) stack.push_back(n->next);
      }
      // A copy of the last entry under the id of the first play's entry,
      // behind it: the play's instructions still go in front of its own.
      AsmList::Asm twin = list[list.size() - 1];
      twin.id = plays.front()->asmId;
      list.append(twin);
    }
    std::vector<std::string> lines;
    for (auto const& e : planner->fillInPlaceholders(list)) {
      lines.push_back(e.assembler.command == Assembler::none ? "(placeholder)" : e.assembler.str(false));
    }
    return lines;
  };
  auto const plain = placed(false);
  auto renumbered = placed(true);
  ASSERT_EQ(renumbered.size(), plain.size() + 1);
  // The twin was appended last and is only an additional line; without it both runs must agree
  // line by line.
  renumbered.pop_back();
  EXPECT_EQ(renumbered, plain);
  EXPECT_THAT(::testing::PrintToString(plain), HasSubstr("wvf"));
}

TEST_F(PrefetchTest, AGlobalRateFillsInTheWordOfADefaultRatePlay) {
  target(AwgDeviceTypeAlvek);
  auto rate = add(cmd->asmRate(5));
  auto p = play(wave(64, 2));
  program({rate, p, play(wave(64, 2))});
  auto lines = run();
  // The rate node hands its 5 to the play behind it; emitted with rate -1, that play then takes
  // the word for rate 5, 0x17.
  EXPECT_EQ(p->globalRate, 5);
  EXPECT_THAT(lines, ::testing::Contains("cwvf " + std::to_string(0x00000017)));
}

TEST_F(PrefetchTest, FetchesAreClampedToWhatOnePrefetchMoves) {
  target(AwgDeviceTypeBrenik);
  makePlanner();
  EXPECT_EQ(planner->clampToCache(0x200000), 0xFFFFFu);
  // The planner reads config at each call, so a switch set after its construction takes effect.
  config.fixedCacheOffset = true;
  EXPECT_EQ(planner->clampToCache(0x200000), 16384u);
  config.fifoPlay = true;
  EXPECT_EQ(planner->clampToCache(0x200000), 8192u);
  // Not a plain upper bound: a request of 5000 also gives 8192.
  EXPECT_EQ(planner->clampToCache(5000), 8192u);
}

TEST_F(PrefetchTest, PlayForms) {
  target(AwgDeviceTypeAlvek);
  makePlanner();
  EXPECT_THAT(text(planner->wvfImpl(5, 0xFFFFF, false)), ElementsAre("wvf R5, R0, 1048575"));
  // One above 0xFFFFF, the largest length written into the instruction itself, the length has to
  // travel in a register, here rn, and the number in the instruction becomes 0.
  auto const wide = planner->wvfImpl(5, 0x100000, false);
  ASSERT_EQ(wide.size(), 3u);  // the addi of 1048576 takes two entries
  int const rn = static_cast<int>(wide[0].assembler.dstReg);
  EXPECT_EQ(static_cast<int>(wide[1].assembler.dstReg), rn);
  EXPECT_EQ(text(wide).back(), "wvf R5, R" + std::to_string(rn) + ", 0");
  target(AwgDeviceTypeBrenik);  // the generation that knows dummy plays
  makePlanner();
  EXPECT_THAT(text(planner->wvfs(Assembler::playDummy, AsmRegister(-1), 100)), ElementsAre("wvfs 1, R0, 100"));
  // 0x100005 is 1048575 + 6: the excess is added to the register by an addi, and the instruction
  // keeps the largest number.
  auto longDummy = text(planner->wvfs(Assembler::playNormal, 3, 0x100005));
  ASSERT_EQ(longDummy.size(), 2u);
  EXPECT_THAT(longDummy[0], ::testing::MatchesRegex("addi R[0-9]+, R3, 6"));
  EXPECT_THAT(longDummy[1], ::testing::MatchesRegex("wvfs 0, R[0-9]+, 1048575"));
}

TEST_F(PrefetchTest, APlaceholderMissingFromTheListIsRefused) {
  target(AwgDeviceTypeAlvek);
  auto p = play(wave(64));
  program({p});
  makePlanner();
  planner->preparePlays();
  layOut();
  planner->placeLoads();
  // Changed after placement, so the planner holds instructions for an id that the list does not
  // have.
  p->asmId = 1 << 30;
  try {
    planner->fillInPlaceholders(list);
    FAIL();
  } catch (QXAWGCompilerException const& e) {
    EXPECT_STREQ(e.what(), "invalid identifier while placing the fetch and play commands");
  }
}

TEST_F(PrefetchTest, AWaveformBeyondItsShareIsPlayedHalfAWindowAtATime) {
  target(AwgDeviceTypeAlvek);
  // 200000 bytes against a cache of 131072, so only a window of the data can be resident at a
  // time.
  auto big = play(wave(100000));
  program({big, play(wave(64))});
  auto lines = run();
  auto const entry = planner->stateOf(big->assignedLoad.lock()).cachePointer;
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isSplitWindow());
  std::string const all = ::testing::PrintToString(lines);
  for (char const* part : {"play", "done", "brgz", "xnori", "brz R0", "prf", "wprf"}) {
    EXPECT_THAT(all, HasSubstr(part));
  }
}

TEST_F(PrefetchTest, ACancelledPlacementStopsAfterTheFirstNode) {
  struct Cancel : CancelCallback {
    bool cancel() const override { return true; }
  };
  target(AwgDeviceTypeAlvek);
  program({play(wave(64)), play(wave(64))});
  // The planner is given only a weak pointer, so this one has to live until the placement is done.
  auto cancel = std::make_shared<Cancel>();
  ir = std::make_shared<WavetableIR>(*front, constants, 0);
  planner = std::make_unique<Prefetch>(config, constants, cmd, root, ir, [](std::string const&) {}, cancel);
  planner->preparePlays();
  layOut();
  // Cancelling throws nothing here; the list can still be filled in with what was placed so far.
  planner->placeLoads();
  auto lines = text(planner->fillInPlaceholders(list));
  // Only the root is placed: no fetch, no play.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("wvf"))));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("prf"))));
}

}  // namespace
}  // namespace tolva
