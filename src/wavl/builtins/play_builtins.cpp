// The play built-ins: plays, prefetches, indexed and auxiliary plays, zero
// and hold plays. A play emits no waveform instructions but one placeholder
// node that the prefetch planner turns into loads and plays.

#include <algorithm>
#include <functional>

#include "base/errors/assertion.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

using namespace builtins;
using Address = AsmCommands::Address;

namespace {

// The name goes into the error messages and, through play, on to mergeWaveforms. Auxiliary plays
// share the plain name here; indexedName tells them apart. The switch has no default, so a
// compiler can warn when a new subfunction is left out.
char const* playName(CustomFunctions::SubFunc sub) {
  switch (sub) {
    case CustomFunctions::prefetchWaves:
      return "prefetch";
    case CustomFunctions::playWavesNow:
      return "playWaveNow";
    case CustomFunctions::playOnTrigger:
      return "playWaveDigTrigger";
    case CustomFunctions::playWaves:
    case CustomFunctions::playAuxWaves:
      return "playWave";
  }
  TOLVA_UNREACHABLE("a play function is one of the subfunctions");
}

// Prefetches and triggered plays fall back to the plain indexed name; the callers in this file
// pass only the plain, "now" and auxiliary subfunctions.
char const* indexedName(CustomFunctions::SubFunc sub) {
  switch (sub) {
    case CustomFunctions::playAuxWaves:
      return "playAuxWaveIndexed";
    case CustomFunctions::playWavesNow:
      return "playWaveIndexedNow";
    case CustomFunctions::prefetchWaves:
    case CustomFunctions::playWaves:
    case CustomFunctions::playOnTrigger:
      return "playWaveIndexed";
  }
  TOLVA_UNREACHABLE("a play function is one of the subfunctions");
}

// Routing bits: two blocks of seven, bit 7k + (m - 1) for waveform channel
// k + 1 on output m; a set bit suppresses. Assignments past the second have
// no bits of their own.
unsigned routingBits(std::vector<PlayArgs::WaveAssignment> const& assignments, bool evenWithoutName) {
  // Starts with everything suppressed and clears one bit for each routed output. For `1, w1, 2,
  // w2` the assignments are k = 0 on channel 1 and k = 1 on channel 2, which clear bits 0 and 8:
  // 0x3FFF becomes 0x3EFE.
  unsigned bits = 0x3FFF;
  for (std::size_t k = 0; k < assignments.size(); ++k) {
    // An unnamed waveform leaves its outputs suppressed, but k still counts it, so the waveform
    // behind it keeps its own block of bits.
    if (!evenWithoutName && valueText(assignments[k].wave).empty()) continue;
    for (std::uint32_t const m : assignments[k].channels) {
      std::uint64_t const bit = 7 * k + (m - 1);
      // Shifting a 32-bit value by 32 or more is undefined, and k = 5 already gives bit 35. Bits
      // 14 to 31 are zero from the start, so clearing them has no effect.
      if (bit < 32) bits &= ~(1u << bit);
    }
  }
  return bits & 0x3FFF;
}

// Drops the fillers, so a waveform of several channels is listed once however many outputs it
// takes. Order is kept, which firstChannelEmpty and the merge both depend on.
std::vector<EvalResultValue> waveArguments(std::vector<PlayArgs::WaveAssignment> const& assignments) {
  std::vector<EvalResultValue> waves;
  for (auto const& assignment : assignments) {
    if (!PlayArgs::isFiller(assignment.wave)) waves.push_back(assignment.wave);
  }
  return waves;
}

// True when an unnamed waveform leads at least one other. mergeWaveforms skips unnamed entries, so
// the merged waveform no longer shows that its first channel was left out; this flag carries that
// fact to the play node. The size test also keeps front() off an empty list.
bool firstChannelEmpty(std::vector<EvalResultValue> const& waves) {
  return waves.size() >= 2 && valueText(waves.front()).empty();
}

// Names the waveforms of every core on a load or dummy-play node.
void nameWaves(Node& node, std::vector<std::shared_ptr<WaveformFront>> const& waves, std::int32_t own) {
  // Cores without a waveform keep nullopt, so the position in the list remains the core's index.
  node.wavesPerDev.assign(waves.size(), std::nullopt);
  for (std::size_t c = 0; c < waves.size(); ++c) {
    if (waves[c]) node.wavesPerDev[c] = waves[c]->name;
  }
  node.deviceIndex = own;
}

}  // namespace

