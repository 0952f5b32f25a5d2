/*
 * Checks built-ins that write device nodes: by path through setInt and setDouble, and through the
 * dedicated phase and frequency functions. A path is first matched against the nodes and the
 * current core's share, then written either through a parameter block that ends in a trap or
 * straight to fast registers. The library also keeps a list of nodes touched, with the access
 * modes used for each; a node reached twice stays one entry. Expected numbers are mostly
 * fixed-point or float bit patterns split over a low 12-bit and a high 20-bit load.
 */
#include "builtins_fixture.h"

#include <cmath>

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NodeBuiltins : public BuiltinsFixture {
 protected:
  // Clears old warnings first, so a check that follows sees just those of the latest call.
  std::vector<std::string> write(std::string const& name, Args const& args) {
    warnings.clear();
    return code(name, args);
  }
};

TEST_F(NodeBuiltins, TrapPathWritesAParameterBlock) {
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.channelGrouping = 2; });
  // A float node without fast address: code 3, the node's place in the list,
  // the float's bits, the extra argument's, the read-back, the trap, the sync.
  EXPECT_THAT(write("setInt", {text("awgs/0/outputs/0/gains/0"), integer(3)}),
              ElementsAre("addi R1, R0, 3", "st R1, 16", "addi R1, R0, 0", "st R1, 17", "addi R1, R0, 0",
                          "addiu R1, R1, 263168", "st R1, 18", "addi R1, R0, 0", "addiu R1, R1, 260096",
                          "st R1, 20", "ld R2, 0", "st R2, 0", "trap", "st R0, 110"));
  // An integer node gets code 1 and the value cut to 2, but the extra argument keeps its fraction:
  // 262656 = 0x40200 is the high part of 2.5 as a float. The node is the second in the list, hence
  // place 1.
  EXPECT_THAT(write("setDouble", {text("sines/1/enables/0"), constant(2.5), constant(2.5)}),
              ElementsAre("addi R3, R0, 1", "st R3, 16", "addi R3, R0, 1", "st R3, 17", "addi R3, R0, 2",
                          "st R3, 18", "addi R3, R0, 0", "addiu R3, R3, 262656", "st R3, 20", "ld R4, 0", "st R4, 0",
                          "trap", "st R0, 110"));
  EXPECT_THAT(warnings, ElementsAre("node 'sines/1/enables/0' requires an integer value, therefore the double "
                                    "precision is lost",
                                    "node 'sines/1/enables/0' requires an integer value, therefore the double "
                                    "precision is lost"));
  // The variable's register is stored directly, so the value store moves up to entry 4. The next
  // line shows that the code changes too, from 3 for a constant to 12 for a variable on a float
  // node.
  EXPECT_THAT(write("setInt", {text("awgs/1/outputs/0/gains/0"), variable(8)})[4], "st R8, 18");
  EXPECT_THAT(write("setInt", {text("awgs/1/outputs/0/gains/0"), variable(8)})[0], "addi R7, R0, 12");
  // Four writes but three entries, because the last two used the same path.
  ASSERT_EQ(functions->getNodeAccessList().size(), 3u);
  EXPECT_THAT(functions->getAccessModes(functions->getNodeAccessList()[0]), ElementsAre(AccessMode::soft));
}

TEST_F(NodeBuiltins, LongNodesTakeTwoWords) {
  make(AwgDeviceTypeAlvek);
  std::string const node = "outputpwas/0/samplecount";
  auto const lines = write("setInt", {text(node), integer(1000)});
  // Code 2 marks a two-word value, sent low word first to 18 and then high word to 19. For 1000
  // the high word is 0.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 8),
              ElementsAre("addi R1, R0, 2", "st R1, 16", "addi R1, R0, 17184", "st R1, 17", "addi R1, R0, 1000",
                          "st R1, 18", "addi R1, R0, 0", "st R1, 19"));
  EXPECT_EQ(lines.back(), "trap");
  // A negative value is sign-extended, so both words are -1.
  EXPECT_THAT(write("setInt", {text(node), integer(-1)})[4], "addi R2, R0, -1");
  EXPECT_THAT(write("setInt", {text(node), integer(-1)})[6], "addi R3, R0, -1");
  // This is 2 to the power 40: the low 32 bits are 0 and the high word is 2 to the power 8, or
  // 256. The double holds it exactly, so there is no precision warning.
  auto const wide = write("setInt", {text(node), constant(1099511627776.0)});
  EXPECT_EQ(wide[4], "addi R4, R0, 0");
  EXPECT_EQ(wide[6], "addi R4, R0, 256");
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(write("setInt", {text(node), constant(2.5)})[4], "addi R5, R0, 2");
  EXPECT_THAT(warnings, ElementsAre("node 'outputpwas/0/samplecount' requires an long value, therefore the double "
                                    "precision is lost"));
}

