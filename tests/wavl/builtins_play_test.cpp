/*
 * Issues single play calls against a configured device and compares what comes back: the node made
 * for the call, the emitted assembly lines, or the text of a refusal. make fixes the device type
 * and config, so it comes first, and waveforms are registered after it; a second make within a
 * test is followed by registering again whatever waveforms the next calls use. playNode takes the
 * node out of a call's result, and played follows that node's waveform name back into front, where
 * merged waveforms also live. Warnings gather across calls, so some tests clear them just before
 * the call they examine.
 */
#include "builtins_fixture.h"

#include <cstdint>
#include <limits>

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PlayBuiltins : public BuiltinsFixture {
 protected:
  // The play node of a call that emits exactly one.
  std::shared_ptr<Node> playNode(std::string const& name, Args const& args) {
    auto const result = call(name, args);
    // This is EXPECT and not ASSERT because the fatal form works only in functions returning void.
    // The fallback node below lets the caller go on comparing fields instead of dereferencing
    // null.
    EXPECT_TRUE(result->node) << name;
    return result->node ? result->node : std::make_shared<Node>(Node::NodeType::play, 0, 1);
  }
  // Resolves only the entry of the node's own device. In a grouped config the other entries name
  // waveforms of other cores, and the node's own entry can be empty, so use this only where the
  // call gives the own core something to play.
  std::shared_ptr<WaveformFront> played(Node const& node) {
    return front->getWaveformByName(node.wavesPerDev.at(static_cast<std::size_t>(node.deviceIndex)));
  }
};

// Positions in the messages count from zero. For playWave(1, 2) the missing waveform is reported
// at value@2, one past the last argument.
TEST_F(PlayBuiltins, ArgumentFormsAndTheirRefusals) {
  make(AwgDeviceTypeBrenik);
  waveform("w", 64);
  waveform("w1", 64);
  waveform("w2", 64);
  waveform("w3", 64);
  waveform("two", 64, 2);
  waveform("three", 64, 3);
  struct Case {
    Args args;
    std::string message;
  };
  // One integer after the waveforms is a rate, but two are not: in (w, 1, 2) the 1 is taken as a
  // channel number after an unnumbered waveform, hence the mixing error at value@1. The call in
  // brackets is fixed example text and does not echo the arguments. The case with w1, w2 and w3
  // fails on its count of three, not on naming channel 1 twice; a repeated channel is refused only
  // within the list of one waveform.
  for (auto const& c : std::vector<Case>{
           {{}, "function 'playWave' expects at least 1 argument(s), 0 arguments given"},
           {{wave("w1"), integer(2), wave("w2")},
            "value@1: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"},
           {{integer(1), wave("w1"), wave("w2")},
            "value@2: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"},
           {{integer(1), integer(1), wave("w")}, "value@1: Channel 1 has been defined multiple times"},
           {{integer(1), integer(2)}, "value@2: no waveform found in function playWave"},
           {{integer(0), wave("w")}, "value@0: can't play channel 0, valid values for channel are from 1 to 2"},
           {{integer(3), wave("w")}, "value@0: can't play channel 3, valid values for channel are from 1 to 2"},
           {{wave("three")}, "value@0: can't play channel 3, valid values for channel are from 1 to 2"},
           {{integer(1), wave("two")}, "value@1: wave 'two' expected to have 1 channel(s) but has 2"},
           {{integer(1), wave("w1"), integer(2), wave("w2"), integer(1), wave("w3")},
            "value@0: playWave expects at most 2 channels, 3 given"},
           {{wave("nosuch")}, "value@0: waveform 'nosuch' does not exist"},
           {{wave("w"), integer(1), integer(2)},
            "value@1: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"},
           {{wave("w"), text("x")}, "value@1: waveform 'x' does not exist"},
           {{wave("w"), variable(3)}, "playWave sample rate can only be described with a const, not with a var"},
           // The play word keeps four bits of the exponent: 16 would play at rate 0, 99 at rate 3.
           {{wave("w"), integer(16)}, "value 16 is out of range for 4 bits"},
           {{wave("w"), integer(99)}, "value 99 is out of range for 4 bits"},
       }) {
    EXPECT_EQ(failure("playWave", c.args), c.message);
  }
  // Grouping two cores makes channel 3 valid, so the call gets past the range check that stopped
  // it above and reaches the one for duplicates.
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& k) { k.channelGrouping = 2; });
  waveform("w", 64);
  EXPECT_EQ(failure("playWave", {integer(3), integer(3), wave("w")}), "value@1: Channel 3 has been defined multiple times");
  make(AwgDeviceTypeAlvek);
  waveform("w", 64);
  // A string is looked up as a waveform name, so "w" works as a second waveform here, while "s"
  // below is refused because nothing is registered under it.
  EXPECT_EQ(failure("playWave", {wave("w"), text("w")}), "");
  // The 1 now follows two waveforms, so the mixing error moves to value@2.
  EXPECT_EQ(failure("playWave", {wave("w"), wave("w"), integer(1), integer(2)}),
            "value@2: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed");
  EXPECT_EQ(failure("playWave", {wave("w"), text("s")}), "value@1: waveform 's' does not exist");
}

