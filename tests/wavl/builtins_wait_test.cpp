/*
 * Checks the instructions that the wait and trigger functions emit, device by device, together
 * with their warnings and error texts. Calling make selects a device, and later calls to code,
 * call and failure run against it. State builds up between two make calls: registers are numbered
 * upwards from R1, labels share one counter, warnings collect, and the kind of external trigger in
 * use is remembered. Reordering, adding or removing a call therefore changes the register numbers
 * expected further down the same test.
 */
#include "builtins_fixture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WaitBuiltins : public BuiltinsFixture {};

TEST_F(WaitBuiltins, WaitsByGeneration) {
  make(AwgDeviceTypeAlvek);
  EXPECT_THAT(code("wait", {integer(0)}), IsEmpty());
  // Six cycles is the last count tested that still becomes plain nops; seven switches to a stored
  // count and a wtrig.
  EXPECT_THAT(code("wait", {integer(6)}), ElementsAre("nop", "nop", "nop", "nop", "nop", "nop"));
  // The fraction is dropped: 2.5 gives two nops, not three.
  EXPECT_THAT(code("wait", {constant(2.5)}), ElementsAre("nop", "nop"));
  // The mask 131072 takes two instructions to load, addi for the low part and addiu for the rest.
  // The count stored for 7 is 1, and the same register serves as both operands of wtrig.
  EXPECT_THAT(code("wait", {integer(7)}),
              ElementsAre("addi R1, R0, 0", "addiu R1, R1, 131072", "addi R2, R0, 1", "st R2, 26", "wtrig R1, R1"));
  // A variable is already in a register, so R9 is stored as it is and only the mask needs a new
  // one. That is R3, because the call before took R1 and R2.
  EXPECT_THAT(code("wait", {variable(9)}),
              ElementsAre("addi R3, R0, 0", "addiu R3, R3, 131072", "st R9, 26", "wtrig R3, R3"));
  EXPECT_THAT(code("wait", {boolean(true)}), ElementsAre("nop"));
  // ElementsAre demands exactly one entry, so this also proves that the earlier calls, 2.5
  // included, raised no warning.
  EXPECT_THAT(warnings, ElementsAre("function 'wait' called with logical value instead of cycle count"));
  EXPECT_THAT(code("wait", {unbound(integer(100))}), IsEmpty());

  make(AwgDeviceTypeBrenik);
  // This device stores the count itself, 10 unchanged, and needs neither nops nor wtrig. Numbering
  // is back at R1 after make.
  EXPECT_THAT(code("wait", {integer(10)}), ElementsAre("addi R1, R0, 10", "st R1, 105"));
  EXPECT_THAT(code("wait", {variable(4)}), ElementsAre("st R4, 105"));
  EXPECT_EQ(failure("wait", {integer(-1)}), "value@0: wait expects a positive argument");
  EXPECT_EQ(failure("wait", {}), "function 'wait' expects a single const, cvar or var argument");
  EXPECT_EQ(failure("wait", {text("x")}), "function 'wait' expects a single const, cvar or var argument");
}

