/*
 * Checks the built-ins that read or write the DIO port, read feedback data, and play waveforms
 * picked by a table index. The library remembers which kind of external trigger a program has
 * used, so calls within one test affect later ones, and a new make() forgets it. Most expectations
 * are complete instruction lists, in which register numbers keep counting from call to call. The
 * later tests look at the returned node instead, where the waveform assignment and the rate are
 * stored.
 */
#include "builtins_fixture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DioBuiltins : public BuiltinsFixture {};

TEST_F(DioBuiltins, DioAndLinkDoNotMix) {
  make(AwgDeviceTypeBrenik);
  // A constant is loaded in two steps, low part and high part, even though the high part is 0
  // here.
  EXPECT_THAT(code("setDIO", {integer(1)}), ElementsAre("addi R1, R0, 1", "addiu R1, R1, 0", "st R1, 32"));
  EXPECT_EQ(functions->getExternalTriggerKind(), 1);
  EXPECT_EQ(failure("getFeedback", {predeclared("XBUS_DATA_RAW")}),
            "DIO and Xbus external triggering can't be mixed in the same program");
  // A plain table index uses neither trigger source, so it is still allowed after the DIO call.
  EXPECT_EQ(failure("executeTableEntry", {integer(5)}), "");
  // Rebuilding the library clears the recorded trigger kind; the conflict is then provoked in the
  // opposite order.
  make(AwgDeviceTypeBrenik);
  EXPECT_EQ(failure("getFeedback", {predeclared("XBUS_DATA_RAW")}), "");
  EXPECT_EQ(failure("setDIO", {integer(1)}), "DIO and Xbus external triggering can't be mixed in the same program");
}

TEST_F(DioBuiltins, DioPort) {
  make(AwgDeviceTypeBrenik);
  // A variable already sits in a register, so it is stored without a load. That register is not
  // reserved in the scope, which is why the next read still gets R1.
  EXPECT_THAT(code("setDIO", {variable(3)}), ElementsAre("st R3, 32"));
  ASSERT_EQ(functions->getNodeAccessList().size(), 1u);
  EXPECT_THAT(functions->getAccessModes(functions->getNodeAccessList()[0]), ElementsAre(AccessMode::custom));
  EXPECT_THAT(code("getDIO", {}), ElementsAre("ld R1, 32"));
  EXPECT_THAT(code("getDIOTriggered", {}), ElementsAre("ld R2, 104"));
  EXPECT_EQ(failure("getDIO", {integer(1)}), "function 'getDIO' expects no arguments");
  EXPECT_EQ(failure("setDIO", {text("x")}), "function 'setDIO' expects a single const, cvar or var argument");
  make(AwgDeviceTypeAlvek);
  EXPECT_THAT(code("getDIOTriggered", {}), ElementsAre("ld R1, 96"));
  // A map without the DIO output node: the write stands, no node is listed.
  make(AwgDeviceTypeCeldraQa);
  EXPECT_EQ(failure("setDIO", {integer(5)}), "");
  EXPECT_THAT(functions->getNodeAccessList(), IsEmpty());
}

TEST_F(DioBuiltins, LinkReads) {
  make(AwgDeviceTypeBrenik);
  // The wait count goes to its register before the data is read, so the count takes R1 and the
  // value handed back is in R2.
  auto const result = call("getFeedback", {predeclared("XBUS_DATA_BQTR_REGISTER"), integer(10)});
  EXPECT_THAT(lines(*result), ElementsAre("addi R1, R0, 10", "st R1, 111", "ld R2, 108"));
  EXPECT_EQ(static_cast<int>(result->values.at(0).reg), 2);
  EXPECT_THAT(code("getXbusData", {predeclared("XBUS_DATA_RAW")}), ElementsAre("ld R3, 104"));
  // The type is checked before the value: a cvar is refused as such, while the integer 5 has the
  // right type but names no data source.
  EXPECT_EQ(failure("getFeedback", {cvar(1025)}), "function 'getFeedback' expects (const) as argument");
  EXPECT_EQ(failure("getFeedback", {integer(5)}), "Invalid Feedback data_type provided");
  EXPECT_EQ(failure("getFeedback", {integer(1024), integer(1), integer(2)}),
            "function 'getFeedback' expects 1 or 2 arguments, 3 argument(s) given");
  make(AwgDeviceTypeCeldraQcSg);
  // The same constant is accepted by getFeedback and refused by getXbusData, so the two names are
  // not interchangeable on this device.
  EXPECT_THAT(code("getFeedback", {predeclared("QA_DATA_PROCESSED")}), ElementsAre("ld R1, 193"));
  EXPECT_EQ(failure("getXbusData", {predeclared("QA_DATA_PROCESSED")}), "Invalid Xbus data_type provided");
  make(AwgDeviceTypeCeldraQa);
  EXPECT_THAT(code("getFeedback", {predeclared("XBUS_DATA_RAW"), integer(3)}),
              ElementsAre("addi R1, R0, 3", "st R1, 111", "ld R2, 106"));
  make(AwgDeviceTypeDorvel);
  // The number of arguments allowed depends on the device: a second one is accepted above and
  // refused here.
  EXPECT_EQ(failure("getFeedback", {integer(0), integer(10)}),
            "function 'getFeedback' expects 1 argument(s), 2 argument(s) given");
}

