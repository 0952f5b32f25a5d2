/*
 * Checks sequence ids, explicit waveform indices, readout starts and the random number generator
 * by comparing the lines or refusal of one call at a time. Several built-ins move between devices,
 * with other addresses or other argument rules, so make is called again before the expectations
 * for the next device. The register numbers in the expected lines run on from call to call until
 * that happens, which makes the order of the calls part of each test.
 */
#include "builtins_fixture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SequenceBuiltins : public BuiltinsFixture {};

TEST_F(SequenceBuiltins, SequenceIds) {
  make(AwgDeviceTypeAlvek);
  // Both names write the same address, 33. The constant needs a register of its own, while the
  // variable is stored straight from R4.
  EXPECT_THAT(code("setSeqIndex", {integer(5)}), ElementsAre("addi R1, R0, 5", "st R1, 33"));
  EXPECT_THAT(code("setID", {variable(4)}), ElementsAre("st R4, 33"));
  EXPECT_EQ(failure("setID", {text("x")}), "function 'setID' expects a single const, cvar or var argument");
  make(AwgDeviceTypeCeldraQa);
  // The refusal names setID even though setSeqIndex was called.
  EXPECT_EQ(failure("setSeqIndex", {integer(5)}), "function 'setID' not supported on RHVQA devices");
}