// Turns a play's length into the cycle count that waitPlay takes. A rate of -1, meaning none was
// given, counts as 0. The rounding term is added before the shift and so scales with the rate: on
// devices other than Brenik, 32 samples give 35 / 4 = 8 at rate 0 and 70 / 4 = 17 at rate 1.
std::int32_t CustomFunctions::getWaitTime(std::int32_t samples, std::int32_t rate) const {
  std::int32_t const r = std::max(rate, 0);
  // The sums wrap as the sequencer's words do; a shift past the word's width
  // leaves nothing.
  if (config.deviceType == AwgDeviceTypeBrenik) {
    std::uint64_t const t = r >= 64 ? 0 : ((static_cast<std::uint64_t>(samples) + 7) << r) / 8;
    // The test comes before the subtraction because t is unsigned and would wrap below 3. On
    // Brenik 80 samples at rate 1 give (87 << 1) / 8 = 21, hence 18; 16 samples at rate 0 give 2,
    // hence 0.
    return t >= 4 ? static_cast<std::int32_t>(t - 3) : 0;
  }
  std::uint32_t const t = r >= 32 ? 0 : (static_cast<std::uint32_t>(samples) + 3) << r;
  return static_cast<std::int32_t>(t / 4);
}

// The addi on r0 loads the constant into a fresh register, since suser takes its value from a
// register. The scope is not used.
std::shared_ptr<EvalResults> CustomFunctions::waitPlay(std::int32_t cycles, std::shared_ptr<Resources> const&) {
  auto result = voidResult();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(cycles)));
  result->addAssembler(asmCommands->suser(reg, Address{30}));
  return result;
}

// Combines one core's waveforms into the single waveform a play node refers to. Two or more named
// waveforms are merged, or interleaved for auxiliary plays; a single one is used as it is, or
// grown when shorter than `target`. With `otherCore` the result is built in the scratch wavetable,
// not through the generator's own lookup. A target of 0 asks for no lengthening.
std::shared_ptr<WaveformFront> CustomFunctions::mergeWaveforms(Arguments const& waves, std::int16_t channelsPerCore,
                                                               bool aux, std::string const& name,
                                                               std::int32_t target, bool otherCore) {
  std::vector<Value> values;
  std::int64_t longest = 0;
  for (auto const& wave : waves) {
    std::string const text = valueText(wave);
    if (text.empty()) continue;
    values.push_back(wave.value);
    longest = std::max<std::int64_t>(longest, wavetable->getWaveformSampleLength(text));
  }
  if (values.empty()) refuseAt(ErrorMessages::format(ErrorMessageT::NoWaveformInFunction, name), 0);
  // The last value is the length to reach, or 0 when the longest waveform already suffices:
  // lengths 100 and 120 with target 160 append 160, with target 120 they append 0. It is part of
  // the lookup key too, so the same waveforms brought to different lengths are separate entries.
  values.emplace_back(longest < target ? target : 0);
  // Interleaved and merged results can come from identical values; the differing generator name
  // keeps them from being taken for each other in the lookup.
  std::string const generatorName = aux ? "playWaveI" : "playWave";

  std::shared_ptr<WaveformFront> merged;
  auto const fromScratch = [&](std::function<Signal(WaveformGenerator::Arguments const&)> const& make) {
    // Reuses a waveform built earlier from the same name and values, so repeated plays do not add
    // duplicates to the scratch wavetable.
    if (auto earlier = scratchWavetable->getWaveformByFunDescr(generatorName, values)) return earlier;
    return scratchWavetable->newWaveform(make(values), generatorName, values);
  };
  try {
    // The length is one of the values, so more than two means at least two waveforms.
    if (values.size() > 2) {
      if (!otherCore) {
        WaveformGenerator::Generator const op = [this, aux](WaveformGenerator::Arguments const& v) {
          return aux ? waveformGenerator->interleave(v) : waveformGenerator->merge(v);
        };
        merged = waveformGenerator->getOrCreateWaveform(generatorName, values, op);
      } else {
        merged = fromScratch([this](WaveformGenerator::Arguments const& v) { return waveformGenerator->merge(v); });
      }
    } else {
      merged = wavetable->getWaveformByName(values.front().toString());
      if (!merged) refuseAt(ErrorMessages::format(ErrorMessageT::WaveformNameNotFound, values.front().toString()), 0);
      // Reached with one named waveform. One that is long enough is returned as it stands in the
      // wavetable, without a copy under a generated name.
      if (static_cast<std::int64_t>(merged->signal.length) < target) {
        auto const grow = [this](WaveformGenerator::Arguments const& v) { return waveformGenerator->grow(v); };
        merged = otherCore ? fromScratch(grow) : waveformGenerator->getOrCreateWaveform(generatorName, values, grow);
      }
    }
  } catch (WavetableException const& e) {
    // Errors from the wavetable and generator become messages tied to an argument. Only the value
    // exception knows which argument it concerns; the others are reported at position 0.
    refuseAt(e.what(), 0);
  } catch (WaveformGeneratorException const& e) {
    refuseAt(e.what(), 0);
  } catch (WaveformGeneratorValueException const& e) {
    refuseAt(e.what(), e.argument());
  }
  // Checked on the result, because a single argument may bring several channels and their sum is
  // known only after merging.
  if (merged->signal.channels > channelsPerCore) {
    refuseAt(ErrorMessages::format(ErrorMessageT::TooManyChannels, name, channelsPerCore, merged->signal.channels), 0);
  }
  return merged;
}

