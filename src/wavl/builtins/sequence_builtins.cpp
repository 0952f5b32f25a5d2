// Sequence ids, explicit wave indices, quantum-analyzer readouts and the
// sequencer's pseudo-random generator.

#include <regex>

#include "base/utils/never_destroyed.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/backend/play_config.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

using namespace builtins;
using Address = AsmCommands::Address;

// Turns calls of sequence built-ins into assembler: each method checks device support and
// arguments, then returns an EvalResults that carries the instructions to run. A constant is first
// loaded into a new register by addi from r0, while a value that already lives in a register is
// used directly. Calls that belong together, such as seeding the generator and reading it, share
// no C++ state here and meet only through the addresses they access. assignWaveIndex also works at
// compile time, recording names and changing the wavetable. Later lines index args without testing
// again, so refuse must not return.
std::shared_ptr<EvalResults> CustomFunctions::setID(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("setID", 55);
  if (args.size() != 1) refuse(ErrorMessageT::FunctionExpectsSingleValue, "setID");
  auto result = emptyResult();
  auto const& id = args[0];
  if (isVar(id)) {
    result->addAssembler(asmCommands->sid(id.reg));
  } else if (isConstArg(id)) {
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(id.value.toInt())));
    result->addAssembler(asmCommands->sid(reg));
  } else {
    refuse(ErrorMessageT::FunctionExpectsSingleValue, "setID");
  }
  return result;
}

