/*
 * Checks the questions that can be asked about instructions and registers: who reads or writes a
 * register, what happens to it next, and whether a label is jumped to. The list queries work on
 * entries loaded into an optimiser without any pass flag, so positions in the list stay as
 * written. The last test covers the register counter, which is global and therefore set by hand
 * first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wavl/backend/asm_optimize.h"
#include "wavl/frontend/global_resources.h"

namespace tolva {
namespace {

// One instruction with its registers as {dst, first, src}.
AsmList::Asm entry(Assembler::Command command, int dst, int first, int src, std::string const& label = {}) {
  AsmList::Asm e(command, 1);
  e.assembler.dstReg = AsmRegister(dst);
  e.assembler.firstReg = AsmRegister(first);
  e.assembler.srcReg = AsmRegister(src);
  e.assembler.labelName = label;
  return e;
}

TEST(OptimiserPredicates, ReadAndWrittenByTheUseClass) {
  struct Case {
    AsmList::Asm e;
    int reg;
    bool read;
    bool written;
  };
  // addr adds into its first operand, so that register is both read and written. The jmp case has
  // R8 in its source slot and still reads nothing: the command decides, not the filled slot.
  std::vector<Case> const cases = {
      {entry(Assembler::addr, -1, 5, 2), 5, true, true},   {entry(Assembler::addr, -1, 5, 2), 2, true, false},
      {entry(Assembler::addi, 3, -1, 1), 1, true, false},  {entry(Assembler::addi, 3, -1, 1), 3, false, true},
      {entry(Assembler::st, -1, -1, 6), 6, true, false},   {entry(Assembler::ld, 4, -1, -1), 4, false, true},
      {entry(Assembler::wvf, -1, 7, -1), 7, true, false},  {entry(Assembler::jmp, -1, -1, 8), 8, false, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(AsmOptimize::isRead(c.e.assembler, AsmRegister(c.reg)), c.read) << c.e.assembler.str(false);
    EXPECT_EQ(AsmOptimize::isWritten(c.e.assembler, AsmRegister(c.reg)), c.written) << c.e.assembler.str(false);
  }
}

TEST(OptimiserPredicates, NextActionLabelsAndWriters) {
  AsmOptimize optimiser(16, 0, [](std::string const&, int) {}, [](std::string const&, int) {});
  auto removed = entry(Assembler::addr, -1, 3, 2);
  removed.assembler.command = Assembler::none;
  // Loads the list without running a pass.
  optimiser.optimizePreWaveform({entry(Assembler::addi, 3, -1, 0), removed, entry(Assembler::st, -1, -1, 3),
                                 entry(Assembler::brnz, -1, -1, 3, "top"), entry(Assembler::addr, -1, 4, 2),
                                 entry(Assembler::addi, 5, -1, 0)});
  AsmRegister const R2(2), R3(3), R4(4), R5(5);
  EXPECT_EQ(optimiser.getNextActionForReg(0, R3), 3);  // written, then read
  EXPECT_EQ(optimiser.getNextActionForReg(3, R3), 3);  // read by a branch
  // A plain source read gives 1 and, in the next check, a plain write gives 2.
  EXPECT_EQ(optimiser.getNextActionForReg(4, R2), 1);
  EXPECT_EQ(optimiser.getNextActionForReg(5, R5), 2);
  EXPECT_EQ(optimiser.getNextActionForReg(4, R4), 3);  // first operand
  // Index 6 is just past the last entry, so there is nothing left to find.
  EXPECT_EQ(optimiser.getNextActionForReg(6, R3), 0);

  // The branch to top stands at index 3: a limit of 4 takes it in, a limit of 3 leaves it out.
  EXPECT_TRUE(optimiser.isLabelCalled("top", 4));
  EXPECT_FALSE(optimiser.isLabelCalled("top", 3));

  auto const& list = optimiser.entries();
  // R5 is written at index 5, so the end index is not part of the range, and an end past the list,
  // such as 99, is allowed.
  EXPECT_TRUE(AsmOptimize::registerIsNeverWritten(list, R5, 0, 5));
  EXPECT_FALSE(AsmOptimize::registerIsNeverWritten(list, R5, 0, 99));
  // Entry 0 does write R3, but a write at the start index itself does not count.
  EXPECT_TRUE(AsmOptimize::registerIsNeverWritten(list, R3, 0, 99));
}

TEST(OptimiserPredicates, PrepareResourcesMovesTheRegisterCounterPastTheList) {
  GlobalResources::regNumber = 1;
  AsmOptimize::prepareResources({entry(Assembler::addi, 9, -1, 0), entry(Assembler::st, -1, -1, 2)});
  EXPECT_EQ(Resources::getRegisterNumber(), 10);
  // A list whose highest register is 3 does not turn the counter back: the next number simply
  // follows the 10 handed out above.
  AsmOptimize::prepareResources({entry(Assembler::addi, 3, -1, 0)});
  EXPECT_EQ(Resources::getRegisterNumber(), 11);
}

}  // namespace
}  // namespace tolva