TEST_F(PlayBuiltins, RoutingBitsAndTheMergedWaveform) {
  make(AwgDeviceTypeBrenik);
  waveform("w1", 100);
  waveform("w2", 200);
  struct Case {
    Args args;
    unsigned suppress;
  };
  // Cleared bits of 0x3FFF mark the routes in use. 0x3EFE clears bits 0 and 8 for w1 on channel 1
  // and w2 on channel 2; 0x3FFC clears 0 and 1 for one waveform on both channels; 0x3F7E clears 0
  // and 7 for two waveforms sharing channel 1.
  for (auto const& c : std::vector<Case>{
           {{wave("w1"), wave("w2")}, 0x3EFE},
           {{integer(1), integer(2), wave("w2")}, 0x3FFC},
           {{integer(1), wave("w1"), integer(1), wave("w2")}, 0x3F7E},
       }) {
    auto const node = playNode("playWave", c.args);
    EXPECT_EQ(node->type, Node::NodeType::play);
    EXPECT_EQ(node->config.suppress, c.suppress);
  }
  // The loop has already played this pair, so its warnings must go first. The check below then
  // proves that the zero extension is reported again for a repeated combination.
  warnings.clear();
  auto const node = playNode("playWave", {wave("w1"), wave("w2"), integer(3)});
  auto const merged = played(*node);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->signal.channels, 2);
  // The merged waveform takes the longer length, 200 samples, and the 100 samples of w1 are filled
  // up to it. The node's length must agree.
  EXPECT_EQ(merged->signal.length, 200u);
  EXPECT_EQ(node->length, 200);
  EXPECT_EQ(node->config.rate, 3);
  // One bit per channel: 3 is channels 1 and 2 together.
  EXPECT_EQ(node->config.channelMask, 3u);
  EXPECT_TRUE(merged->load);
  EXPECT_FALSE(warnings.empty());  // w1 is zero-extended
  // The same combination plays the same waveform again.
  EXPECT_EQ(played(*playNode("playWave", {wave("w1"), wave("w2")}))->name, merged->name);

  // Mask 2 has just bit 1 set, for channel 2, and w2 is played under its own name instead of that
  // of a merged waveform.
  auto const second = playNode("playWave", {integer(1), text(""), integer(2), wave("w2")});
  EXPECT_EQ(second->config.channelMask, 2u);
  EXPECT_EQ(played(*second)->name, "w2");
}

TEST_F(PlayBuiltins, PlaysOfTheOtherCoresOfAGroup) {
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.channelGrouping = 2; });
  waveform("w", 64);
  // With two channels per core, channel 3 falls to the second core. Its waveform name therefore
  // goes into entry 1, while entry 0 stays empty and this core gets a dummy play with no channels,
  // which keeps its place in the sequence.
  auto const node = playNode("playWave", {integer(3), wave("w")});
  EXPECT_EQ(node->type, Node::NodeType::play);
  EXPECT_TRUE(node->config.dummy);
  EXPECT_EQ(node->config.channelMask, 0u);
  EXPECT_EQ(node->wavesPerDev.at(0), std::nullopt);
  EXPECT_EQ(node->wavesPerDev.at(1), "w");
  // Prefetching a waveform that only another core plays emits nothing here; one for the own core
  // gives a plain load.
  EXPECT_THAT(code("prefetch", {integer(3), wave("w")}), IsEmpty());
  auto const load = playNode("prefetch", {wave("w")});
  EXPECT_EQ(load->type, Node::NodeType::plainload);
  EXPECT_EQ(load->length, 64);

  waveform("two", 64, 2);
  // Unnumbered waveforms are still limited to the two channels of one core, even though the group
  // accepts channel 3 when it is named. One channel of w plus two of the other waveform make
  // three.
  EXPECT_EQ(failure("playWave", {wave("w"), wave("two")}), "value@0: playWave expects at most 2 channels, 3 given");

  // Without the placeholder capability a play without own waveform is a dummy
  // play followed by its wait.
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) {
    c.channelGrouping = 2;
    c.fixedCacheOffset = false;
  });
  waveform("w", 32);
  // The stored count of 1 is what getWaitTime gives for 32 samples at rate 0 on this device, as
  // DummyPlayWaits checks.
  EXPECT_THAT(code("playWave", {integer(3), wave("w")}), ElementsAre("<dummyplay>", "addi R1, R0, 1", "st R1, 30"));
  EXPECT_EQ(failure("prefetch", {wave("w")}), "explicit prefetch is not supported on this HW type");
}

