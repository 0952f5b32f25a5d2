/*
 * Checks the assembler's value types by themselves: mnemonic lookup, register and immediate
 * semantics, and the text printed for one instruction. The tests share no state and need no
 * compiler setup; they fill the fields of an Assembler by hand and read back str(). The mnemonic
 * tests compare both lookup directions against cmdMap, so a changed table entry shows up in each
 * direction.
 */
#include <gtest/gtest.h>

#include <string>

#include "wavl/common/assembler.h"

namespace tolva {
namespace {

TEST(AssemblerRecord, MnemonicsAndTheirProperties) {
  EXPECT_EQ(cmdMap.size(), 43u);
  EXPECT_EQ(Assembler::commandFromString("ADDI"), Assembler::addi);
  EXPECT_EQ(Assembler::commandFromString("Addi"), Assembler::addi);
  EXPECT_EQ(Assembler::commandFromString("foo"), Assembler::none);
  EXPECT_EQ(Assembler::commandFromString("label"), Assembler::none);
  // The code is built from its raw bits because two mnemonics share it; of wprf and wwvfq the
  // reverse lookup gives wprf, which sorts first.
  EXPECT_EQ(Assembler::commandToString(Assembler::Command(static_cast<std::int32_t>(0xf0000000u))), "wprf");
  EXPECT_EQ(Assembler::commandToString(Assembler::comment), "");
  EXPECT_EQ(Assembler::commandToString(Assembler::none), "");
  EXPECT_EQ(Assembler::getCycles(Assembler::nop), 1);
  for (auto c : {Assembler::end, Assembler::msg, Assembler::err, Assembler::label, Assembler::comment}) {
    EXPECT_EQ(Assembler::getCycles(c), 0);
  }
  EXPECT_EQ(Assembler::getCycles(Assembler::brnz), 3);
  EXPECT_EQ(Assembler::getOpcodeType(Assembler::nop), 3);
  EXPECT_EQ(Assembler::getOpcodeType(Assembler::ld), 1);
  EXPECT_EQ(Assembler::getCmdType(Assembler::xorr), 7);
  EXPECT_EQ(Assembler::getRegisterOrder(Assembler::wvfei), 0);
  EXPECT_EQ(Assembler::getRegisterOrder(Assembler::addiu), 4);
  // A code outside the table is tolerated and yields 0 instead of an exception.
  EXPECT_EQ(Assembler::getRegisterOrder(Assembler::Command(12345)), 0);
}

TEST(AssemblerRecord, EachCodeNamesItsFirstMnemonicInNameOrder) {
  // Codes shared by several mnemonics (wprf and wwvfq) name the first of them
  // in name order, and every mnemonic reads back as its own code.
  for (auto const& [mnemonic, code] : cmdMap) {
    std::string first;
    // Derives the expected name by a full scan, so the expectation does not depend on the
    // iteration order of cmdMap. An empty first means that no match has been found yet.
    for (auto const& [other, otherCode] : cmdMap) {
      if (otherCode == code && (first.empty() || other < first)) first = other;
    }
    EXPECT_EQ(Assembler::commandToString(code), first) << mnemonic;
    EXPECT_EQ(Assembler::commandFromString(Assembler::commandToString(code)), code) << mnemonic;
    // With no operands set, the printed form is just a tab and the mnemonic, which must be the
    // same name that commandToString picks.
    Assembler bare;
    bare.command = code;
    EXPECT_EQ(bare.str(false), "\t" + first) << mnemonic;
  }
  EXPECT_EQ(Assembler::commandToString(Assembler::Command(0x12345678)), "");
}

TEST(AssemblerRecord, RegistersAndImmediates) {
  // Negative numbers all mean "no register", so -1 and -7 compare equal, while register 0 is a
  // valid register and differs from them.
  EXPECT_TRUE(AsmRegister(-1) == AsmRegister(-7));
  EXPECT_TRUE(AsmRegister(0).isValid());
  EXPECT_FALSE(AsmRegister(0) == AsmRegister(-1));
  EXPECT_EQ(static_cast<int>(AsmRegister::magicSkipRegister()), 0x7fffffff);
  Immediate const name("loop");
  // The address and the number both convert to int -1, but the address prints as unsigned and the
  // two stay unequal: the kind of an immediate is part of its value.
  Immediate const address(0xffffffffu);
  Immediate const number(-1);
  EXPECT_EQ(static_cast<int>(name), -1);
  EXPECT_EQ(static_cast<int>(address), -1);
  EXPECT_EQ(toString(address), "4294967295");
  EXPECT_EQ(toString(number), "-1");
  EXPECT_FALSE(address == number);
  EXPECT_TRUE(Immediate(5) == Immediate(5));
}

TEST(AssemblerRecord, TextForm) {
  Assembler addi;
  addi.command = Assembler::addi;
  addi.dstReg = 3;
  addi.srcReg = 1;
  addi.immediates = {Immediate(5)};
  EXPECT_EQ(addi.str(false), "\taddi R3, R1, 5");
  EXPECT_EQ(static_cast<int>(addi.highestRegisterNumber()), 3);

  Assembler brz;
  brz.command = Assembler::brz;
  brz.srcReg = 2;
  brz.labelName = "loop";
  EXPECT_EQ(brz.str(false), "\tbrz R2, loop");

  Assembler wvfs;
  wvfs.command = Assembler::wvfs;
  // Lead immediates print ahead of the registers and ordinary immediates after them, hence 1, R4,
  // 100.
  wvfs.leadImmediates = {Immediate(1)};
  wvfs.srcReg = 4;
  wvfs.immediates = {Immediate(100)};
  EXPECT_EQ(wvfs.str(false), "\twvfs 1, R4, 100");

  Assembler msg;
  msg.command = Assembler::msg;
  msg.immediates = {Immediate("hello")};
  EXPECT_EQ(msg.str(false), "\tmsg hello");

  Assembler label;
  label.command = Assembler::label;
  label.labelName = "start";
  label.commentText = "ignored";
  EXPECT_EQ(label.str(true), "start:");

  Assembler comment;
  comment.command = Assembler::comment;
  comment.commentText = " note";
  // The printer adds one space after the slashes and the text brings its own, which makes two.
  // Without comments requested, just the leading tab remains.
  EXPECT_EQ(comment.str(true), "\t" + std::string(24, ' ') + "//  note");
  EXPECT_EQ(comment.str(false), "\t");

  Assembler plain;
  plain.command = Assembler::wwvf;
  // Asking for comments on an instruction that has no comment text must not add padding.
  EXPECT_EQ(plain.str(true), "\twwvf");
  EXPECT_FALSE(plain.highestRegisterNumber().isValid());
}

}  // namespace
}  // namespace tolva