// Arguments are an optional name, the arguments that PlayArgs understands, and a constant index.
// They are taken from the front, so the index must be what remains at the end. The merged wave
// enters the wavetable under that index, and the result gets a load placeholder but no play
// instruction.
std::shared_ptr<EvalResults> CustomFunctions::assignWaveIndex(Arguments const& args, std::shared_ptr<Resources>) {
  std::string const name = "assignWaveIndex";
  checkFunctionSupported(name, 55);
  if (args.empty()) refuse(ErrorMessageT::FunctionTooFewArguments, name, 2, args.size());
  Arguments rest = args;
  auto const waveName = parseOptionalString(rest);
  if (waveName) {
    // The expression is built on the first call and then reused. regex_match needs the whole name
    // to fit, so wave_1 passes while 1wave and my-wave are refused.
    static std::regex const& pattern = neverDestroyed<std::regex>("[a-zA-Z_][a-zA-Z0-9_]*");
    if (!std::regex_match(*waveName, pattern)) refuse(errMsg[ErrorMessageT::InvalidWaveformName]);
    if (assignedWaveNames.contains(*waveName)) refuse(ErrorMessageT::WaveformNameInUse, *waveName);
    // The name is recorded before the remaining arguments are parsed, so it counts as taken from
    // here on, even if the method ends without building a wave.
    assignedWaveNames.insert(*waveName);
  }
  PlayArgs parsed(config, wavetable, warningCallback, name, false);
  std::size_t const end = parsed.parse(rest);
  // end is the position in rest where parsing stopped. It must hold a constant and be the last
  // entry: with three entries and end at 2 the index is accepted, but with end at 1 one argument
  // would be left over and the next check refuses it.
  if (end >= rest.size() || !isConstArg(rest[end])) refuse(ErrorMessageT::WaveformIndexNotConst, name);
  if (end + 1 != rest.size()) refuse(ErrorMessageT::UnexpectedArguments, name);
  std::int32_t const index = rest[end].value.toInt();
  auto result = voidResult();
  // All arguments have been checked by now, yet with hasArgParameter set no wave is built, no
  // index is assigned and no placeholder is emitted.
  if (parsed.hasArgParameter) return result;

  std::int32_t const maxLen = parsed.getMaxSampleLength();
  std::int32_t const own = config.groupDeviceIndex;
  auto const& assignments = parsed.coreAssignments[static_cast<std::size_t>(own)];
  std::vector<EvalResultValue> collected;
  // Starts with the low 14 bits set and clears one for each channel of an assignment whose wave
  // text is not empty. An assignment owns seven bits and m counts from 1: k = 1 and m = 2 give bit
  // 7 + 1 = 8, which turns 0x3FFF into 0x3EFF.
  unsigned suppress = 0x3FFF;
  for (std::size_t k = 0; k < assignments.size(); ++k) {
    auto const& assignment = assignments[k];
    // Merging and masking are decided separately: a filler is left out of the merge, but its
    // channels are skipped in the mask only if its text is empty.
    if (!PlayArgs::isFiller(assignment.wave)) collected.push_back(assignment.wave);
    if (valueText(assignment.wave).empty()) continue;
    for (std::uint32_t const m : assignment.channels) {
      std::uint64_t const bit = 7 * k + (m - 1);
      // Shifting a 32-bit value by 32 or more is undefined, so such positions are skipped. They
      // lie outside the 14-bit mask anyway.
      if (bit < 32) suppress &= ~(1u << bit);
    }
  }
  suppress &= 0x3FFF;
  std::shared_ptr<WaveformFront> wave;
  auto const minimal = static_cast<std::int32_t>(deviceConstants.spareWord3);
  // With nothing to merge, wave stays null: no index is assigned, and the placeholder below names
  // no wave.
  if (!collected.empty()) {
    wave = mergeWaveforms(collected, static_cast<std::int16_t>(config.channelCount), false, name, maxLen, false);
    wave->load = true;
    // A blank first wave counts only if at least one more wave is merged with it; a single blank
    // one leaves firstEmpty false.
    bool const firstEmpty = collected.size() >= 2 && valueText(collected.front()).empty();
    PlayConfig const playConfig =
        asmCommands->genPlayConfig(wave, firstEmpty, true, false, false, -1, suppress, false, 0);
    // The play word is stored in the wave before assignWaveIndex receives it, and the name is
    // applied only after the index has been assigned.
    wave->playConfig = static_cast<std::int32_t>(playWord(playConfig, playConfig.rate));
    wavetable->assignWaveIndex(wave, index);
    if (waveName) wavetable->updateWave(wave, *waveName);
    wave->minLengthSamples = minimal;
  }
  checkOffspecWaveLength(wave, minimal);
  auto entry = asmCommands->asmLoadPlaceholder();
  if (wave) {
    entry.node->wavesPerDev.at(static_cast<std::size_t>(own)) = wave->name;
    entry.node->deviceIndex = own;
  }
  appendPlaceholder(*result, entry);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitQAResultTrigger(Arguments const& args,
                                                                  std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitQAResultTrigger", 4);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "waitQAResultTrigger");
  // Passing the same constant as mask and value makes loadAndWait use one register and wait for
  // the bit to be set.
  std::int32_t const mask = constant(scope, "AWG_DEMOD_TRIGGER2");
  return loadAndWait(scope, mask, mask);
}

// The value read from address 97 lands in a new register, which becomes the value of the call, so
// the surrounding expression can use it like any var.
std::shared_ptr<EvalResults> CustomFunctions::getQAResult(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("getQAResult", 4);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "getQAResult");
  auto result = emptyResult();
  AsmRegister const reg = newRegister();
  result->addAssembler(asmCommands->ld(reg, Address{97}));
  result->setValue(VarType::var, reg);
  return result;
}

// Both arguments are optional constants. Two trigger writes form a pulse: the first carries the
// mask, the low bits and an added 16, the second only the low bits. With mask 3 and bits 1 the
// words are 0x30011 and then 1.
std::shared_ptr<EvalResults> CustomFunctions::startQAResult(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("startQAResult", 4);
  if (args.size() > 2) refuse(ErrorMessageT::FunctionTooManyArguments, "startQAResult", 2, args.size());
  for (auto const& arg : args) {
    if (!isConstArg(arg)) refuse(ErrorMessageT::FunctionExpectsConst, "startQAResult");
  }
  // The unsigned type keeps the later shift by 16 well defined even when a mask bit ends up in the
  // sign position.
  auto const mask = static_cast<std::uint32_t>(args.empty() ? constant(scope, "QA_INT_ALL") : args[0].value.toInt());
  auto const bits = static_cast<std::uint32_t>(args.size() < 2 ? 0 : args[1].value.toInt());
  auto result = emptyResult();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(static_cast<std::int32_t>((mask << 16) + bits + 16))));
  result->addAssembler(asmCommands->strig(reg));
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(static_cast<std::int32_t>(bits))));
  result->addAssembler(asmCommands->strig(reg));
  return result;
}