// Common path of the plain, "now", triggered and prefetching plays: parse the waveforms and rate,
// build one waveform per core, then append the node for this core. Waveforms of the other cores
// are built as well, because the nodes name or carry those of the whole group.
std::shared_ptr<EvalResults> CustomFunctions::play(Arguments const& args, std::shared_ptr<Resources> const& scope,
                                                   SubFunc sub) {
  std::string const name = playName(sub);
  if (args.empty()) refuse(ErrorMessageT::FunctionTooFewArguments, name, 1, 0);
  std::size_t first = 0;
  unsigned trigger = 0;
  // The trigger number precedes the waveforms, so parsing starts one argument later. For the other
  // plays trigger stays 0.
  if (sub == playOnTrigger) {
    if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, name);
    std::int32_t const number = args[0].value.toInt();
    if (number != 1 && number != 2) refuse(ErrorMessageT::InvalidIndex, name, "1 or 2");
    trigger = static_cast<unsigned>(number);
    first = 1;
  }
  PlayArgs parsed(config, wavetable, warningCallback, name, false);
  std::size_t const end = parsed.parse(args, first);
  std::int32_t const rate =
      parseOptionalRate(args.begin(), args.end(), args.begin() + static_cast<std::ptrdiff_t>(end), name, false);
  auto result = voidResult();
  // Stops before any waveform is built or node appended, but after the waveform arguments and the
  // rate have been parsed, so errors in those are still reported.
  if (parsed.hasArgParameter) return result;

  // The longest length over all cores is the target of every merge below. If core 0 plays 100
  // samples and core 1 plays 160, the waveform of core 0 is brought to 160 too.
  std::int32_t const maxLen = parsed.getMaxSampleLength();
  std::int32_t const own = config.groupDeviceIndex;
  // Indexed by core; an entry stays null where a core has no assignment.
  std::vector<std::shared_ptr<WaveformFront>> waves(parsed.coreAssignments.size());
  unsigned suppress = 0x3FFF;
  bool firstEmpty = false;
  for (std::size_t c = 0; c < parsed.coreAssignments.size(); ++c) {
    auto const& assignments = parsed.coreAssignments[c];
    if (assignments.empty()) continue;
    auto const collected = waveArguments(assignments);
    bool const isOwn = static_cast<std::int32_t>(c) == own;
    // Routing and the empty-first flag describe this core's outputs only. Without an assignment
    // here, all outputs stay suppressed.
    if (isOwn) suppress = routingBits(assignments, false);
    waves[c] = mergeWaveforms(collected, static_cast<std::int16_t>(config.channelCount), false, name, maxLen, !isOwn);
    if (isOwn) firstEmpty = firstChannelEmpty(collected);
  }
  // Null when this core's index lies outside the list or it has nothing to play. The sign test
  // must come first, as a negative index would turn into a huge one in the cast.
  std::shared_ptr<WaveformFront> const ownWave =
      own >= 0 && static_cast<std::size_t>(own) < waves.size() ? waves[static_cast<std::size_t>(own)] : nullptr;
  if (sub == playOnTrigger) checkWaveformMinLengthTrig(ownWave);
  checkOffspecWaveLength(ownWave, static_cast<std::int32_t>(deviceConstants.minPlayLength));

  if (sub == prefetchWaves) {
    // A core without a waveform has nothing to prefetch and returns before the cache mode is
    // tested, so only cores that would really load one are refused.
    if (!ownWave) return result;
    if (!config.fixedCacheOffset) refuse(errMsg[ErrorMessageT::ExplicitPrefetchUnsupported]);
    auto entry = asmCommands->asmPrefetch(ownWave, own, 0, maxLen);
    nameWaves(*entry.node, waves, own);
    appendPlaceholder(*result, entry);
    return result;
  }
  // With a fixed cache offset a core without a waveform still gets a regular play node, with a
  // null entry and all its outputs suppressed.
  if (config.fixedCacheOffset || ownWave) {
    appendPlaceholder(*result, asmCommands->asmPlay(waves, own, firstEmpty, sub == playWavesNow, false, rate, suppress,
                                                    false, r0, maxLen, AsmRegister(), trigger));
    return result;
  }
  // This core has nothing to play while others in the group do. A dummy node stands in, followed
  // by a wait computed from the same length and rate as the play. At rate 0 on a device other than
  // Brenik, 160 samples wait 163 / 4 = 40 cycles.
  waveformGenerator->createDummyWaveform(maxLen);
  auto entry = asmCommands->asmDummyPlay();
  nameWaves(*entry.node, waves, own);
  appendPlaceholder(*result, entry);
  result->asmList.append(waitPlay(getWaitTime(maxLen, rate), scope)->asmList);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::prefetch(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("prefetch", 2);
  return play(args, scope, prefetchWaves);
}