TEST_F(PlayBuiltins, DummyPlayWaits) {
  make(AwgDeviceTypeDorvel);
  // Same length, different rates: the wait grows with the rate exponent, and -1 gives the shortest
  // nonzero result of the three.
  EXPECT_EQ(functions->getWaitTime(100, 2), 103);
  EXPECT_EQ(functions->getWaitTime(100, -1), 25);
  EXPECT_EQ(functions->getWaitTime(100, 40), 0);  // the count wraps as the word does
  make(AwgDeviceTypeBrenik);
  EXPECT_EQ(functions->getWaitTime(32, 0), 1);
  EXPECT_EQ(functions->getWaitTime(16, 0), 0);
}

TEST_F(PlayBuiltins, TriggeredPlays) {
  make(AwgDeviceTypeBrenik);
  waveform("w", 128);
  waveform("short", 64);
  // The first argument selects the trigger and lands in config.trigger; the remainder is read like
  // the arguments of playWave. w has exactly the minimum of 128 samples, so it also covers the
  // accepting side of that limit.
  auto const node = playNode("playWaveDigTrigger", {integer(2), wave("w")});
  EXPECT_EQ(node->config.trigger, 2u);
  EXPECT_EQ(failure("playWaveDigTrigger", {}),
            "function 'playWaveDigTrigger' expects at least 1 argument(s), 0 arguments given");
  EXPECT_EQ(failure("playWaveDigTrigger", {integer(3), wave("w")}), "'playWaveDigTrigger' index must be 1 or 2");
  EXPECT_EQ(failure("playWaveDigTrigger", {variable(2), wave("w")}),
            "function 'playWaveDigTrigger' expects (const) as argument");
  EXPECT_EQ(failure("playWaveDigTrigger", {integer(1), wave("short")}),
            "minimal waveform length for playWaveDigTrigger() command is 128 samples");
  // Positions count in the call's own list, the trigger included.
  EXPECT_EQ(failure("playWaveDigTrigger", {integer(1), wave("w"), integer(2), wave("w")}),
            "value@2: mixing of numbered and unnumbered channels [ playWaveDigTrigger(1,w1,w2) ] is not allowed");
  EXPECT_EQ(failure("playWaveDigTrigger", {integer(1), wave("nosuch")}), "value@1: waveform 'nosuch' does not exist");
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.channelGrouping = 2; });
  // The call has no arguments either, so this message shows that the multi-core refusal comes
  // before the argument count check seen above.
  EXPECT_EQ(failure("playWaveDigTrigger", {}), "function 'playWaveDigTrigger' is not supported in multi-core mode");
}

// A call with a parameter that has no value yet must be accepted quietly: no lines, whether the
// open parameter is the waveform, the offset or the length.
TEST_F(PlayBuiltins, UnboundParametersEmitNothing) {
  make(AwgDeviceTypeAlvek);
  waveform("w", 64);
  for (char const* name : {"playWave", "playAuxWave", "playWaveNow"}) {
    auto const result = call(name, {unbound(wave("w"))});
    EXPECT_THAT(lines(*result), IsEmpty()) << name;
  }
  EXPECT_THAT(code("playWaveIndexed", {wave("w"), unbound(integer(0)), integer(32)}), IsEmpty());
  EXPECT_THAT(code("playZero", {unbound(integer(32))}), IsEmpty());
}

