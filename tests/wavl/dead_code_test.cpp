/*
 * Builds short assembler lists by hand, runs the optimiser's pre-waveform passes over them and
 * checks which entries are left. Code after a jump is dead up to a label that live code jumps to.
 * Dead entries are blanked in place rather than erased, so positions stay the same, and a blanked
 * placeholder also takes its node out of the tree that the fixture links up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wavl/backend/asm_optimize.h"
#include "wavl/backend/node.h"

namespace tolva {
namespace {

// Register -1 stands for no source register.
AsmList::Asm instr(Assembler::Command command, std::string const& label = {}, int reg = -1) {
  AsmList::Asm e(command, 1);
  e.assembler.labelName = label;
  e.assembler.srcReg = AsmRegister(reg);
  return e;
}

// An entry without a command that holds a tree node. The node gets the entry's id, so the two
// refer to each other.
AsmList::Asm placeholder(Node::Ptr const& node) {
  AsmList::Asm e(1);
  e.node = node;
  node->asmId = e.id;
  return e;
}

// Whether the node is still reached from its predecessor.
bool linked(Node::Ptr const& node) {
  auto const parent = node->parent.lock();
  if (!parent) return false;
  return parent->next == node || parent->loop == node ||
         std::find(parent->branches.begin(), parent->branches.end(), node) != parent->branches.end();
}

// Each entry as its mnemonic or label; "ph" for a placeholder whose node is
// still in the tree, "-" for anything removed.
std::vector<std::string> shape(AsmList const& list) {
  // A live placeholder and a removed entry both have the command none; whether a node is there and
  // still linked tells them apart.
  std::vector<std::string> result;
  for (auto const& e : list) {
    auto const c = e.assembler.command;
    if (c == Assembler::none) {
      result.push_back(e.node && linked(e.node) ? "ph" : "-");
    } else if (c == Assembler::label) {
      result.push_back(e.assembler.labelName + ":");
    } else {
      result.push_back(Assembler::commandToString(c));
    }
  }
  return result;
}

// By default the lower eight flags are set. Both message callbacks do nothing.
AsmList optimise(AsmList const& list, std::uint64_t flags = 0xff) {
  AsmOptimize optimiser(16, flags, [](std::string const&, int) {}, [](std::string const&, int) {});
  return optimiser.optimizePreWaveform(list);
}

class DeadCode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chain is root, first, dead, second. The links up are weak, so the fixture's members keep
    // a node alive even after it is unlinked.
    for (auto* n : {&root, &first, &dead, &second}) *n = std::make_shared<Node>(Node::NodeType::play, 0, 1);
    root->next = first;
    first->parent = root;
    first->next = dead;
    dead->parent = first;
    dead->next = second;
    second->parent = dead;
  }

  Node::Ptr root, first, dead, second;
};

TEST_F(DeadCode, CodeAfterAJumpGoesUpToATargetedLabel) {
  // The jump to L starts the dead stretch. Nothing jumps to X, and the branch to M is itself dead,
  // so neither label ends the stretch; L does. Labels stay in the list even so. The nop after end
  // remains too, since end starts no dead stretch.
  AsmList const list{placeholder(first), instr(Assembler::jmp, "L"), placeholder(dead),
                     instr(Assembler::msg),  instr(Assembler::label, "X"), instr(Assembler::brnz, "M", 1),
                     instr(Assembler::label, "M"), instr(Assembler::nop), instr(Assembler::label, "L"),
                     placeholder(second), instr(Assembler::end), instr(Assembler::nop)};
  EXPECT_EQ(shape(optimise(list)),
            (std::vector<std::string>{"ph", "jmp", "-", "-", "X:", "-", "M:", "-", "L:", "ph", "end", "nop"}));
  // The removed placeholder's node has left the tree; its entry still holds it.
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->parent.lock(), first);
  // The input list is a copy: nothing in it is marked.
  EXPECT_EQ(list[2].assembler.command, Assembler::none);
  EXPECT_EQ(list[3].assembler.command, Assembler::msg);
}

TEST_F(DeadCode, WhatStartsADeadStretch) {
  struct Case {
    AsmList::Asm head;
    bool startsDeadCode;
  };
  // A brz on register 0 counts as always taken, like jmp. On register 1 the code after it can
  // still be reached.
  std::vector<Case> const cases = {
      {instr(Assembler::jmp, "L"), true},
      {instr(Assembler::brz, "L", 0), true},
      {instr(Assembler::brz, "L", 1), false},
      {instr(Assembler::end), false},
  };
  for (auto const& c : cases) {
    auto head = c.head;
    head.disableOpt = true;  // no protection here
    // Entry 1 lies between the head and its target, entry 3 behind the target: the first goes if
    // the head never falls through, the second stays in each case.
    auto const result = optimise({head, instr(Assembler::nop), instr(Assembler::label, "L"), instr(Assembler::nop)});
    EXPECT_EQ(result[1].assembler.command == Assembler::none, c.startsDeadCode) << head.assembler.str(false);
    EXPECT_EQ(result[3].assembler.command, Assembler::nop);
  }
}

TEST_F(DeadCode, LabelReachedOnlyFromBehindStaysDead) {
  // The jump to "back" lies in the dead stretch itself, so it cannot bring the label before it to
  // life. Of that loop just the label remains.
  auto const result = optimise({instr(Assembler::jmp, "end"), instr(Assembler::label, "back"), instr(Assembler::nop),
                                instr(Assembler::jmp, "back"), instr(Assembler::label, "end"), instr(Assembler::nop)});
  EXPECT_EQ(shape(result), (std::vector<std::string>{"jmp", "back:", "-", "-", "end:", "nop"}));
}

TEST_F(DeadCode, OnlyItsFlagRunsThePass) {
  AsmList const list{instr(Assembler::jmp, "L"), placeholder(dead), instr(Assembler::nop)};
  // With the other seven flags set the code is kept. Both runs share the tree nodes, though not
  // the list entries, so the run that unlinks the node has to come last.
  auto const result = optimise(list, 0xff & ~AsmOptimize::deadCode);
  EXPECT_EQ(result[2].assembler.command, Assembler::nop);
  EXPECT_EQ(first->next, dead);
  EXPECT_EQ(optimise(list, AsmOptimize::deadCode)[2].assembler.command, Assembler::none);
  EXPECT_EQ(first->next, second);
}

}  // namespace
}  // namespace tolva