TEST_F(DioBuiltins, TablePlays) {
  make(AwgDeviceTypeBrenik);
  struct Case {
    Args args;
    std::string instruction;
  };
  // Index 5 is encoded as it stands. The constant 1024 gives the same instruction that playWaveDIO
  // produces below, and 1025 is turned into 9216, so these two do not pass as ordinary entries. A
  // variable supplies its own register in place of R0.
  for (auto const& c : std::vector<Case>{
           {{integer(5)}, "wvfet R0, 5"},
           {{integer(1024)}, "wvfet R0, 1024"},
           {{integer(1025)}, "wvfet R0, 9216"},
           {{variable(6)}, "wvfet R6, 2048"},
       }) {
    EXPECT_THAT(code("executeTableEntry", c.args), ElementsAre(c.instruction));
  }
  EXPECT_EQ(failure("executeTableEntry", {integer(-1)}), "Invalid table index used for executeTableEntry");
  // The value 1025 is accepted above as a const; as a cvar it is refused.
  EXPECT_EQ(failure("executeTableEntry", {cvar(1025)}), "Invalid table index used for executeTableEntry");
  EXPECT_EQ(failure("executeTableEntry", {text("x")}), "executeTableEntry expects a single const or var argument");
  EXPECT_EQ(failure("executeTableEntry", {}),
            "function 'executeTableEntry' expects at least 1 argument(s), 0 arguments given");
  EXPECT_THAT(code("playWaveDIO", {}), ElementsAre("wvfet R0, 1024"));
  make(AwgDeviceTypeCeldraSg);
  EXPECT_THAT(code("playWaveXbus", {predeclared("XBUS_DATA_BQTR_DECODER")}), ElementsAre("wvfet R0, 53248"));
  EXPECT_EQ(functions->getExternalTriggerKind(), 2);
  make(AwgDeviceTypeCeldraQcSg);
  EXPECT_THAT(code("executeTableEntry", {predeclared("QA_DATA_PROCESSED")}), ElementsAre("wvfet R0, 65536"));
  // Raw readout data selects no table entry.
  EXPECT_EQ(failure("executeTableEntry", {predeclared("QA_DATA_RAW")}),
            "Invalid constant argument used for executeTableEntry");
}

TEST_F(DioBuiltins, DioWaveformTable) {
  make(AwgDeviceTypeBrenik);
  waveform("w", 64);
  // Sized so that two of these plus one 64-sample waveform exceed the memory by 64 samples, which
  // the sequence of calls below relies on.
  waveform("long", 256 * 1024);  // half the waveform memory
  auto const result = call("setWaveDIO", {integer(3), wave("w")});
  ASSERT_TRUE(result->node);
  EXPECT_EQ(result->node->type, Node::NodeType::table);
  EXPECT_EQ(result->node->tableIndex, 3);
  // Of the 14 bits in 0x3FFF just bit 0 is cleared, for the one waveform on the first channel. The
  // rate -1 stands for no rate given.
  EXPECT_EQ(result->node->config.suppress, 0x3FFEu);
  EXPECT_EQ(result->node->config.rate, -1);
  // The later size of the same DIO value replaces the earlier one.
  EXPECT_EQ(failure("setWaveDIO", {integer(3), wave("long")}), "");
  EXPECT_EQ(failure("setWaveDIO", {integer(3), wave("w")}), "");
  // This succeeds because value 3 now counts 64 samples. Were its earlier long waveform still
  // counted, the sum would be two halves plus 64 and the call would fail.
  EXPECT_EQ(failure("setWaveDIO", {integer(4), wave("long")}), "");
  // Now 64 samples and two halves would be needed, so the third value is refused.
  EXPECT_EQ(failure("setWaveDIO", {integer(5), wave("long")}), "setWaveDIO waveform too long; cache memory full");
  EXPECT_EQ(failure("setWaveDIO", {integer(3)}), "function 'setWaveDIO' expects at least 2 argument(s), 1 arguments given");
  // A cvar is refused along with variables, strings and waveforms, even when it holds a number
  // that would be a valid index.
  for (auto const& first : {cvar(3), variable(3), text("w"), wave("w")}) {
    EXPECT_EQ(failure("setWaveDIO", {first, wave("w")}), "setWaveDIO expects a const as the first argument");
  }
  // The table holds 1024 entries; the index of one beyond it was added to each field's address.
  make(AwgDeviceTypeBrenik);
  waveform("w", 64);
  // 1023 is the last valid index; the loop tries the first one past it, a negative one and the
  // largest int.
  EXPECT_EQ(failure("setWaveDIO", {integer(1023), wave("w")}), "");
  for (int const beyond : {1024, -1, 2147483647}) {
    EXPECT_EQ(failure("setWaveDIO", {integer(beyond), wave("w")}),
              "value@0: invalid value for argument 0 of function setWaveDIO")
        << beyond;
  }
}

TEST_F(DioBuiltins, DioDrivenPlays) {
  make(AwgDeviceTypeAlvek);
  waveform("w", 64);
  waveform("v", 64);
  // Without a rate argument the call is refused on this device; the trailing integer 2 below is
  // taken as the rate and not as a waveform.
  EXPECT_EQ(failure("playDIOWave", {wave("w")}), "playDIOWave sample rate can not be greater than 450 MHz");
  auto const node = call("playDIOWave", {wave("w"), integer(2)})->node;
  ASSERT_TRUE(node);
  EXPECT_EQ(node->config.rate, 2);
  // Channel c of the assignment at position k clears bit 7k + c - 1, as in
  // every other play.
  EXPECT_EQ(node->config.suppress, 0x3FFEu);
  // The second waveform is at position 1 on channel 2, so it clears bit 7 + 2 - 1 = 8. With bit 0
  // of the first one, 0x3FFF becomes 0x3EFE.
  EXPECT_EQ(call("playDIOWave", {wave("w"), wave("v"), integer(2)})->node->config.suppress, 0x3EFEu);
  // Playing by DIO claims the same trigger kind as setDIO does.
  EXPECT_EQ(functions->getExternalTriggerKind(), 1);
}

}  // namespace
}  // namespace tolva::testing