TEST_F(NodeBuiltins, FastAddressesAreWrittenDirectly) {
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.channelGrouping = 2; });
  // A full turn is 2^23, so 90 degrees is 2^21 = 512 * 4096. The low 12 bits are 0 and the high
  // part is 512.
  EXPECT_THAT(write("setDouble", {text("sines/0/phaseshift"), constant(90)}),
              ElementsAre("addi R1, R0, 0", "addiu R1, R1, 512", "st R1, 23", "addi R1, R0, 160", "st R1, 22"));
  // The frequency is a 48-bit fraction of 2.4 GHz, so 240 MHz is a tenth, 0x199999999999 when cut.
  // The low word 0x99999999 is loaded as 2457 and 629145, the high word is 0x1999 = 6553, and the
  // store to 24 comes after both.
  EXPECT_THAT(write("setDouble", {text("oscs/1/freq"), constant(2.4e8)}),
              ElementsAre("addi R2, R0, 2457", "addiu R2, R2, 629145", "st R2, 23", "addi R2, R0, 6553",
                          "st R2, 25", "addi R2, R0, 8", "st R2, 24"));
  ASSERT_EQ(functions->getNodeAccessList().size(), 2u);
  // A node written this way is recorded as direct, in contrast to the soft mode of the trap path.
  EXPECT_THAT(functions->getAccessModes(functions->getNodeAccessList()[1]), ElementsAre(AccessMode::direct));
  // The scaling to a phase or frequency word is done while compiling, so a value that exists just
  // in a register is refused.
  EXPECT_EQ(failure("setDouble", {text("oscs/1/freq"), variable(2)}),
            "frequency node 'oscs/1/freq' can only be set using a const or cvar");
  EXPECT_EQ(failure("setDouble", {text("/0/sines/0/phaseshift"), variable(2)}),
            "phase node '/0/sines/0/phaseshift' can only be set using a const or cvar");
  // Not a number and the infinities have no frequency or phase word (they gave 0 and a saturated word).
  for (double const v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(failure("setDouble", {text("oscs/1/freq"), constant(v)}),
              "value@1: invalid value for argument 1 of function setDouble");
    EXPECT_EQ(failure("setInt", {text("sines/0/phaseshift"), constant(v)}),
              "value@1: invalid value for argument 1 of function setInt");
  }
}

TEST_F(NodeBuiltins, PathsAreCheckedAgainstThisCore) {
  // Core index 1 with grouping 2 is reported as sequencer 2. The cases below accept awgs/2, awgs/3
  // and sines/5 for it and refuse awgs/0 and sines/3.
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) {
    c.channelGrouping = 2;
    c.awgIndex = 1;
  });
  // Another core's node, even one that does not exist, is left to that core.
  EXPECT_THAT(write("setInt", {text("/1/nosuch/node"), integer(1)}), IsEmpty());
  EXPECT_THAT(functions->getNodeAccessList(), IsEmpty());
  EXPECT_FALSE(write("setInt", {text("/0/awgs/2/outputs/0/gains/0"), integer(1)}).empty());
  EXPECT_EQ(failure("setInt", {text("awgs/3/outputs/0/gains/0"), integer(1)}), "");
  EXPECT_EQ(failure("setInt", {text("sines/5/enables/0"), integer(1)}), "");
  struct Case {
    std::string path, message;
  };
  // An empty message means that the call succeeds. The rows also show that a leading slash needs a
  // number after it, that paths are case sensitive, and that a leading number too large for 32
  // bits is handled like a foreign core.
  for (auto const& c : std::vector<Case>{
           {"awgs/0/outputs/0/gains/0", "value@0: sequencer '2' can't drive 'awgs/0/outputs/0/gains/0'"},
           {"sines/3/enables/0", "value@0: sequencer '2' can't drive 'sines/3/enables/0'"},
           {"/oscs/0/freq", "value@0: node '/oscs/0/freq' doesn't exist"},
           {"OSCS/0/FREQ", "value@0: node 'OSCS/0/FREQ' doesn't exist"},
           {"/99999999999/oscs/0/freq", ""},  // no core of any group
           {"sines/5/oscselect", "value@0: node 'sines/5/oscselect' requires JV option installed"},
       }) {
    EXPECT_EQ(failure("setInt", {text(c.path), integer(1)}), c.message) << c.path;
  }
  // While the path is an unbound parameter, the call produces no code and raises no error.
  EXPECT_THAT(write("setInt", {unbound(text("oscs/0/freq")), integer(1)}), IsEmpty());
  EXPECT_EQ(failure("setInt", {text("x")}), "setInt expects 2 arguments");
  EXPECT_EQ(failure("setInt", {integer(1), integer(1)}), "setInt expects a string as first argument, const given");
  EXPECT_EQ(failure("setInt", {text("x"), text("y")}), "setInt expects a var or const as second argument, string given");
  EXPECT_EQ(failure("setDouble", {text("x"), integer(1), variable(1)}),
            "setDouble expects a const as third argument, var given");
  make(AwgDeviceTypeCeldraSg);
  EXPECT_EQ(failure("setInt", {text("x"), integer(1)}), "function 'setInt' not supported on RHVSG devices");
}

