/*
 * Pins the exact assembler text and entry flags that AsmCommands produces for two device
 * generations, Brenik and Alvek. A test gets an emitter from the fixture, calls a command and
 * flattens the returned entry or list through texts(), so single and multi-instruction forms
 * compare alike. Errors come back as a ResourcesException, whose text thrown() returns, or as a
 * warning that the emitter's callback appends to the fixture's warnings vector. That vector is not
 * cleared within a test, so counts checked on it are cumulative.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wavl/backend/asm_commands.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/frontend/resources.h"

namespace tolva {
namespace {

std::vector<std::string> texts(AsmList const& list) {
  std::vector<std::string> result;
  for (auto const& entry : list) result.push_back(entry.assembler.str(false));
  return result;
}

std::vector<std::string> texts(AsmList::Asm const& entry) { return texts(AsmList{entry}); }

// Only ResourcesException becomes text; another exception type escapes and fails the test. The
// fallback string makes a missing throw show up as a readable mismatch.
std::string thrown(std::function<void()> const& emit) {
  try {
    emit();
  } catch (ResourcesException const& e) {
    return e.what();
  }
  return "nothing thrown";
}

class EmitCommands : public ::testing::Test {
 protected:
  // The device type has to be in config before the constructor receives it. The callback captures
  // this, so an emitter must not outlive the fixture, and emitters built in one test share config
  // and warnings.
  AsmCommands emitter(AwgDeviceType type) {
    config.deviceType = type;
    return AsmCommands(config, nullptr, [this](std::string const& text) { warnings.push_back(text); });
  }

  AWGCompilerConfig config;
  std::vector<std::string> warnings;
  AsmRegister const R0{0}, R1{1}, R2{2}, R3{3}, none{-1};
};

TEST_F(EmitCommands, ImmediateSplitAtTheBandEdges) {
  auto cmd = emitter(AwgDeviceTypeBrenik);
  struct Case {
    int value;
    std::vector<std::string> expected;
  };
  // An immediate fits one instruction strictly between -524288 and 524287. Otherwise addi takes
  // the low 12 bits and addiu the upper 20: 524287 is 0x7FFFF, giving 4095 and 127, and -524288 is
  // 0xFFF80000, giving 0 and 1048448.
  std::vector<Case> const cases = {
      {524286, {"\taddi R1, R2, 524286"}},
      {524287, {"\taddi R1, R2, 4095", "\taddiu R1, R1, 127"}},
      {-524287, {"\taddi R1, R2, -524287"}},
      {-524288, {"\taddi R1, R2, 0", "\taddiu R1, R1, 1048448"}},
  };
  for (auto const& c : cases) EXPECT_EQ(texts(cmd.addi(R1, R2, Immediate(c.value))), c.expected) << c.value;
  // The register form needs the whole constant first, so it is built in R1 from R0 (0x678 is 1656,
  // 0x12345 is 74565) and then combined with R2.
  EXPECT_EQ(texts(cmd.andi(R1, R2, Immediate(0x12345678))),
            (std::vector<std::string>{"\taddi R1, R0, 1656", "\taddiu R1, R1, 74565", "\tandr R1, R2"}));
  EXPECT_EQ(texts(cmd.xnori(R1, R2, Immediate(0x12345678))).back(), "\txnorr R1, R2");
  // A name enters as -1, and the entry carries the int.
  auto const named = cmd.addi(R1, R2, Immediate("loop"));
  // -1 lies inside the single-instruction band, so there is no split.
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].assembler.immediates[0], Immediate(-1));
}

TEST_F(EmitCommands, SplitOnOneRegisterKeepsTheSourceIntact) {
  auto cmd = emitter(AwgDeviceTypeBrenik);
  // Read before ori runs, because ori draws a register of its own and is expected to get the next
  // number.
  int const scratch = Resources::getRegisterNumber() + 1;
  // Building the constant in R1 would overwrite the operand before orr reads it, hence the scratch
  // register.
  auto const list = cmd.ori(R1, R1, Immediate(0x12345678));
  std::string const t = "R" + std::to_string(scratch);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"\taddi " + t + ", R0, 1656", "\taddiu " + t + ", " + t + ", 74565",
                                                    "\torr R1, " + t}));
}

TEST_F(EmitCommands, ValuesBeyondThirtyTwoBitsSaturateWithOneWarning) {
  auto cmd = emitter(AwgDeviceTypeBrenik);
  // 5e9 is clamped to 2147483647, 0x7FFFFFFF, before the split, which gives 4095 and 524287.
  EXPECT_EQ(texts(cmd.addi(R1, R0, Value(5e9))),
            (std::vector<std::string>{"\taddi R1, R0, 4095", "\taddiu R1, R1, 524287"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"value 5e+09 is out of range for 32 bits"});
  EXPECT_EQ(cmd.toInt32(Value(-1e12)), -2147483647 - 1);
  EXPECT_EQ(warnings.size(), 2u);
  // Up to 2^32 a value is a register word: its bit pattern, no warning.
  EXPECT_EQ(cmd.toInt32(Value(3e9)), static_cast<int>(3000000000u));
  EXPECT_EQ(cmd.toInt32(Value(4294967295.0)), -1);
  // The fraction is dropped without a warning; a whole step further, -2147483649 below, does warn.
  EXPECT_EQ(cmd.toInt32(Value(-2147483648.5)), -2147483647 - 1);
  EXPECT_EQ(cmd.toInt32(Value(7)), 7);
  EXPECT_EQ(warnings.size(), 2u);
  // The first value past the register word clamps to the largest int instead of wrapping to 0.
  EXPECT_EQ(cmd.toInt32(Value(4294967296.0)), 2147483647);
  EXPECT_EQ(cmd.toInt32(Value(-2147483649.0)), -2147483647 - 1);
  EXPECT_EQ(warnings.size(), 4u);
}

TEST_F(EmitCommands, FixedSequences) {
  auto cmd = emitter(AwgDeviceTypeBrenik);
  cmd.line = 12;
  // Two instructions come out even though 5 would fit in one, so the sequence has the same length
  // as for a large constant.
  auto const full = cmd.addi32(R3, R0, Immediate(5));
  EXPECT_EQ(texts(full), (std::vector<std::string>{"\taddi R3, R0, 5", "\taddiu R3, R3, 0"}));
  for (auto const& e : full) {
    EXPECT_TRUE(e.disableOpt);
    EXPECT_EQ(e.line, 12);
  }
  EXPECT_LT(full[0].id, full[1].id);
  EXPECT_EQ(texts(cmd.lcnt(R1, {5})), std::vector<std::string>{"\tld R1, 105"});
  EXPECT_EQ(texts(cmd.asmWtrigLSPlaceholder(2)), std::vector<std::string>{"\tst R0, 66"});
  EXPECT_EQ(texts(cmd.asmSyncBrenik()), std::vector<std::string>{"\tst R0, 110"});
  EXPECT_EQ(texts(cmd.smap(R1, R2, 3)),
            (std::vector<std::string>{"\taddi R1, R0, 3", "\tst R1, 98", "\tst R2, 99"}));
  // R2 is loaded first with 1024 shifted up 12 bits, 0x400000, and must survive until the last
  // wtrig. R1 is reused: with true it carries the 1 to 68 before it is loaded with 0x800000 for
  // the first wtrig; with false that trigger comes first and the 1 goes to 69 afterwards.
  EXPECT_EQ(texts(cmd.syncAlvek(R1, R2, true)),
            (std::vector<std::string>{"\taddi R2, R0, 0", "\taddiu R2, R2, 1024", "\taddi R1, R0, 1", "\tst R1, 68",
                                      "\taddi R1, R0, 0", "\taddiu R1, R1, 2048", "\twtrig R1, R1", "\tst R0, 68",
                                      "\twtrig R2, R2", "\tst R0, 68"}));
  EXPECT_EQ(texts(cmd.syncAlvek(R1, R2, false)),
            (std::vector<std::string>{"\taddi R2, R0, 0", "\taddiu R2, R2, 1024", "\taddi R1, R0, 0",
                                      "\taddiu R1, R1, 2048", "\twtrig R1, R1", "\taddi R1, R0, 1", "\tst R1, 69",
                                      "\twtrig R2, R2", "\tst R0, 69"}));
  EXPECT_EQ(cmd.unsyncAlvek().size(), 2u);

  auto const label = cmd.asmLabel("here");
  EXPECT_EQ(label.line, 0);
  auto const message = cmd.asmMessage("boom", true);
  EXPECT_EQ(message.assembler.command, Assembler::err);
  EXPECT_EQ(message.line, 0);
  EXPECT_TRUE(message.disableOpt);
  EXPECT_EQ(cmd.asmMessage("hi", false).assembler.command, Assembler::msg);
  EXPECT_TRUE(cmd.brnz(R1, "l", true).disableOpt);
  EXPECT_FALSE(cmd.brnz(R1, "l", false).disableOpt);
}

TEST_F(EmitCommands, InvalidRegistersNameTheForm) {
  auto cmd = emitter(AwgDeviceTypeBrenik);
  EXPECT_EQ(thrown([&] { cmd.ldio(none); }), "LDIO command without valid register");
  EXPECT_EQ(thrown([&] { cmd.sid(none); }), "SDI command without valid register");
  EXPECT_EQ(thrown([&] { cmd.addr(R1, none); }), "addr command without valid register");
  EXPECT_EQ(thrown([&] { cmd.andi(none, R1, Immediate(3)); }), "andi command without valid register");
  EXPECT_EQ(thrown([&] { cmd.addi32(R1, none, Immediate(3)); }), "addi32 command without valid register");
  // R1 is valid, so the throw has to come from type 2, which is neither playNormal (0) nor
  // playDummy (1).
  EXPECT_NE(thrown([&] { cmd.wvfs(Assembler::PlayDummyType(2), R1, 3); }), "nothing thrown");
}

TEST_F(EmitCommands, GenerationForms) {
  auto brenik = emitter(AwgDeviceTypeBrenik);
  // This call overwrites deviceType in the shared config, so the Brenik expectations below hold
  // only if an emitter settles its generation when it is built.
  auto alvek = emitter(AwgDeviceTypeAlvek);
  EXPECT_EQ(texts(brenik.wvf(R1, R0, 5)), std::vector<std::string>{"\twvfe R1, 5"});
  EXPECT_EQ(texts(alvek.wvf(R1, R0, 5)), std::vector<std::string>{"\twvf R1, R0, 5"});
  EXPECT_EQ(texts(brenik.wvf(R1, none, 7)), std::vector<std::string>{"\twvf R1, 7"});
  EXPECT_EQ(thrown([&] { alvek.wvfi(R1, R2, 5); }), "WVFI command without valid register");
  EXPECT_EQ(thrown([&] { brenik.wvfi(R1, R2, 5); }), "WVFI is not a valid opcode");
  EXPECT_EQ(thrown([&] { alvek.wvfs(Assembler::playNormal, R1, 5); }), "WVFS is not a valid opcode");
  EXPECT_EQ(texts(brenik.wvfs(Assembler::playDummy, R3, 100)), std::vector<std::string>{"\twvfs 1, R3, 100"});
  EXPECT_EQ(texts(brenik.wvfs(Assembler::playNormal, none, 7)), std::vector<std::string>{"\twvfs 0, R0, 7"});
  EXPECT_EQ(texts(brenik.wvft(R2, 9)), std::vector<std::string>{"\twvfet R2, 9"});

  auto const jump = brenik.br("top", true);
  EXPECT_EQ(texts(jump), std::vector<std::string>{"\tjmp top"});
  EXPECT_TRUE(jump.disableOpt);
  // Alvek branches unconditionally by testing R0, the zero source in the constant loads above, for
  // zero.
  EXPECT_EQ(texts(alvek.br("top", true)), std::vector<std::string>{"\tbrz R0, top"});
  EXPECT_EQ(texts(brenik.brz(R2, "top", false)), std::vector<std::string>{"\tbrz R2, top"});
  EXPECT_EQ(texts(alvek.ssl(R3)), std::vector<std::string>{"\tssl R3, R3"});
  EXPECT_EQ(texts(brenik.ssr(R3)), std::vector<std::string>{"\tssr R3, R0"});
  EXPECT_EQ(texts(alvek.ldiotrig(R2)), std::vector<std::string>{"\tld R2, 96"});
  EXPECT_EQ(brenik.ldiotrig(R2).assembler.immediates[0], Immediate(104));

  for (auto* cmd : {&alvek, &brenik}) {
    EXPECT_EQ(cmd->wprf().assembler.command, Assembler::wprf);
    EXPECT_EQ(cmd->wwvfq().assembler.command, Assembler::wwvfq);
  }
  // The implementation object can answer differently from the emitter in front of it: the loop
  // above got wprf from brenik and wwvfq from alvek.
  EXPECT_EQ(brenik.impl->wprf(3).assembler.command, Assembler::none);
  EXPECT_EQ(thrown([&] { alvek.impl->wwvfq(3); }), "WWVFQ is not a valid opcode");
  EXPECT_TRUE(brenik.impl->isCWVFRSupported());
  EXPECT_TRUE(AsmCommandsImpl::getInstance(AwgDeviceType(32))->isCWVFRSupported());
  // Support is no threshold on the type number: 32 has it, 64 does not.
  for (int type : {0, 4, 64}) EXPECT_FALSE(AsmCommandsImpl::getInstance(AwgDeviceType(type))->isCWVFRSupported());
}

}  // namespace
}  // namespace tolva
