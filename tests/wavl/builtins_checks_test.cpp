/*
 * Checks what the built-in functions refuse, warn about or round before they generate code. Most
 * tests build a library for one device type with make(), then either go through the named dispatch
 * or call a checking helper on the library directly. Warnings pile up in the fixture until make()
 * or an explicit clear empties them, so the order of calls inside a test matters to the expected
 * lists. Several cases repeat one call on other devices, since the rules depend on the device type
 * and its configuration.
 */
#include "builtins_fixture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BuiltinChecks : public BuiltinsFixture {};

TEST_F(BuiltinChecks, DispatchWarnsRefusesAndNamesTheHandler) {
  make(AwgDeviceTypeBrenik);
  // The result takes R1 and the constant mask 4 takes R2; the value read from 34 is then masked in
  // place, so R1 is what the caller gets.
  EXPECT_THAT(code("getTrigger", {integer(4)}), ElementsAre("addi R2, R0, 4", "ld R1, 34", "andr R1, R2"));
  EXPECT_THAT(warnings,
              ElementsAre("function 'getTrigger' is deprecated, please use 'getDigTrigger' or 'getAnaTrigger'"));
  // An alias is checked and reported under its handler's name.
  EXPECT_EQ(failure("waitOscPhaseOfDemod", {integer(1)}), "function 'waitDemodOscPhase' not supported on TQAWG devices");
  // The warning is present although the call was refused, so deprecation is reported before device
  // support is checked. The warning carries the alias, the refusal the handler's name.
  EXPECT_EQ(warnings.back(), "function 'waitOscPhaseOfDemod' is deprecated, please use 'waitDemodOscPhase'");
  EXPECT_EQ(failure("playWaveNow", {}), "function 'playWaveNow' not supported on TQAWG devices");

  for (auto type : {AwgDeviceTypeAlvek, AwgDeviceTypeBrenik, AwgDeviceTypeDorvel, AwgDeviceTypeCeldraQa,
                    AwgDeviceTypeCeldraSg, AwgDeviceTypeCeldraQcSg}) {
    make(type);
    EXPECT_EQ(failure("prefetchIndexed", {}),
              "function 'prefetchIndexed' not supported on " + AWGCompilerConfig::getAwgDeviceTypeString(type) +
                  " devices");
  }
  // The same device gives a different refusal once fifoPlay is set: the architecture message
  // replaces the "not supported" one seen above.
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.fifoPlay = true; });
  EXPECT_EQ(failure("playWaveNow", {}), "function 'playWaveNow' is deprecated as not compatible with AWG FIFO architecture");
  EXPECT_EQ(failure("playWaveIndexed", {}),
            "function 'playWaveIndexed' is deprecated as not compatible with AWG FIFO architecture");
}

TEST_F(BuiltinChecks, EveryBuiltinNameIsTaken) {
  make(AwgDeviceTypeAlvek);
  for (char const* name : {"setDIO", "playWave", "setSeqIndex", "waitOscPhaseOfDemod", "setUser", "generate",
                           "executeTableEntry", "setOscFreq", "playHold", "resetRTLoggerTimestamp"}) {
    EXPECT_TRUE(functions->functionExists(name)) << name;
  }
}

TEST_F(BuiltinChecks, LengthRulesWarnAndExtend) {
  make(AwgDeviceTypeBrenik);
  // Lengths round up to the next multiple of 16: 33 becomes 48, while 32 is already aligned and
  // adds no warning to the list checked below.
  EXPECT_EQ(functions->checkPlayAlignment(33), 48);
  EXPECT_EQ(functions->checkPlayAlignment(32), 32);
  EXPECT_EQ(functions->checkPlayMinLength(10), 32);
  EXPECT_THAT(warnings, ElementsAre("play length 33 is not aligned to 16 samples and will be extended to 48 samples",
                                    "play length 10 is below minimum of 32 samples, will be extended"));

  warnings.clear();
  auto shortWave = waveform("w20", 20);
  auto unaligned = waveform("w40", 40);
  // Rounding 40 up to 16 samples would give 48; the 64 in the expected warning matches this field
  // instead.
  unaligned->minLengthSamples = 64;
  functions->checkOffspecWaveLength(unaligned, 32);
  // A length of 20 is both unaligned and below 32, yet it yields a single warning, the one about
  // the minimum.
  functions->checkOffspecWaveLength(shortWave, 32);
  // A null waveform is accepted and adds no warning.
  functions->checkOffspecWaveLength(nullptr, 32);
  EXPECT_THAT(warnings,
              ElementsAre("waveform 'w40' size 40 is not aligned to 16 samples and will be zero-extended to 64 samples",
                          "waveform 'w20' size 20 is below the minimal waveform length and will be zero-extended to "
                          "32 samples"));

  EXPECT_NO_THROW(functions->checkWaveformMinLengthTrig(waveform("w128", 128)));
  // The exception is caught by hand because its text is checked too; FAIL() covers the case where
  // nothing is thrown. 128 passes and 127 does not, which pins the limit as inclusive.
  try {
    functions->checkWaveformMinLengthTrig(waveform("w127", 127));
    FAIL();
  } catch (CustomFunctionsException const& e) {
    EXPECT_STREQ(e.what(), "minimal waveform length for playWaveDigTrigger() command is 128 samples");
  }
  // This device has no such minimum, so a single sample passes.
  make(AwgDeviceTypeDorvel);
  EXPECT_NO_THROW(functions->checkWaveformMinLengthTrig(waveform("one", 1)));
}