TEST_F(NodeBuiltins, OscillatorPhaseResets) {
  make(AwgDeviceTypeCeldraSg);
  // With no argument the mask covers the eight oscillators, 255; so 256, the first bit beyond
  // them, is refused, as is a negative number.
  EXPECT_THAT(code("resetOscPhase", {}), ElementsAre("addi R1, R0, 255", "st R1, 120", "addi R2, R0, 3", "st R2, 105"));
  EXPECT_EQ(failure("resetOscPhase", {integer(256)}), "invalid resetOscPhase argument");
  EXPECT_EQ(failure("resetOscPhase", {integer(-1)}), "invalid resetOscPhase argument");
  EXPECT_EQ(failure("resetOscPhase", {integer(1), integer(2)}), "resetOscPhase expects a single const argument");
  make(AwgDeviceTypeCeldraQa);
  // Here the default mask is six bits wide, 63, and no second store follows.
  EXPECT_THAT(code("resetOscPhase", {}), ElementsAre("addi R1, R0, 63", "st R1, 122"));
  make(AwgDeviceTypeDorvel);
  // The reset is a pulse: 1 is written and then 0, taken from R0, to the same register.
  EXPECT_THAT(code("resetOscPhase", {}), ElementsAre("addi R1, R0, 1", "st R1, 95", "st R0, 95"));
  EXPECT_EQ(failure("resetOscPhase", {integer(1)}), "function 'resetOscPhase' expects no arguments");
  make(AwgDeviceTypeBrenik);
  // The default mask is 1 and goes out through the pair 23 and 22, like the fast phase write. Mask
  // 2 lies outside this core's share and is refused below.
  EXPECT_THAT(code("resetOscPhase", {}),
              ElementsAre("addi R1, R0, 1", "st R1, 23", "addi R1, R0, 136", "st R1, 22", "addi R2, R0, 5", "st R2, 105"));
  EXPECT_THAT(functions->getAccessModes(functions->getNodeAccessList().at(0)), ElementsAre(AccessMode::direct));
  EXPECT_EQ(failure("resetOscPhase", {integer(2)}), "invalid resetOscPhase argument");
}