TEST_F(WaitBuiltins, TriggerWaitsOfTheOlderGeneration) {
  make(AwgDeviceTypeAlvek);
  // Equal arguments share one register; the next case, 3 and 1, needs two.
  EXPECT_THAT(code("waitTrigger", {integer(3), integer(3)}), ElementsAre("addi R1, R0, 3", "wtrig R1, R1"));
  EXPECT_THAT(code("waitTrigger", {integer(3), integer(1)}),
              ElementsAre("addi R2, R0, 3", "addi R3, R0, 1", "wtrig R2, R3"));
  EXPECT_THAT(code("waitAnaTrigger", {integer(2), integer(0)}),
              ElementsAre("addi R4, R0, 2", "addi R5, R0, 0", "wtrig R4, R5"));
  // Digital input n uses bit n + 1, so index 2 gives 8 and index 1 gives 4. Waiting for 1 repeats
  // the mask as the wanted value, while waiting for 0 uses R0 and loads nothing more.
  EXPECT_THAT(code("waitDigTrigger", {integer(2), integer(1)}), ElementsAre("addi R6, R0, 8", "wtrig R6, R6"));
  EXPECT_THAT(code("waitDigTrigger", {integer(1), integer(0)}), ElementsAre("addi R7, R0, 4", "wtrig R7, R0"));
  EXPECT_THAT(code("waitDIOTrigger", {}), ElementsAre("addi R8, R0, 0", "addiu R8, R8, 65536", "wtrig R8, R8"));
  // Drops whatever the calls above left, so that the deprecation warning below must be the only
  // one.
  warnings.clear();
  EXPECT_THAT(code("waitDemodOscPhase", {integer(3), integer(1)}), ElementsAre("addi R9, R0, 64", "wtrig R9, R9"));
  EXPECT_THAT(warnings, ElementsAre("second argument to waitDemodOscPhase is deprecated and will be ignored"));
  // Two waits on bit 13 (8192): the first wants it set, the second wants it clear, with the mask
  // in R10 used by both.
  EXPECT_THAT(code("waitDemodSample", {integer(1)}),
              ElementsAre("addi R10, R0, 8192", "addi R11, R0, 8192", "addi R12, R0, 0", "wtrig R10, R11",
                          "wtrig R10, R12"));
  EXPECT_THAT(code("waitAnaTrigger", {unbound(integer(3)), integer(1)}), IsEmpty());
  struct Case {
    std::string name;
    Args args;
    std::string message;
  };
  // Wrong argument counts or kinds, indices just outside their range, and a function this device
  // lacks each have their own text. Some range errors also carry the argument's position, as in
  // value@0.
  for (auto const& c : std::vector<Case>{
           {"waitAnaTrigger", {integer(3), integer(1)}, "'waitAnaTrigger' index must be 1 or 2"},
           {"waitDigTrigger", {integer(1)}, "function 'waitDigTrigger' expects (const, const) as arguments"},
           {"waitDigTrigger", {integer(3), integer(1)}, "'waitDigTrigger' index must be 1 or 2"},
           {"waitTrigger", {integer(3), variable(1)}, "function 'waitTrigger' expects (const, const) as arguments"},
           {"waitDemodOscPhase", {integer(9)}, "value@0: 'waitDemodOscPhase' index must be between 1 and 8"},
           {"waitDemodSample", {integer(0)}, "value@0: 'waitDemodSample' index must be between 1 and 8"},
           {"waitWave", {integer(1)}, "function 'waitWave' expects no arguments"},
           {"waitXbusTrigger", {}, "function 'waitXbusTrigger' not supported on VTRLI devices"},
       }) {
    EXPECT_EQ(failure(c.name, c.args), c.message) << c.name;
  }
  make(AwgDeviceTypeDorvel);
  EXPECT_THAT(code("waitXbusTrigger", {}), ElementsAre("addi R1, R0, 0", "addiu R1, R1, 65536", "wtrig R1, R1"));
  // The kind was set by the waitXbusTrigger call just above.
  EXPECT_EQ(functions->getExternalTriggerKind(), 2);
}

