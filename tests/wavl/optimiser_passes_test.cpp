/*
 * Builds short instruction lists by hand, runs them through an optimiser with chosen pass flags
 * and compares the text of the instructions that are left. The helpers make entries and
 * optimisers, and a Reported object gathers what the optimiser says through its callbacks. The
 * flags limit a test to the passes it is about, so an expected text often still holds instructions
 * that another pass would drop. Where the register passes run, the registers in the expected text
 * are the newly allocated ones, not those of the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wavl/backend/asm_optimize.h"
#include "wavl/frontend/resources.h"

namespace tolva {
namespace {

// Registers come in the order destination, first operand, source, and -1 marks a slot the
// instruction does not use. A shorter list leaves the remaining slots at their defaults; more than
// three values would run past the slots array. The line number matters only where a test looks at
// the line of an exception.
AsmList::Asm entry(Assembler::Command command, std::vector<int> dstFirstSrc = {}, std::vector<Immediate> values = {},
                   std::string label = {}, int line = 1) {
  AsmList::Asm e(command, line);
  AsmRegister* slots[] = {&e.assembler.dstReg, &e.assembler.firstReg, &e.assembler.srcReg};
  for (std::size_t i = 0; i < dstFirstSrc.size(); ++i) *slots[i] = AsmRegister(dstFirstSrc[i]);
  e.assembler.immediates = std::move(values);
  e.assembler.labelName = std::move(label);
  return e;
}

AsmList::Asm label(std::string const& name) { return entry(Assembler::label, {}, {}, name); }
AsmList::Asm jmp(std::string const& name) { return entry(Assembler::jmp, {}, {}, name); }

// The text of the entries left, removed ones skipped.
std::vector<std::string> kept(AsmList const& list) {
  std::vector<std::string> result;
  for (auto const& e : list) {
    if (e.assembler.command != Assembler::none) result.push_back(e.assembler.str(false));
  }
  return result;
}

struct Reported {
  std::vector<std::string> errors, infos;
};

// The callbacks hold a reference to reported, so it must outlive the optimiser. With the register
// count of 16 used here, fifteen values can be alive at once but not sixteen: allocation starts at
// R1, and R0 keeps its own name in the results.
AsmOptimize optimiser(std::uint64_t flags, Reported& reported) {
  return AsmOptimize(
      16, flags, [&](std::string const& t, int) { reported.errors.push_back(t); },
      [&](std::string const& t, int) { reported.infos.push_back(t); });
}

TEST(OptimiserPasses, JumpsToTheNextInstructionGo) {
  Reported reported;
  auto const jumps = [&](AsmList const& list) {
    return kept(optimiser(AsmOptimize::jumpElimination, reported).optimizePostWaveform(list));
  };
  EXPECT_EQ(jumps({jmp("L"), label("L"), entry(Assembler::end)}), (std::vector<std::string>{"L:", "\tend"}));
  // Comments and labels between a branch and its target do not count as instructions, so this
  // branch goes too. A nop does count and keeps the jump in the next case.
  EXPECT_EQ(jumps({entry(Assembler::brnz, {-1, -1, 2}, {}, "L"), entry(Assembler::comment), label("M"), label("L")}),
            (std::vector<std::string>{"\t", "M:", "L:"}));
  EXPECT_EQ(jumps({jmp("L"), entry(Assembler::nop), label("L")}).front(), "\tjmp L");
  auto kept_jump = jmp("L");
  // The same jump as in the first case, kept only because its entry opts out of optimisation.
  kept_jump.disableOpt = true;
  EXPECT_EQ(jumps({kept_jump, label("L")}).front(), "\tjmp L");
}

TEST(OptimiserPasses, LabelsAndZeroing) {
  Reported reported;
  auto labels = optimiser(AsmOptimize::labelCleanup | AsmOptimize::registerZeroing, reported);
  // L1 and L2 mark the same place, so L2 goes and the jump to it is renamed to L1. The comment
  // between A and B is enough to keep those two labels apart, and the label that nothing jumps to
  // is dropped.
  EXPECT_EQ(kept(labels.optimizePostWaveform({label("unused"), label("L1"), label("L2"), jmp("L2"), jmp("L1"),
                                              label("A"), entry(Assembler::comment), label("B"), jmp("A"),
                                              jmp("B")})),
            (std::vector<std::string>{"L1:", "\tjmp L1", "\tjmp L1", "A:", "\t", "B:", "\tjmp A", "\tjmp B"}));
  // R3 is set to 0 and then raised by 5, so one instruction adding 5 to R0 does the same. R4
  // starts from 1, not 0, so both of its instructions have to stay.
  EXPECT_EQ(kept(labels.optimizePostWaveform({entry(Assembler::addi, {3, -1, 0}, {0}),
                                              entry(Assembler::addiu, {3, -1, 3}, {5}),
                                              entry(Assembler::addi, {4, -1, 0}, {1}),
                                              entry(Assembler::addiu, {4, -1, 4}, {5})})),
            (std::vector<std::string>{"\taddiu R3, R0, 5", "\taddi R4, R0, 1", "\taddiu R4, R4, 5"}));
}

TEST(OptimiserPasses, UserMessagesAreReported) {
  Reported reported;
  AsmList const list{entry(Assembler::msg, {}, {"hello"}), entry(Assembler::err, {}, {"bad"})};
  // Messages are reported whatever the flags are, but with no flags their entries stay in the
  // list. Each text is therefore expected twice below, once per run.
  EXPECT_EQ(kept(optimiser(0, reported).optimizePostWaveform(list)).size(), 2u);
  EXPECT_TRUE(kept(optimiser(0xff, reported).optimizePostWaveform(list)).empty());
  EXPECT_EQ(reported.infos, (std::vector<std::string>{"hello", "hello"}));
  EXPECT_EQ(reported.errors, (std::vector<std::string>{"bad", "bad"}));
}

TEST(OptimiserPasses, UnusedWritesGo) {
  Reported reported;
  // Adding into R5 also reads R5, yet that alone does not keep the instruction. The last load,
  // into R7, goes as well because nothing reads it, and R6 becomes R1.
  auto all = optimiser(0xff, reported);
  // R5 is written by the first writer and never read; R6 is read later.
  EXPECT_EQ(kept(all.optimizePostWaveform({entry(Assembler::addr, {-1, 5, 2}), entry(Assembler::addi, {6, -1, 0}, {1}),
                                           entry(Assembler::st, {-1, -1, 6}, {Immediate(40u)}),
                                           entry(Assembler::addi, {7, -1, 0}, {2})})),
            (std::vector<std::string>{"\taddi R1, R0, 1", "\tst R1, 40"}));
}

TEST(OptimiserPasses, ACopyOfAValueReadNowhereElseIsFolded) {
  Reported reported;
  auto const optimised = [&](AsmList const& list) {
    return kept(optimiser(AsmOptimize::registerZeroing | AsmOptimize::registerPasses, reported)
                    .optimizePostWaveform(list));
  };
  auto const load = entry(Assembler::addi, {5, -1, 0}, {7});
  // Adding 0 to R5 is what makes this instruction a plain copy into R6.
  auto const copy = entry(Assembler::addi, {6, -1, 5}, {0});
  auto const store6 = entry(Assembler::st, {-1, -1, 6}, {Immediate(40u)});
  // R5 only feeds the copy: R6 takes the value directly.
  EXPECT_EQ(optimised({load, copy, store6}), (std::vector<std::string>{"\taddi R1, R0, 7", "\tst R1, 40"}));
  // R5 read again later, or the copy not right behind: both stay.
  EXPECT_EQ(optimised({load, copy, store6, entry(Assembler::st, {-1, -1, 5}, {Immediate(41u)})}),
            (std::vector<std::string>{"\taddi R1, R0, 7", "\taddi R2, R1, 0", "\tst R2, 40", "\tst R1, 41"}));
  EXPECT_EQ(optimised({load, entry(Assembler::nop), copy, store6}),
            (std::vector<std::string>{"\taddi R1, R0, 7", "\tnop", "\taddi R2, R1, 0", "\tst R2, 40"}));
  // Written again after the copy: R5 is not a constant the copy can take.
  EXPECT_EQ(optimised({load, copy, store6, entry(Assembler::addi, {5, -1, 0}, {8}),
                       entry(Assembler::st, {-1, -1, 5}, {Immediate(41u)})}),
            (std::vector<std::string>{"\taddi R1, R0, 7", "\taddi R2, R1, 0", "\tst R2, 40", "\taddi R1, R0, 8",
                                      "\tst R1, 41"}));
}

// Register numbers far above anything the list would count to are kept apart
// and followed like any other: the same instructions stay.
TEST(OptimiserPasses, FarRegisterNumbersAreFollowedLikeNearOnes) {
  Reported reported;
  auto const optimised = [&](int offset) {
    // The offset must leave -1 alone, as that marks an unused slot. R0 and R9 are written without
    // r() and so keep their numbers in both runs.
    auto const r = [&](int n) { return n < 0 ? n : n + offset; };
    return kept(optimiser(AsmOptimize::registerZeroing | AsmOptimize::registerPasses, reported)
                    .optimizePostWaveform({entry(Assembler::addi, {r(5), -1, 0}, {7}),
                                           entry(Assembler::addi, {r(6), -1, r(5)}, {0}),
                                           entry(Assembler::addi, {r(8), -1, 0}, {3}),
                                           entry(Assembler::st, {-1, -1, r(6)}, {Immediate(40u)}),
                                           entry(Assembler::addi, {9, -1, r(8)}, {1}),
                                           entry(Assembler::st, {-1, -1, 9}, {Immediate(41u)}),
                                           entry(Assembler::st, {-1, -1, r(8)}, {Immediate(42u)})}));
  };
  // The copy is folded, so the value 7 goes straight into R1. R8 becomes R2 and stays alive up to
  // the last store, while R9 can take R1 again because the store to 40 was the last read of its
  // former value.
  auto const near = optimised(0);
  EXPECT_EQ(near, (std::vector<std::string>{"\taddi R1, R0, 7", "\taddi R2, R0, 3", "\tst R1, 40",
                                            "\taddi R1, R2, 1", "\tst R1, 41", "\tst R2, 42"}));
  EXPECT_EQ(optimised(1 << 20), near);
  EXPECT_TRUE(reported.errors.empty());
}

TEST(OptimiserPasses, DisjointRangesShareARegister) {
  Reported reported;
  AsmList list;
  for (int r : {20, 31, 47}) {
    // The loaded value equals the old register number, so the result still shows which range is
    // which after all three have become R1.
    list.append(entry(Assembler::addi, {r, -1, 0}, {r}));
    list.append(entry(Assembler::st, {-1, -1, r}, {Immediate(40u)}));
  }
  EXPECT_EQ(kept(optimiser(AsmOptimize::registerPasses, reported).optimizePostWaveform(list)),
            (std::vector<std::string>{"\taddi R1, R0, 20", "\tst R1, 40", "\taddi R1, R0, 31", "\tst R1, 40",
                                      "\taddi R1, R0, 47", "\tst R1, 40"}));
}

TEST(OptimiserPasses, ARangeFitsIntoTheGapBetweenTwoOthers) {
  Reported reported;
  // Each step is a register and a flag: true loads the register with its own number, false stores
  // it. Registers are allocated by number, not by position, so in the second list R31 gets R1
  // before R47 is looked at, and R47 has to move to R2 although it is loaded earlier.
  auto const allocated = [&](std::vector<std::pair<int, bool>> const& steps) {
    AsmList list;
    for (auto [r, load] : steps) {
      list.append(load ? entry(Assembler::addi, {r, -1, 0}, {r}) : entry(Assembler::st, {-1, -1, r}, {Immediate(40u)}));
    }
    return kept(optimiser(AsmOptimize::registerPasses, reported).optimizePostWaveform(list));
  };
  // R47 lives between R20 and R31 (taken first, in number order): all three share R1.
  EXPECT_EQ(allocated({{20, true}, {20, false}, {47, true}, {47, false}, {31, true}, {31, false}}),
            (std::vector<std::string>{"\taddi R1, R0, 20", "\tst R1, 40", "\taddi R1, R0, 47", "\tst R1, 40",
                                      "\taddi R1, R0, 31", "\tst R1, 40"}));
  // R47 overlaps R31: it needs a register of its own.
  EXPECT_EQ(allocated({{20, true}, {20, false}, {47, true}, {31, true}, {31, false}, {47, false}}),
            (std::vector<std::string>{"\taddi R1, R0, 20", "\tst R1, 40", "\taddi R2, R0, 47", "\taddi R1, R0, 31",
                                      "\tst R1, 40", "\tst R2, 40"}));
}

TEST(OptimiserPasses, LoopKeepsARegisterLiveToItsBackwardBranch) {
  Reported reported;
  // R2 is set before the loop and read at its top only; R3 is written later
  // inside the loop and must not share R2's register.
  AsmList const list{entry(Assembler::addi, {2, -1, 0}, {7}),
                     label("top"),
                     entry(Assembler::st, {-1, -1, 2}, {Immediate(40u)}),
                     entry(Assembler::addi, {3, -1, 0}, {1}),
                     entry(Assembler::st, {-1, -1, 3}, {Immediate(41u)}),
                     entry(Assembler::brnz, {-1, -1, 3}, {}, "top")};
  // Entry 0 loads the old R2 and entry 3 the old R3, the label counting as entry 1. If R2 were
  // taken as dead after its store, both would get R1 and the second round of the loop would store
  // 1 instead of 7.
  auto const result = kept(optimiser(AsmOptimize::registerPasses, reported).optimizePostWaveform(list));
  EXPECT_EQ(result[0], "\taddi R1, R0, 7");
  EXPECT_EQ(result[3], "\taddi R2, R0, 1");
}

TEST(OptimiserPasses, TooManyLiveRegistersFail) {
  Reported reported;
  AsmList list;
  // Loaded values, not constants: the retry cannot help.
  for (int r = 1; r <= 16; ++r) list.append(entry(Assembler::ld, {r}, {Immediate(40u)}, {}, 100 + r));
  // The stores start only after the last load, so all sixteen values are alive together.
  for (int r = 1; r <= 16; ++r) list.append(entry(Assembler::st, {-1, -1, r}, {Immediate(40u)}));
  try {
    optimiser(AsmOptimize::registerPasses, reported).optimizePostWaveform(list);
    FAIL() << "no failure";
  } catch (OptimizeException const& e) {
    EXPECT_STREQ(e.what(), "run out of free registers, please reduce complexity");
    EXPECT_EQ(e.line, 116);
  }
}

// The empty loop draws numbers from the shared register counter until one above 20 comes out, so
// registers made during the retry cannot clash with R1 to R20 used here.
TEST(OptimiserPasses, RetrySplitsFarUsesOfConstants) {
  // Fresh registers must not collide with the ones below.
  while (Resources::getRegisterNumber() <= 20) {
  }
  Reported reported;
  // R20 holds a constant across fifteen other live registers and is read once
  // at the end: only a fresh load right before that read makes room.
  AsmList list{entry(Assembler::addi, {20, -1, 0}, {5})};
  // Together with R20 these fifteen make sixteen live values, one more than fit.
  for (int r = 1; r <= 15; ++r) list.append(entry(Assembler::addi, {r, -1, 0}, {r}));
  for (int r = 1; r <= 15; ++r) list.append(entry(Assembler::st, {-1, -1, r}, {Immediate(40u)}));
  list.append(entry(Assembler::st, {-1, -1, 20}, {Immediate(41u)}));
  auto const result = kept(optimiser(AsmOptimize::registerPasses, reported).optimizePostWaveform(list));
  // The count is the same as in the input, 1 + 15 + 15 + 1, because the load of 5 has moved rather
  // than been added: it is gone from the front and stands right before the last store, where R1 is
  // free again.
  ASSERT_EQ(result.size(), 32u);
  EXPECT_EQ(result.front(), "\taddi R1, R0, 1");
  EXPECT_EQ(result[30], "\taddi R1, R0, 5");
  EXPECT_EQ(result[31], "\tst R1, 41");
}

}  // namespace
}  // namespace tolva