// Pulses like startQAResult, but adds 32 instead of 16 and sends no mask. An argument of 1 writes
// 33 and then 1; without an argument it writes 32 and then 0.
std::shared_ptr<EvalResults> CustomFunctions::startQAMonitor(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("startQAMonitor", 4);
  if (args.size() > 1) refuse(ErrorMessageT::FunctionTooManyArguments, "startQAMonitor", 1, args.size());
  if (!args.empty() && !isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "startQAMonitor");
  auto const bits = static_cast<std::uint32_t>(args.empty() ? 0 : args[0].value.toInt());
  auto result = emptyResult();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(static_cast<std::int32_t>(bits + 32))));
  result->addAssembler(asmCommands->strig(reg));
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(static_cast<std::int32_t>(bits))));
  result->addAssembler(asmCommands->strig(reg));
  return result;
}

// AwgDeviceTypeCeldraQa takes a required generator mask first, so it accepts one to five
// arguments, the other devices none to four. The shared ones follow in fixed order: integration
// mask, monitor flag, readout address, trigger.
std::shared_ptr<EvalResults> CustomFunctions::startQA(Arguments const& args, std::shared_ptr<Resources> scope) {
  std::string const name = "startQA";
  checkFunctionSupported(name, 12);
  bool const qa = config.deviceType == AwgDeviceTypeCeldraQa;
  std::size_t const q = qa ? 1 : 0;
  if (args.size() < q || args.size() > q + 4) refuse(ErrorMessageT::ArgumentCountRange, name, q, q + 4, args.size());
  for (auto const& arg : args) {
    if (!isConstArg(arg)) refuse(ErrorMessageT::FunctionExpectsConst, name);
  }
  std::size_t p = 0;
  // next moves p on even when it returns the fallback. After a call p is thus the one-based
  // position of the argument just read, which outOfRange reports, so the calls must stay in
  // argument order.
  auto const next = [&](std::int32_t fallback) { return p < args.size() ? args[p++].value.toInt() : (++p, fallback); };
  auto const outOfRange = [&](std::size_t position) { refuse(ErrorMessageT::InvalidArgumentValue, position, name); };
  std::uint32_t genMask = 0;
  if (qa) {
    genMask = static_cast<std::uint32_t>(next(0));
    // Refuses a mask with a bit that QA_GEN_ALL lacks. If the allowed bits were 0x3, then 0x2
    // would pass and 0x4 would not.
    if ((genMask & ~static_cast<std::uint32_t>(constant(scope, "QA_GEN_ALL"))) != 0) outOfRange(p);
  }
  auto const intAll = static_cast<std::uint32_t>(constant(scope, "QA_INT_ALL"));
  // Leaving the mask out selects all integrators, whereas an explicit 0 is kept and turns the
  // integrate flag off below.
  auto const intMask = static_cast<std::uint32_t>(next(static_cast<std::int32_t>(intAll)));
  if ((intMask & ~intAll) != 0) outOfRange(p);
  std::uint32_t const monitor = next(0) != 0 ? 1 : 0;
  std::int32_t const readoutAddress = next(0);
  if (readoutAddress > 31) outOfRange(p);
  std::int32_t const trigger = next(0);
  if (trigger > 255) outOfRange(p);
  std::uint32_t const integrate = intMask != 0 ? 1 : 0;

  auto result = voidResult();
  if (qa) {
    AsmRegister const first = newRegister();
    result->asmList.append(asmCommands->addi(
        first, r0, Immediate(static_cast<std::int32_t>((static_cast<std::uint32_t>(trigger) << 24) | genMask))));
    result->addAssembler(asmCommands->suser(first, Address{120}));
    AsmRegister const second = newRegister();
    // Monitor sits in bit 31, integrate in bit 30, the address starts at bit 22 and the
    // integration mask at bit 0. Monitor on, address 2 and mask 1 give 0xC0800001.
    std::uint32_t const word = (monitor << 31) | (integrate << 30) |
                               (static_cast<std::uint32_t>(readoutAddress) << 22) | intMask;
    result->asmList.append(asmCommands->addi(second, r0, Immediate(static_cast<std::int32_t>(word))));
    result->addAssembler(asmCommands->suser(second, Address{121}));
    return result;
  }
  AsmRegister const reg = newRegister();
  // Without the two user words, the readout address travels as a sequence id, sent before the
  // trigger write.
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(readoutAddress)));
  result->addAssembler(asmCommands->sid(reg));
  // The shifts by 4 and 5 yield the 16 and 32 that startQAResult and startQAMonitor add. With mask
  // 3, monitor on and trigger 5 the word is 0x30035, and the final write leaves just 5.
  std::uint32_t const word =
      ((intMask << 16) | (integrate << 4) | (monitor << 5)) + static_cast<std::uint32_t>(trigger);
  result->asmList.append(asmCommands->addi32(reg, r0, Immediate(static_cast<std::int32_t>(word))));
  result->addAssembler(asmCommands->strig(reg));
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(trigger)));
  result->addAssembler(asmCommands->strig(reg));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::setPRNGSeed(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("setPRNGSeed", 50);
  // Like setID, a call with another count or a string or wave is refused.
  if (args.size() != 1 || (!isVar(args[0]) && !isConstArg(args[0])))
    refuse(ErrorMessageT::FunctionExpectsSingleValue, "setPRNGSeed");
  auto result = voidResult();
  auto const& seed = args[0];
  // A register's content is known only at run time, so the limits below apply to constants alone.
  if (isVar(seed)) {
    result->addAssembler(asmCommands->suser(seed.reg, Address{116}));
    return result;
  }
  double const v = seed.value.toDouble();
  if (v < 0) refuseAt(errMsg[ErrorMessageT::PrngSeedNegative], 0);
  if (v == 0) refuseAt(errMsg[ErrorMessageT::PrngSeedZero], 0);
  if (v > 65535) refuseAt(errMsg[ErrorMessageT::PrngSeedTooLarge], 0);
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(seed.value.toInt())));
  result->addAssembler(asmCommands->suser(reg, Address{116}));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getPRNGValue(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("getPRNGValue", 50);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "getPRNGValue");
  auto result = emptyResult();
  AsmRegister const reg = newRegister();
  result->addAssembler(asmCommands->luser(reg, Address{119}));
  result->setValue(VarType::var, reg);
  return result;
}