TEST_F(WaitBuiltins, TriggerWaitsOfTheNewerGeneration) {
  make(AwgDeviceTypeBrenik);
  // Here the index picks the address to store to, and R0 is stored since no mask or value has to
  // be loaded.
  EXPECT_THAT(code("waitDigTrigger", {integer(2)}), ElementsAre("st R0, 67"));
  EXPECT_THAT(code("waitCntTrigger", {integer(1)}), ElementsAre("st R0, 91"));
  EXPECT_THAT(code("waitSineOscPhase", {integer(2)}), ElementsAre("st R0, 69"));
  EXPECT_THAT(code("waitTimestamp", {integer(1), integer(2), integer(3)}), ElementsAre("st R0, 27"));
  EXPECT_THAT(call("waitTimestamp", {})->values, IsEmpty());
  // Compares the command itself rather than the printed line.
  EXPECT_EQ(call("waitPlayQueueEmpty", {})->asmList.entries().at(0).assembler.command, Assembler::wwvfq);
  EXPECT_THAT(code("waitWave", {}), ElementsAre("wwvf"));
  EXPECT_THAT(code("waitXbusTrigger", {}), ElementsAre("st R0, 92"));
  // Depends on the waitXbusTrigger call just before it, which fixed the external trigger kind for
  // this instance.
  EXPECT_EQ(failure("waitDIOTrigger", {}), "DIO and Xbus external triggering can't be mixed in the same program");
  struct Case {
    std::string name;
    Args args;
    std::string message;
  };
  // The two-argument form of waitDigTrigger that the older device requires is refused here.
  // waitCntTrigger counts from 0, the other two from 1.
  for (auto const& c : std::vector<Case>{
           {"waitDigTrigger", {integer(2), integer(1)}, "function 'waitDigTrigger' expects (const) as argument"},
           {"waitDigTrigger", {integer(3)}, "'waitDigTrigger' index must be either 1 or 2"},
           {"waitCntTrigger", {integer(-1)}, "'waitCntTrigger' index must be either 0 or 1"},
           {"waitCntTrigger", {variable(2)}, "function 'waitCntTrigger' expects (const) as argument"},
           {"waitCntTrigger", {}, "function 'waitCntTrigger' expects a single const, cvar or var argument"},
           {"waitSineOscPhase", {integer(3)}, "value@0: 'waitSineOscPhase' index must be 1 or 2"},
       }) {
    EXPECT_EQ(failure(c.name, c.args), c.message) << c.name;
  }
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& k) { k.channelGrouping = 4; });
  EXPECT_EQ(failure("waitSineOscPhase", {integer(1)}), "waitSineOscPhase is not supported in 1x8 channel grouping mode");
  make(AwgDeviceTypeCeldraSg);
  EXPECT_THAT(code("waitSineOscPhase", {}), ElementsAre("st R0, 68"));
  EXPECT_THAT(code("waitXbusTrigger", {}), ElementsAre("st R0, 89"));
  EXPECT_EQ(failure("waitSineOscPhase", {integer(1)}), "function 'waitSineOscPhase' expects no arguments");
  make(AwgDeviceTypeCeldraQa);
  EXPECT_EQ(failure("waitWave", {}), "function 'waitWave' not supported on RHVQA devices");
}

TEST_F(WaitBuiltins, TriggerRegister) {
  make(AwgDeviceTypeAlvek);
  auto const result = call("getAnaTrigger", {integer(1)});
  // The masked bit is turned into 0 or 1: brz skips the last addi when the bit is clear, leaving
  // 0, otherwise 1 overwrites the mask value. For digital input 2 below, 8 becomes 1.
  EXPECT_THAT(lines(*result),
              ElementsAre("addi R2, R0, 1", "ld R1, 34", "andr R1, R2", "brz R1, atzero0", "addi R1, R0, 1", "atzero0:"));
  EXPECT_EQ(result->values.at(0).varType, VarType::var);
  EXPECT_EQ(static_cast<int>(result->values.at(0).reg), 1);
  EXPECT_THAT(code("getDigTrigger", {integer(2)}),
              ElementsAre("addi R4, R0, 8", "ld R3, 34", "andr R3, R4", "brz R3, dtzero1", "addi R3, R0, 1", "dtzero1:"));
  // Writes the same address, 34, that the getters read.
  EXPECT_THAT(code("setTrigger", {integer(5)}), ElementsAre("addi R5, R0, 5", "st R5, 34"));
  EXPECT_THAT(code("setTrigger", {variable(2)}), ElementsAre("st R2, 34"));
  EXPECT_EQ(failure("setTrigger", {text("x")}), "setTrigger expects a single const or var argument");
  EXPECT_EQ(failure("getAnaTrigger", {integer(3)}), "'getAnaTrigger' index must be 1 or 2");
  EXPECT_EQ(failure("getTrigger", {variable(1)}), "function 'getTrigger' expects (const) as argument");
  // The further digital inputs have no bit to read: refused rather than
  // always reading 0.
  make(AwgDeviceTypeBrenik);
  // Tries 0, just below the range, as well as 3, just above it.
  for (int index : {0, 3, 8}) {
    EXPECT_EQ(failure("getDigTrigger", {integer(index)}), "'getDigTrigger' index must be 1 or 2") << index;
  }
}

}  // namespace
}  // namespace tolva::testing