TEST_F(BuiltinChecks, OptionsAreRecordedOnceAndExactly) {
  // MF is installed but not asked for, so it must not appear among the required options. JV is
  // asked for twice and listed once, and the lookup is case sensitive.
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.deviceOptions = {"MF", "JV"}; });
  EXPECT_TRUE(functions->optionAvailable("JV"));
  EXPECT_TRUE(functions->optionAvailable("JV"));
  EXPECT_FALSE(functions->optionAvailable("jv"));
  EXPECT_THAT(functions->getRequiredOptions(), ElementsAre("JV"));
}

TEST_F(BuiltinChecks, OscillatorMasksFollowTheCoresShare) {
  // Each row sets up one core and lists masks inside and outside its share of oscillator bits.
  // Without the option the share is as wide as the grouping: grouping 2 and index 1 give two bits
  // shifted by two, 0xC. With JV it is four times as wide: grouping 2 and index 1 give eight bits
  // shifted by eight, 0xFF00. Grouping 4 covers the full 16 bits, even at index 3.
  struct Case {
    std::vector<std::string> options;
    int grouping, index;
    std::vector<std::uint32_t> accepted, refused;
    int all;
  };
  for (auto const& c : std::vector<Case>{
           {{}, 1, 2, {4, 0}, {1, 16}, 4},
           {{"JV"}, 2, 1, {0xFF00}, {0x0101, 0x10000}, 0xFF00},
           {{}, 2, 1, {0xC}, {0x3}, 0xC},
           {{"JV"}, 4, 3, {0xFFFF}, {0x10000}, 0xFFFF},
           {{}, 1, 0, {1}, {2}, 1},
       }) {
    make(AwgDeviceTypeBrenik, [&](AWGCompilerConfig& k) {
      // Both the options and the core position must be set here, before the library is built from
      // the configuration.
      k.deviceOptions = c.options;
      k.channelGrouping = c.grouping;
      k.awgIndex = c.index;
    });
    for (auto mask : c.accepted) EXPECT_TRUE(functions->oscMaskCheckBrenik(mask)) << mask;
    for (auto mask : c.refused) EXPECT_FALSE(functions->oscMaskCheckBrenik(mask)) << mask;
    EXPECT_EQ(functions->oscMaskSetAllBrenik(), c.all);
  }
  make(AwgDeviceTypeCeldraQa);
  // Six low bits are valid here: 63 is 0b111111, and 64 is the first bit beyond them.
  EXPECT_TRUE(functions->oscMaskCheckCeldra(63));
  EXPECT_FALSE(functions->oscMaskCheckCeldra(64));
  EXPECT_EQ(functions->oscMaskSetAllCeldra(), 63u);
}

TEST_F(BuiltinChecks, WaitCyclesAndOptionalStrings) {
  make(AwgDeviceTypeBrenik);
  // The helper is called directly with an empty result to append to. A constant needs a load into
  // a fresh register before the store, while a variable is stored from the register it already
  // has.
  auto result = functions->setWaitCyclesReg({integer(1), integer(10)}, std::make_shared<EvalResults>(), scope);
  EXPECT_THAT(lines(*result), ElementsAre("addi R1, R0, 10", "st R1, 111"));
  result = functions->setWaitCyclesReg({integer(1), variable(7)}, std::make_shared<EvalResults>(), scope);
  EXPECT_THAT(lines(*result), ElementsAre("st R7, 111"));
  // Without a second argument there is no cycle count to write and the result stays empty; on the
  // device built next, even a given count produces no code.
  EXPECT_THAT(lines(*functions->setWaitCyclesReg({integer(1)}, std::make_shared<EvalResults>(), scope)), IsEmpty());
  make(AwgDeviceTypeDorvel);
  EXPECT_THAT(lines(*functions->setWaitCyclesReg({integer(1), integer(10)}, std::make_shared<EvalResults>(), scope)),
              IsEmpty());

  std::vector<EvalResultValue> args{integer(3), text("w")};
  // The string is taken off the end of the caller's own vector, which shrinks from two entries to
  // one. A string in any other position is left alone and the vector keeps its size.
  EXPECT_EQ(parseOptionalString(args), "w");
  EXPECT_EQ(args.size(), 1u);
  args = {text("w"), integer(3)};
  EXPECT_EQ(parseOptionalString(args), std::nullopt);
  EXPECT_EQ(args.size(), 2u);
}

}  // namespace
}  // namespace tolva::testing