std::shared_ptr<EvalResults> CustomFunctions::prefetchIndexed(Arguments const&, std::shared_ptr<Resources>) {
  checkFunctionSupported("prefetchIndexed", 0);
  return voidResult();
}

// Device support is checked before any argument is parsed, here and in the other wrappers, so an
// unsupported function is reported as such and not as a bad argument.
std::shared_ptr<EvalResults> CustomFunctions::playWave(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playWave", 55);
  return play(args, scope, playWaves);
}

std::shared_ptr<EvalResults> CustomFunctions::playWaveNow(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playWaveNow", 5);
  return play(args, scope, playWavesNow);
}

std::shared_ptr<EvalResults> CustomFunctions::playWaveDigTrigger(Arguments const& args,
                                                                 std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playWaveDigTrigger", 2);
  // Refused for groups of more than one core before the trigger number or the waveforms are looked
  // at.
  if (config.channelGrouping > 1) refuse(ErrorMessageT::FunctionNotInMultiCore, "playWaveDigTrigger");
  return play(args, scope, playOnTrigger);
}

// Builds the interleaved waveform of an auxiliary play, with one single-channel waveform in each
// output's slot. `own` must not be empty, since its first waveform sets the length of the padding;
// both callers test this.
std::shared_ptr<WaveformFront> CustomFunctions::auxWaveform(std::vector<PlayArgs::WaveAssignment> const& own,
                                                            std::string const& name) {
  auto const slots = static_cast<std::size_t>(config.channelCountFourChannel);
  // A waveform of several channels spills its further channels (fillers)
  // into the next slots; each auxiliary output takes one single-channel
  // waveform.
  for (auto const& filler : own) {
    if (!PlayArgs::isFiller(filler.wave)) continue;
    for (auto const& assignment : own) {
      // A filler has the same argument position as the waveform it belongs to. That finds the
      // waveform to name in the message, along with its real channel count.
      if (assignment.position != filler.position || PlayArgs::isFiller(assignment.wave)) continue;
      auto const multi = wavetable->getWaveformByName(valueText(assignment.wave));
      refuseAt(ErrorMessages::format(ErrorMessageT::WaveChannelCount, valueText(assignment.wave), 1,
                                     multi ? multi->signal.channels : 0),
               assignment.position);
    }
  }
  for (auto const& assignment : own) wavetable->checkWaveformInitialized(valueText(assignment.wave));
  std::vector<EvalResultValue> slot(slots);
  for (auto const& assignment : own) {
    for (std::uint32_t const m : assignment.channels) {
      // Slots are ordered by output number, not by argument order: `3, w1, 1, w2` puts w2 into
      // slot 0 and w1 into slot 2. If a channel is given twice, the later waveform stays.
      if (m >= 1 && m <= slots) slot[m - 1] = assignment.wave;
    }
  }
  // Unassigned slots are filled with zeros as long as the first waveform. Left empty, they would
  // be skipped by mergeWaveforms and the waveforms behind them would move to a lower output. The
  // size compares waveforms, not channels, so one waveform on several outputs also gets here; the
  // type test then leaves the slots already taken alone.
  if (own.size() != slots) {
    auto const length = static_cast<std::int32_t>(wavetable->getWaveformSampleLength(valueText(own.front().wave)));
    auto const zeros = waveformGenerator->call("zeros", {Value(length)});
    for (auto& s : slot) {
      if (s.varType == VarType::notype) s = {VarType::wave, VarSubType::none, Value(zeros->name), AsmRegister(-1)};
    }
  }
  return mergeWaveforms(slot, static_cast<std::int16_t>(slots), true, name, 0, false);
}