// Takes two inclusive bounds from 0 to 65534 and writes the lower bound and the number of values,
// not the upper bound. Bounds 10 and 19 write 10 and 10; equal bounds write a count of 1.
std::shared_ptr<EvalResults> CustomFunctions::setPRNGRange(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("setPRNGRange", 50);
  std::string const& text = errMsg[ErrorMessageT::SetPrngRangeArguments];
  if (args.size() != 2 || isVar(args[0]) || isVar(args[1])) refuse(text);
  std::int32_t const lower = args[0].value.toInt();
  std::int32_t const upper = args[1].value.toInt();
  if (lower < 0 || upper < 0 || lower > 65534 || upper > 65534) refuseAt(text, 0);
  if (upper < lower) refuse(text);
  auto result = voidResult();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(lower)));
  result->addAssembler(asmCommands->suser(reg, Address{117}));
  // Adding 1 counts both ends, and the limit of 65534 keeps the widest count at 65535, which still
  // fits 16 bits. The register can be reused because the lower bound has already been written out.
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(upper - lower + 1)));
  result->addAssembler(asmCommands->suser(reg, Address{118}));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::resetRTLoggerTimestamp(Arguments const& args,
                                                                     std::shared_ptr<Resources>) {
  checkFunctionSupported("resetRTLoggerTimestamp", 54);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "resetRTLoggerTimestamp");
  auto result = voidResult();
  // The stored value is r0 on every device; just the address depends on the type.
  result->addAssembler(asmCommands->st(r0, Address{config.deviceType == AwgDeviceTypeDorvel ? 98u : 109u}));
  return result;
}

}  // namespace tolva
