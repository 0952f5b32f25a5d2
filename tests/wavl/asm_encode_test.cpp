/*
 * Builds instruction records by hand, runs them through AWGAssembler and compares the 32-bit
 * words, the report text and the printed listing with fixed expectations. A test makes its records
 * with record() and labelAt() and hands them to words(), which turns a thrown assembly failure
 * into the `failed` flag. The test then reads the words, the report and the listing from that same
 * assembler. The assembler lives as long as the fixture, so one test's messages pile up in the
 * report, while `failed` speaks of the latest call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "wavl/backend/awg_assembler.h"
#include "wavl/common/device_constants.h"

namespace tolva {
namespace {

// Registers go by position: destination, first, source. A -1 leaves its slot unused, so {3, -1, 1}
// gives R3 and R1, and a shorter list leaves the later slots as they were constructed.
Assembler record(Assembler::Command command, std::vector<int> registers = {}, std::vector<Immediate> values = {},
                 std::string label = {}) {
  Assembler a;
  a.command = command;
  AsmRegister* slots[] = {&a.dstReg, &a.firstReg, &a.srcReg};
  // The loop is bounded by the caller's list, not by `slots`, so a caller may pass three registers
  // at most.
  for (std::size_t i = 0; i < registers.size(); ++i) *slots[i] = AsmRegister(registers[i]);
  a.immediates = std::move(values);
  a.labelName = std::move(label);
  return a;
}

Assembler labelAt(std::string const& name) { return record(Assembler::label, {}, {}, name); }

class AsmEncode : public ::testing::Test {
 protected:
  // The words, or the report when the assembly failed.
  std::vector<std::uint32_t> words(std::vector<Assembler> const& records) {
    // `failed` is cleared only after the call has returned normally. The words are fetched on both
    // paths, so check `failed` before relying on them.
    try {
      assembler.assembleAsmList(records);
      failed = false;
    } catch (QXAWGCompilerException const& e) {
      EXPECT_EQ(std::string(e.what()).find("Syntax error while assembling machine code"), 0u) << e.what();
      failed = true;
    }
    return assembler.getOpcode();
  }

  // Declared before the assembler, because members are initialised in this order and the assembler
  // is built from the constants.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType(2));
  AWGAssembler assembler{constants};
  bool failed = false;
};

TEST_F(AsmEncode, WordsOfEachLayout) {
  struct Case {
    Assembler instruction;
    std::uint32_t word;
  };
  // The fields can be read off the hex digits. For addi, 3 is the destination, 1 the source, and
  // -1 fills the low 20 bits as fffff. For addr, first register 4 and source 5 take the second and
  // third digits. The nop word stays the same although operands are given.
  std::vector<Case> const cases = {
      {record(Assembler::addi, {3, -1, 1}, {-1}), 0x431fffffu},
      {record(Assembler::nop, {1, -1, 2}, {5}), 0x40000000u},
      {record(Assembler::ld, {2}, {0xabc}), 0xd2000abcu},
      {record(Assembler::addr, {-1, 4, 5}), 0x64500000u},
      {record(Assembler::st, {-1, -1, 3}, {1023}), 0xf63003ffu},
      {record(Assembler::cwvfr, {-1, -1, 7}), 0xf9700000u},
      {record(Assembler::wtrigi, {}, {31}), 0xfd00001fu},
      {record(Assembler::cwvf, {}, {0xabcdef}), 0xf2abcdefu},
      {record(Assembler::wvfe, {-1, -1, 2}, {9}), 0xfa200009u},
      {record(Assembler::sync), 0xff000000u},
  };
  for (auto const& c : cases) {
    auto const result = words({c.instruction});
    ASSERT_FALSE(failed) << c.instruction.str(false) << "\n" << assembler.getReport();
    // One instruction gives two words, since a zero word closes the program.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], c.word) << c.instruction.str(false);
    EXPECT_EQ(result[1], 0u);
  }
  // record() fills only the trailing immediates, so the leading one is set by hand. In the word,
  // source 2 is the third digit and 100 appears as 0x64 at the end.
  Assembler dummy = record(Assembler::wvfs, {-1, -1, 2}, {100});
  dummy.leadImmediates = {1};
  EXPECT_EQ(words({dummy})[0], 0x31200064u);
}

TEST_F(AsmEncode, LabelsAndTheClosingEnd) {
  EXPECT_TRUE(words({}).empty());
  // An explicit end adds no second zero word, and the empty program above gets none at all.
  EXPECT_EQ(words({record(Assembler::nop), record(Assembler::end)}), (std::vector<std::uint32_t>{0x40000000u, 0}));
  // A branch to a later label; labels take no word, and a second definition
  // of a name is ignored.
  auto const result = words({record(Assembler::brz, {-1, -1, 1}, {}, "target"), record(Assembler::nop),
                             labelAt("target"), labelAt("alias"), record(Assembler::jmp, {}, {}, "alias"),
                             labelAt("target"), record(Assembler::jmp, {}, {}, "target")});
  ASSERT_FALSE(failed) << assembler.getReport();
  // brz and nop take addresses 0 and 1, so both labels stand for 2. The repeated "target" comes
  // after the first jmp, at address 3; had it won, the last jump would read 0xfe000003.
  EXPECT_EQ(result, (std::vector<std::uint32_t>{0xf3100002u, 0x40000000u, 0xfe000002u, 0xfe000002u, 0}));
  EXPECT_EQ(assembler.getReport(), "");
  // Messages give no word but keep their place in the line count.
  testing::internal::CaptureStdout();
  Assembler message = record(Assembler::msg, {}, {"hi"});
  auto const withMessage = words({record(Assembler::nop), message, record(Assembler::ld, {16}, {1})});
  std::string const out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning (line: 2): contains asm print statement (msg or err)! \n"), std::string::npos);
  EXPECT_TRUE(failed);
  EXPECT_EQ(assembler.getReport(), "Assembler Error (line: 3): register does not exist\n");
}

TEST_F(AsmEncode, ErrorsAreReportedAndFailOnce) {
  struct Case {
    Assembler instruction;
    std::string message;
  };
  // Several values lie just past a limit: 0x100000 is 2 to the 20th, the first value too big for
  // 20 bits, while 1024 and 32 follow the 1023 and 31 accepted in the layout test.
  std::vector<Case> const cases = {
      {record(Assembler::addi, {3, -1, 1}, {0x100000}), "value 1048576 is out of range for 20 bits"},
      {record(Assembler::st, {-1, -1, 3}, {1024}), "user register does not exist, just 1024 registers available"},
      {record(Assembler::wtrigi, {}, {32}), "value 32 is out of range for 5 bits"},
      {record(Assembler::addr, {3, 4, 5}), "addr, subr, andr, orr and xnorr expect exactly 2 arguments"},
      {record(Assembler::jmp, {}, {}, "nowhere"), "label 'nowhere' not found"},
      {record(Assembler::addi, {1}), "instruction addi (opcode 3) expects at least 2 argument(s), 1 argument(s) given"},
      {record(Assembler::ld, {1}), "instruction ld (opcode 1) expects 2 arguments"},
      {record(Assembler::brz), "instruction brz (opcode 4) expects at least 1 argument(s), 0 argument(s) given"},
      {record(Assembler::ld, {}, {1, 2}), "wrong argument type, expected register"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    testing::internal::CaptureStdout();
    words({record(Assembler::nop), cases[i].instruction});
    // The text is dropped, but the call is needed: GoogleTest allows one stdout capture at a time,
    // and the next round starts another.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed) << cases[i].message;
    std::string const report = assembler.getReport();
    // Messages accumulate over the assembler's life; the newest is last.
    EXPECT_NE(report.find("(line: 2): " + cases[i].message + "\n"), std::string::npos) << report;
  }
  Assembler dummy = record(Assembler::wvfs, {-1, -1, 2}, {100});
  dummy.leadImmediates = {2};
  testing::internal::CaptureStdout();
  words({dummy});
  testing::internal::GetCapturedStdout();
  EXPECT_NE(assembler.getReport().find("value 2 is out of range for 1 bits"), std::string::npos);
}

TEST_F(AsmEncode, ListingShowsTheFirstLabelOfAnAddress) {
  words({labelAt("first"), labelAt("second"), record(Assembler::addi, {3, -1, 1}, {5})});
  testing::internal::CaptureStdout();
  // The argument is the address printed for the first word, so the two words show as 2 and 3.
  assembler.printOpcode(2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "first\n00000002: 43100005 \taddi R3, R1, 5\n00000003: 00000000 \tend\n");

  // A second program on the same assembler lists its own instructions.
  words({record(Assembler::nop)});
  testing::internal::CaptureStdout();
  assembler.printOpcode(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00000000: 40000000 \tnop\n00000001: 00000000 \tend\n");
}

}  // namespace
}  // namespace tolva