TEST_F(NodeBuiltins, SinePhases) {
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.awgIndex = 1; });
  // Index 1 counts within the core. With two generators per core and core index 1 this is sines/3,
  // the path that the setDouble call below reaches as well.
  EXPECT_THAT(code("setSinePhase", {integer(1), integer(90)}),
              ElementsAre("addi R1, R0, 0", "addiu R1, R1, 512", "st R1, 113"));
  ASSERT_EQ(functions->getNodeAccessList().size(), 1u);
  // sines/3/phaseshift is also written through setDouble: one entry, two modes.
  EXPECT_EQ(failure("setDouble", {text("sines/3/phaseshift"), integer(1)}), "");
  ASSERT_EQ(functions->getNodeAccessList().size(), 1u);
  // Direct is listed first although the custom access was recorded earlier, so the modes do not
  // follow the order of calls.
  EXPECT_THAT(functions->getAccessModes(functions->getNodeAccessList()[0]),
              ElementsAre(AccessMode::direct, AccessMode::custom));
  EXPECT_EQ(failure("setSinePhase", {integer(2), integer(90)}), "setSinePhase expects a sine generator index of 0 or 1");
  EXPECT_EQ(failure("incrementSinePhase", {integer(0), constant(std::nan(""))}),
            "value@1: invalid value for argument 1 of function incrementSinePhase");
  EXPECT_EQ(failure("incrementSinePhase", {integer(1)}), "incrementSinePhase expects two const arguments");
  make(AwgDeviceTypeCeldraSg);
  // This device takes the phase alone, without a generator index. 180 degrees is 2^22, so the high
  // part is 1024.
  EXPECT_THAT(code("setSinePhase", {integer(180)}), ElementsAre("addi R1, R0, 0", "addiu R1, R1, 1024", "st R1, 112"));
  // Minus 90 degrees is -2^21, or 0xFFE00000 in 32 bits; its high 20 bits are 0xFFE00 = 1048064.
  EXPECT_THAT(code("incrementSinePhase", {integer(-90)}),
              ElementsAre("addi R2, R0, 0", "addiu R2, R2, 1048064", "st R2, 114"));
  EXPECT_EQ(failure("setSinePhase", {integer(1), integer(2)}), "setSinePhase expects one const argument");
  EXPECT_EQ(failure("setSinePhase", {constant(HUGE_VAL)}),
            "value@0: invalid value for argument 0 of function setSinePhase");
}

TEST_F(NodeBuiltins, FrequencySweeps) {
  make(AwgDeviceTypeCeldraSg);
  // The word is a 48-bit fraction of 2 GHz: 100 MHz is a twentieth, 0x0CCCCCCCCCCC when cut. Its
  // low word 0xCCCCCCCC is loaded as 3276 and 838860, and its high word 0x0CCC is 3276 again.
  EXPECT_THAT(code("setOscFreq", {integer(0), constant(100e6)}),
              ElementsAre("addi R1, R0, 0", "st R1, 141", "addi R2, R0, 3276", "addiu R2, R2, 838860", "st R2, 142",
                          "addi R2, R0, 3276", "st R2, 143", "addi R1, R0, 0", "st R1, 140", "addi R3, R0, 10",
                          "st R3, 105"));
  // 1 GHz is still accepted and 1.5 GHz is refused, with the position pointing at the frequency
  // argument. Oscillator 8 is likewise out of range.
  EXPECT_EQ(failure("configFreqSweep", {integer(0), constant(1e9), constant(1e3)}), "");
  EXPECT_EQ(failure("configFreqSweep", {integer(0), constant(1.5e9), constant(1e3)}),
            "value@1: invalid value for argument 1 of function configFreqSweep");
  EXPECT_EQ(failure("configFreqSweep", {integer(8), constant(1e6), constant(1e3)}),
            "value@0: invalid value for argument 0 of function configFreqSweep");
  EXPECT_EQ(failure("configFreqSweep", {integer(0), variable(1), constant(1e3)}),
            "function 'configFreqSweep' expects (const, const, const) as arguments");
  EXPECT_EQ(failure("setSweepStep", {variable(1), integer(1)}), "function 'setSweepStep' expects (const, var) as arguments");
  EXPECT_EQ(failure("setOscFreq", {integer(0)}), "function 'setOscFreq' expects 2 arguments, 1 arguments given");
  EXPECT_EQ(failure("setOscFreq", {integer(0), constant(std::nan(""))}),
            "value@1: invalid value for argument 1 of function setOscFreq");
  // The oscillator index must be a const, but the step may be a variable, which is stored from its
  // own register with no load before it.
  EXPECT_THAT(code("setSweepStep", {integer(0), variable(9)}).front(), "st R9, 141");

  make(AwgDeviceTypeCeldraQa);
  EXPECT_EQ(failure("setOscFreq", {integer(5), constant(1e6)}), "");
  EXPECT_THAT(functions->getNodeAccessList(), IsEmpty());  // the map holds oscillator 0 only
  EXPECT_EQ(failure("setSweepStep", {integer(0), integer(3)}), "");
  ASSERT_EQ(functions->getNodeAccessList().size(), 1u);
  EXPECT_THAT(functions->getAccessModes(functions->getNodeAccessList()[0]), ElementsAre(AccessMode::custom));
  EXPECT_EQ(failure("configFreqSweep", {integer(0), constant(1e6), constant(1e3)}), "");
  // The sweep setup touches the same oscillator as setSweepStep did, so the list does not grow.
  EXPECT_EQ(functions->getNodeAccessList().size(), 1u);
}

}  // namespace
}  // namespace tolva::testing