TEST_F(SequenceBuiltins, ExplicitWaveIndices) {
  make(AwgDeviceTypeCeldraSg);
  waveform("w1", 64);
  waveform("w2", 64);
  // The two waveforms are merged into one of two channels, registered under the given name and
  // bound to index 3. The call leaves a load and no play, and the waveform is already marked for
  // loading.
  auto const result = call("assignWaveIndex", {wave("w1"), wave("w2"), integer(3), text("pair")});
  EXPECT_THAT(lines(*result), ElementsAre("<load>"));
  ASSERT_TRUE(result->node);
  EXPECT_EQ(result->node->wavesPerDev.at(0), "pair");
  auto const merged = front->getWaveformByName(std::string("pair"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->signal.channels, 2);
  EXPECT_EQ(merged->waveIndex, 3);
  EXPECT_TRUE(merged->load);
  EXPECT_EQ(merged->minLengthSamples, 16);
  EXPECT_NE(merged->playConfig, 0);
  struct Case {
    Args args;
    std::string message;
  };
  // These cases build on the call above: the first fails only because "pair" is now taken, so they
  // must run without another make in between. A lone waveform is refused for its missing index,
  // and only an empty list gets the message about the count.
  for (auto const& c : std::vector<Case>{
           {{wave("w1"), integer(4), text("pair")},
            "waveform name pair is already in use, please make sure to use unique waveform names."},
           {{wave("w1"), integer(4), text("9lives")},
            "invalid waveform name encountered. Please make sure that the waveform name supplied contains only "
            "alphanumeric characters or underscores and does not start with a digit."},
           {{wave("w1"), integer(3), integer(4)}, "assignWaveIndex: unexpected arguments"},
           {{wave("w1"), variable(2)}, "assignWaveIndex: only const waveform index allowed"},
           {{wave("w1")}, "assignWaveIndex: only const waveform index allowed"},
           {{}, "function 'assignWaveIndex' expects at least 2 argument(s), 0 arguments given"},
       }) {
    EXPECT_EQ(failure("assignWaveIndex", c.args), c.message);
  }
  // With the waveform still unbound, nothing is emitted and no refusal is raised.
  EXPECT_THAT(code("assignWaveIndex", {unbound(wave("w1")), integer(5)}), IsEmpty());
}

TEST_F(SequenceBuiltins, QuantumAnalyzerReadouts) {
  make(AwgDeviceTypeDorvel);
  // Address 34 is written twice, first with the start word and then with the plain argument, which
  // defaults to 0, so the start is a pulse.
  EXPECT_THAT(code("startQAResult", {}), ElementsAre("addi R1, R0, 16", "addiu R1, R1, 16368", "st R1, 34",
                                                     "addi R1, R0, 0", "st R1, 34"));
  // The pulse again with an argument: 36 is 32 + 4, and the second write leaves only the 4.
  EXPECT_THAT(code("startQAMonitor", {integer(4)}),
              ElementsAre("addi R2, R0, 36", "st R2, 34", "addi R2, R0, 4", "st R2, 34"));
  EXPECT_THAT(code("waitQAResultTrigger", {}), ElementsAre("addi R3, R0, 32", "wtrig R3, R3"));
  EXPECT_THAT(code("getQAResult", {}), ElementsAre("ld R4, 97"));
  // Without arguments this stores 0 to address 33 and then emits the same lines as startQAResult,
  // all through one register.
  EXPECT_THAT(code("startQA", {}), ElementsAre("addi R5, R0, 0", "st R5, 33", "addi R5, R0, 16",
                                               "addiu R5, R5, 16368", "st R5, 34", "addi R5, R0, 0", "st R5, 34"));
  EXPECT_EQ(failure("startQAResult", {integer(1), integer(2), integer(3)}),
            "function 'startQAResult' expects 2 or fewer argument(s), 3 arguments given");
  // The third argument may go up to 31: 32 is refused here, and in the next call 31 passes, so
  // that the fourth argument is the one blamed.
  EXPECT_EQ(failure("startQA", {integer(1), integer(1), integer(32)}), "invalid value for argument 3 of function startQA");
  EXPECT_EQ(failure("startQA", {integer(1), integer(1), integer(31), integer(256)}),
            "invalid value for argument 4 of function startQA");
  EXPECT_THAT(code("resetRTLoggerTimestamp", {}), ElementsAre("st R0, 98"));
  make(AwgDeviceTypeCeldraQa);
  // On this device the call needs at least one argument and writes two words, to addresses 120 and
  // 121, without the second write that ends the pulse above.
  EXPECT_THAT(code("startQA", {predeclared("QA_GEN_ALL")}),
              ElementsAre("addi R1, R0, 65535", "st R1, 120", "addi R2, R0, 4095", "addiu R2, R2, 262159", "st R2, 121"));
  EXPECT_EQ(failure("startQA", {}), "function 'startQA' expects 1 to 5 arguments, 0 argument(s) given");
}

TEST_F(SequenceBuiltins, PseudoRandomGenerator) {
  make(AwgDeviceTypeBrenik);
  // A seed of 0.5 is accepted and reaches the register as 0, while the integer 0 is refused in the
  // cases below.
  EXPECT_THAT(code("setPRNGSeed", {constant(0.5)}), ElementsAre("addi R1, R0, 0", "st R1, 116"));
  EXPECT_THAT(code("setPRNGSeed", {variable(3)}), ElementsAre("st R3, 116"));
  EXPECT_THAT(code("getPRNGValue", {}), ElementsAre("ld R2, 119"));
  // The second word is the number of values, upper - lower + 1, and not the upper bound. Equal
  // bounds of 5 are accepted and give 1.
  EXPECT_THAT(code("setPRNGRange", {integer(5), integer(5)}),
              ElementsAre("addi R3, R0, 5", "st R3, 117", "addi R3, R0, 1", "st R3, 118"));
  // The address depends on the device: 109 here, 98 in the readout test above.
  EXPECT_THAT(code("resetRTLoggerTimestamp", {}), ElementsAre("st R0, 109"));
  std::string const range =
      "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper";
  std::string const single = "function 'setPRNGSeed' expects a single const, cvar or var argument";
  struct Case {
    std::string name;
    Args args;
    std::string message;
  };
  // Refusals about a seed's value carry a position, while those about the kind or number of
  // arguments share one text without it. The range messages differ likewise: an upper bound of
  // 65535 is reported with value@0, and reversed bounds without.
  for (auto const& c : std::vector<Case>{
           {"setPRNGSeed", {integer(65536)}, "value@0: PRNG seed exceeded maximum of 65535 (0xFFFF)"},
           {"setPRNGSeed", {integer(-1)}, "value@0: PRNG seed expected to be positve"},
           {"setPRNGSeed", {integer(0)}, "value@0: PRNG seed equal to zero is not valid"},
           {"setPRNGSeed", {text("seed")}, single},
           {"setPRNGSeed", {wave("w")}, single},
           {"setPRNGSeed", {}, single},
           {"setPRNGSeed", {integer(1), integer(2)}, single},
           {"setPRNGRange", {integer(6), integer(5)}, range},
           {"setPRNGRange", {integer(0), integer(65535)}, "value@0: " + range},
           {"setPRNGRange", {integer(0), variable(1)}, range},
           {"getPRNGValue", {integer(1)}, "function 'getPRNGValue' expects no arguments"},
       }) {
    EXPECT_EQ(failure(c.name, c.args), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tolva::testing