TEST_F(PlayBuiltins, IndexedPlays) {
  make(AwgDeviceTypeAlvek);
  waveform("w", 64);
  struct Case {
    Args args;
    std::string message;
  };
  // w has 64 samples, and offset plus length must not exceed that. Offset 60 with length 10 ends
  // at 70, so the length is blamed at value@2; offset 70 already lies beyond the end, so the
  // offset is blamed at value@1. The second case has three arguments and passes the count check,
  // yet only one of them is left after the waveforms.
  for (auto const& c : std::vector<Case>{
           {{wave("w"), integer(0)}, "function 'playWaveIndexed' expects at least 3 argument(s), 2 arguments given"},
           {{wave("w"), wave("w"), integer(0)}, "playWaveIndexed expects an offset and a length, just one parameter given"},
           {{wave("w"), integer(0), integer(100)}, "value@2: playWaveIndexed length is too long for the given offset"},
           {{wave("w"), integer(70), integer(10)}, "value@1: playWaveIndexed offset is higher than the waveform length itself"},
           {{wave("w"), integer(60), integer(10)}, "value@2: playWaveIndexed length is too long for the given offset"},
           {{wave("w"), integer(0), variable(4)}, "playWaveIndexed expects the number of samples to play as a const argument"},
       }) {
    EXPECT_EQ(failure("playWaveIndexed", c.args), c.message);
  }
  // 32 + 32 is exactly 64, the largest length allowed for this offset. A constant offset must
  // first be loaded into a register, which costs the addi and the setvar before the play.
  EXPECT_THAT(code("playWaveIndexed", {wave("w"), integer(32), integer(32)}),
              ElementsAre("addi R1, R0, 32", "<setvar>", "<play>"));
  // An offset already held in a register is used directly: R7 goes into the node and no loading
  // lines appear.
  auto const result = call("playWaveIndexedNow", {wave("w"), variable(7), integer(32)});
  ASSERT_TRUE(result->node);
  EXPECT_EQ(static_cast<int>(result->node->indexOffsetReg), 7);
  EXPECT_EQ(result->node->length, 32);
  EXPECT_TRUE(result->node->config.now);
  EXPECT_THAT(lines(*result), ElementsAre("<play>"));
  warnings.clear();
  EXPECT_THAT(code("playWaveIndexed", {wave("w"), integer(0), integer(0)}), IsEmpty());
  EXPECT_THAT(warnings, ElementsAre("playWaveIndexed length is 0, no wave will be played"));
}

TEST_F(PlayBuiltins, AuxiliaryPlaysInterleaveFourSlots) {
  make(AwgDeviceTypeAlvek);
  waveform("w", 64);
  // The single 64-sample waveform becomes one channel of 4 * 64 = 256 samples. 0x3FC3 clears bits
  // 2 to 5 of 0x3FFF, one for each of the four slots.
  auto const node = playNode("playAuxWave", {wave("w")});
  auto const merged = played(*node);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->signal.channels, 1);
  EXPECT_EQ(merged->signal.length, 256u);
  EXPECT_EQ(node->config.suppress, 0x3FC3u);
  EXPECT_TRUE(node->config.is4Channel);
  EXPECT_EQ(node->config.rate, 5);
  EXPECT_EQ(node->length, 0);
  // The given rate is lowered by two before it is stored: 7 becomes 5, which is also the default,
  // and 17 becomes 15, the largest four-bit value. 6 would become 4 and is refused as too fast. 18
  // would become 16, and the message names the 18 the user wrote.
  EXPECT_EQ(playNode("playAuxWave", {wave("w"), integer(7)})->config.rate, 5);
  EXPECT_EQ(failure("playAuxWave", {wave("w"), integer(6)}), "playAuxWave sample rate can not be greater than 14.0 MHz");
  EXPECT_EQ(playNode("playAuxWave", {wave("w"), integer(17)})->config.rate, 15);
  EXPECT_EQ(failure("playAuxWave", {wave("w"), integer(18)}), "value 18 is out of range for 4 bits");
  // Two below the smallest exponent: not a step past the int.
  EXPECT_EQ(failure("playAuxWave", {wave("w"), integer(std::numeric_limits<std::int32_t>::min())}),
            "playAuxWave sample rate can not be greater than 14.0 MHz");

  for (int i = 1; i <= 4; ++i) waveform("a" + std::to_string(i), 32);
  // Counted after the four sources are registered, so a rise of one can only come from the play
  // itself.
  auto const before = std::distance(front->begin(), front->end());
  playNode("playAuxWave", {integer(1), wave("a1"), integer(2), wave("a2"), integer(3), wave("a3"), integer(4), wave("a4")});
  EXPECT_EQ(std::distance(front->begin(), front->end()), before + 1);  // the merged waveform, no zeros

  // A waveform of two channels cannot take one auxiliary output.
  waveform("two", 64, 2);
  EXPECT_EQ(failure("playAuxWave", {wave("two")}), "value@0: wave 'two' expected to have 1 channel(s) but has 2");
  EXPECT_EQ(failure("playAuxWaveIndexed", {wave("w"), wave("two"), integer(0), integer(32), integer(7)}),
            "value@1: wave 'two' expected to have 1 channel(s) but has 2");
  // The call yields two linked nodes, and the result holds the first, the setvar for the offset.
  // The play has to be reached through next. A length of 128 exceeds w's own 64 samples but fits
  // the 256 of its interleaved form.
  auto const setvar = playNode("playAuxWaveIndexed", {wave("w"), integer(0), integer(128), integer(7)});
  EXPECT_EQ(setvar->type, Node::NodeType::setvar);
  ASSERT_TRUE(setvar->next);
  auto const indexed = setvar->next;
  EXPECT_TRUE(indexed->config.is4Channel);
  EXPECT_EQ(indexed->length, 128);
}