// Plays a section of a waveform, given as waveforms, offset, length and an optional rate. Unlike
// play, it merges only this core's waveforms and lengthens none of them, as the section has to lie
// within what exists.
std::shared_ptr<EvalResults> CustomFunctions::playIndexed(Arguments const& args,
                                                          std::shared_ptr<Resources> const& scope, SubFunc sub) {
  std::string const name = indexedName(sub);
  bool const aux = sub == playAuxWaves;
  if (args.size() < 3) refuse(ErrorMessageT::FunctionTooFewArguments, name, 3, args.size());
  PlayArgs parsed(config, wavetable, warningCallback, name, aux);
  std::size_t const end = parsed.parse(args);
  // The offset and length follow directly behind the waveform part; the rate, if given, comes
  // after both.
  if (args.size() - end < 2) refuse(ErrorMessageT::PlayLengthMissing, name);
  auto const& offset = args[end];
  auto const& length = args[end + 1];
  if (!isVar(offset) && !isConstArg(offset)) refuse(ErrorMessageT::PlayLengthMissing, name);
  if (!isVar(length) && !isConstArg(length)) refuse(ErrorMessageT::PlayLengthMissing, name);
  std::int32_t const rate =
      parseOptionalRate(args.begin(), args.end(), args.begin() + static_cast<std::ptrdiff_t>(end + 2), name, aux);
  // Without a rate argument an auxiliary play has rate 5, which passes; only an explicit rate of 4
  // or less is refused.
  if (aux && rate <= 4) refuse(ErrorMessageT::SampleRateTooHigh, name);
  // A variable length passes the type test above and is turned away here, so the message can say
  // that it must be constant.
  if (!isConstArg(length)) refuse(ErrorMessageT::PlayLengthNotConst, name);
  auto result = voidResult();
  std::int32_t const n = length.value.toInt();
  // A zero length is no error: it warns and emits nothing, even if the waveforms still depend on a
  // parameter.
  if (n == 0) {
    warn(ErrorMessages::format(ErrorMessageT::PlayLengthZero, name));
    return result;
  }
  if (parsed.hasArgParameter) return result;

  auto const& own = parsed.coreAssignments[static_cast<std::size_t>(config.groupDeviceIndex)];
  std::shared_ptr<WaveformFront> merged;
  unsigned suppress = 0x3FFF;
  bool firstEmpty = false;
  AsmRegister offsetReg = r0;
  if (!own.empty()) {
    std::vector<EvalResultValue> collected;
    if (aux) {
      merged = auxWaveform(own, name);
      // Auxiliary plays use a fixed mask with bits 2 to 5 clear, instead of one derived from the
      // channel numbers.
      suppress = 0x3FC3;
    } else {
      collected = waveArguments(own);
      suppress = routingBits(own, false);
      merged = mergeWaveforms(collected, static_cast<std::int16_t>(config.channelCount), false, name, 0, false);
      firstEmpty = firstChannelEmpty(collected);
    }
    auto const available = static_cast<std::int64_t>(merged->signal.length);
    // Tested apart from the offset, so it also covers a variable offset, whose value is not known
    // at this point.
    if (n > available) refuseAt(ErrorMessages::format(ErrorMessageT::PlayLengthBeyondWaveform, name), end + 1);
    wavetable->loadWaveform(merged);
    if (isConstArg(offset)) {
      std::int32_t const v = offset.value.toInt();
      if (v > available) refuseAt(ErrorMessages::format(ErrorMessageT::PlayOffsetBeyondLength, name), end);
      // The sum is formed in 64 bits, as two large 32-bit values could overflow. With 100 samples
      // available, offset 50 and length 60 each pass alone, but 110 is refused.
      if (static_cast<std::int64_t>(v) + n > available) {
        refuseAt(ErrorMessages::format(ErrorMessageT::PlayLengthBeyondWaveform, name), end + 1);
      }
      offsetReg = newRegister();
      result->asmList.append(asmCommands->addi(offsetReg, r0, Immediate(v)));
      // Follows the addi that fills the register and passes that register to the placeholder. A
      // variable offset already has a register and skips both steps.
      appendPlaceholder(*result, asmCommands->asmSetVarPlaceholder(offsetReg));
    } else {
      offsetReg = offset.reg;
    }
  }
  checkOffspecWaveLength(merged, static_cast<std::int32_t>(deviceConstants.minPlayLength));
  if (!merged && !config.fixedCacheOffset) {
    waveformGenerator->createDummyWaveform(n);
    appendPlaceholder(*result, asmCommands->asmDummyPlay());
    // Three cycles are added, and auxiliary plays count four times. For 32 samples on a device
    // other than Brenik, a plain play at rate 0 waits 8 + 3 = 11 cycles and an auxiliary one at
    // rate 5 waits (280 + 3) * 4 = 1132. The arithmetic is done in 64 bits and narrowed at the
    // end.
    auto const cycles = static_cast<std::int32_t>((static_cast<std::int64_t>(getWaitTime(n, rate)) + 3) * (aux ? 4 : 1));
    result->asmList.append(waitPlay(cycles, scope)->asmList);
    return result;
  }
  // The list holds just this core's waveform, hence index 0 whatever the core's place in its
  // group. The waveform is null if the core has none and the cache offset is fixed.
  appendPlaceholder(*result, asmCommands->asmPlay({merged}, 0, firstEmpty, sub == playWavesNow, false, rate, suppress,
                                                  aux, offsetReg, n, AsmRegister(), 0));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::playWaveIndexed(Arguments const& args,
                                                              std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playWaveIndexed", 5);
  return playIndexed(args, scope, playWaves);
}

std::shared_ptr<EvalResults> CustomFunctions::playWaveIndexedNow(Arguments const& args,
                                                                 std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playWaveIndexedNow", 5);
  return playIndexed(args, scope, playWavesNow);
}

std::shared_ptr<EvalResults> CustomFunctions::playAuxWaveIndexed(Arguments const& args,
                                                                 std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playAuxWaveIndexed", 5);
  return playIndexed(args, scope, playAuxWaves);
}

// Plays whole waveforms on the auxiliary outputs. It shares auxWaveform and the fixed mask with
// playIndexed, but takes no offset or length, so the node gets r0 and 0 for them.
std::shared_ptr<EvalResults> CustomFunctions::playAuxWave(Arguments const& args, std::shared_ptr<Resources> scope) {
  std::string const name = "playAuxWave";
  checkFunctionSupported(name, 5);
  if (args.empty()) refuse(ErrorMessageT::FunctionTooFewArguments, name, 1, 0);
  PlayArgs parsed(config, wavetable, warningCallback, name, true);
  std::size_t const end = parsed.parse(args);
  std::int32_t const rate =
      parseOptionalRate(args.begin(), args.end(), args.begin() + static_cast<std::ptrdiff_t>(end), name, true);
  if (rate <= 4) refuse(ErrorMessageT::SampleRateTooHigh, name);
  auto result = voidResult();
  if (parsed.hasArgParameter) return result;
  // Needed only for the dummy branch; auxWaveform merges with target 0 and does not lengthen to
  // this value.
  std::int32_t const maxLen = parsed.getMaxSampleLength();
  auto const& own = parsed.coreAssignments[static_cast<std::size_t>(config.groupDeviceIndex)];
  std::shared_ptr<WaveformFront> merged;
  unsigned suppress = 0x3FFF;
  if (!own.empty()) {
    merged = auxWaveform(own, name);
    suppress = 0x3FC3;
  }
  checkOffspecWaveLength(merged, static_cast<std::int32_t>(deviceConstants.minPlayLength));
  if (!merged && !config.fixedCacheOffset) {
    waveformGenerator->createDummyWaveform(maxLen);
    appendPlaceholder(*result, asmCommands->asmDummyPlay());
    // Four times the plain wait, without the extra cycles of the indexed form: 32 samples at rate
    // 5 on a device other than Brenik give 4 * 280 = 1120.
    auto const cycles = static_cast<std::int32_t>(4 * static_cast<std::int64_t>(getWaitTime(maxLen, rate)));
    result->asmList.append(waitPlay(cycles, scope)->asmList);
    return result;
  }
  appendPlaceholder(*result, asmCommands->asmPlay({merged}, 0, false, false, false, rate, suppress, true, r0, 0,
                                                  AsmRegister(), 0));
  return result;
}

// Zero and hold plays differ in the supported devices, the limits on the length and the flag on
// the node. Neither has a waveform, so the node gets an empty list and a mask that suppresses
// every output.
std::shared_ptr<EvalResults> CustomFunctions::zeroOrHold(Arguments const& args, std::string const& name, bool hold) {
  checkFunctionSupported(name, hold ? 50 : 63);
  if (args.empty()) refuse(ErrorMessageT::FunctionTooFewArguments, name, 1, 0);
  if (args.size() > 2) refuse(ErrorMessageT::FunctionTooManyArguments, name, 2, args.size());
  auto result = voidResult();
  // An unbound length yields an empty result once the argument count is known to be right; a
  // second argument is not examined.
  if (isUnbound(args[0])) return result;
  bool const olderGeneration = config.deviceType == AwgDeviceTypeAlvek || config.deviceType == AwgDeviceTypeDorvel;
  std::int32_t length = 0;
  AsmRegister lengthReg = r0;
  // The length travels either in a register or as a constant; the one not used stays r0 or 0. Only
  // playZero on Alvek refuses a variable.
  if (isVar(args[0])) {
    bool const allowed = hold ? true : config.deviceType != AwgDeviceTypeAlvek;
    if (!allowed) refuse(ErrorMessageT::VarArgumentsRefused, name);
    lengthReg = args[0].reg;
  } else {
    // The minimum length is applied first, and the value it returns is what gets aligned.
    length = checkPlayAlignment(checkPlayMinLength(args[0].value.toInt()));
    // Applies to constant lengths of playZero on these two device types. A length equal to the
    // cache size is already refused.
    if (!hold && olderGeneration && static_cast<std::int64_t>(length) >= deviceConstants.waveformCacheSize) {
      refuse(ErrorMessageT::ArgumentNotLessThan, name, 1, deviceConstants.waveformCacheSize);
    }
  }
  std::int32_t const rate = args.size() == 2 ? getPlayRate(args[1], name, false) : -1;
  appendPlaceholder(*result, asmCommands->asmPlay({}, 0, false, false, hold, rate, 0x3FFF, false, r0, length,
                                                  lengthReg, 0));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::playZero(Arguments const& args, std::shared_ptr<Resources>) {
  return zeroOrHold(args, "playZero", false);
}

std::shared_ptr<EvalResults> CustomFunctions::playHold(Arguments const& args, std::shared_ptr<Resources>) {
  return zeroOrHold(args, "playHold", true);
}

}  // namespace tolva