TEST_F(PlayBuiltins, ZeroAndHoldPlays) {
  make(AwgDeviceTypeBrenik);
  // Lengths round up to multiples of 16 with a minimum of 32: 40 becomes 48 and 10 becomes 32.
  // Each of the two calls leaves one warning, and 10 is reported only as too short, not also as
  // unaligned.
  auto node = playNode("playZero", {integer(40)});
  EXPECT_EQ(node->length, 48);
  EXPECT_TRUE(node->config.dummy);
  EXPECT_FALSE(node->config.hold);
  EXPECT_EQ(node->config.suppress, 0x3FFFu);
  EXPECT_EQ(playNode("playZero", {integer(10)})->length, 32);
  EXPECT_THAT(warnings, ElementsAre("play length 40 is not aligned to 16 samples and will be extended to 48 samples",
                                    "play length 10 is below minimum of 32 samples, will be extended"));
  // Rounding 2147483647 up would give 2^31, which does not fit an int. The length goes down to
  // 2^31 - 16 instead, the largest multiple of 16 that fits.
  EXPECT_EQ(playNode("playZero", {integer(2147483647)})->length, 2147483632);
  node = playNode("playZero", {integer(64), integer(3)});
  EXPECT_EQ(node->config.rate, 3);
  EXPECT_EQ(playNode("playZero", {integer(64), integer(15)})->config.rate, 15);
  EXPECT_EQ(failure("playZero", {integer(64), integer(16)}), "value 16 is out of range for 4 bits");
  // A length known only at run time travels as a register number in lengthReg, and length stays 0.
  node = playNode("playZero", {variable(5)});
  EXPECT_EQ(node->length, 0);
  EXPECT_EQ(static_cast<int>(node->lengthReg), 5);
  EXPECT_EQ(failure("playZero", {}), "function 'playZero' expects at least 1 argument(s), 0 arguments given");
  EXPECT_EQ(failure("playZero", {integer(32), integer(0), integer(1)}),
            "function 'playZero' expects 2 or fewer argument(s), 3 arguments given");
  EXPECT_EQ(failure("playZero", {integer(32), text("r")}),
            "playZero sample rate can only be described with a const, not with a string");

  make(AwgDeviceTypeAlvek);
  EXPECT_EQ(failure("playZero", {integer(131072)}), "function 'playZero' expects argument 1 to be less than 131072");
  // The limit itself is refused, and 131064 is accepted unchanged although it is no multiple of
  // 16, so the rounding seen on the previous device does not carry over to this one.
  EXPECT_EQ(playNode("playZero", {integer(131064)})->length, 131064);
  EXPECT_EQ(failure("playZero", {variable(2)}), "playZero can't be called with var arguments");
  EXPECT_EQ(failure("playHold", {integer(100)}), "function 'playHold' not supported on VTRLI devices");
  make(AwgDeviceTypeCeldraSg);
  node = playNode("playHold", {integer(100)});
  EXPECT_EQ(node->length, 112);
  EXPECT_TRUE(node->config.hold);
}

}  // namespace
}  // namespace tolva::testing
