// Waits for cycles, plays, triggers, phases, samples and timestamps, and the
// trigger register.

#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"

namespace tolva {

using namespace builtins;
using Address = AsmCommands::Address;

// Emits the instructions that hold a sequence until a time, a play or a trigger is reached, and
// those that write and read the trigger register. Trigger waits take one of two routes: wtrig with
// a mask and an expected value in registers, often through loadAndWait, or asmWtrigLSPlaceholder
// with a bit index from a constant ending in _INDEX. Which route applies depends on the built-in
// and the device. Constant names are put together from a prefix and the trigger number, so the
// number is checked before the lookup. Some methods accept an unbound argument and then return a
// result without instructions.
std::shared_ptr<EvalResults> CustomFunctions::loadAndWait(std::shared_ptr<Resources> const&, std::int32_t mask,
                                                          std::int32_t value) {
  auto result = voidResult();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(mask)));
  // When all masked bits are expected to be set, one register serves as both operands. Mask 3 with
  // value 1 needs a second register, since bit 1 must then be clear while bit 0 is set.
  if (mask == value) {
    result->addAssembler(asmCommands->wtrig(reg, reg));
  } else {
    AsmRegister const second = newRegister();
    result->asmList.append(asmCommands->addi(second, r0, Immediate(value)));
    result->addAssembler(asmCommands->wtrig(reg, second));
  }
  return result;
}

// Newer devices take the cycle count in a single write to address 105. The others write it to
// address 26 and then wait for AWG_WAIT_TRIGGER, except for short constant waits, which become
// nops.
std::shared_ptr<EvalResults> CustomFunctions::wait(Arguments const& args, std::shared_ptr<Resources> scope) {
  if (args.size() != 1) refuse(ErrorMessageT::FunctionExpectsSingleValue, "wait");
  auto const& cycles = args[0];
  auto result = voidResult();
  // An unbound count gives an empty result instead of a refusal, and this test must come before
  // the checks that look at the value.
  if (isUnbound(cycles)) return result;
  // A logical value still works as a count; the user gets a warning and code is generated as
  // usual.
  if (cycles.subType == VarSubType::bool_)
    warn(ErrorMessages::format(ErrorMessageT::LogicalValueForCycleCount, "wait"));
  bool const newer = newerGeneration();
  if (isVar(cycles)) {
    if (newer) {
      result->addAssembler(asmCommands->suser(cycles.reg, Address{105}));
    } else {
      AsmRegister const reg = newRegister();
      // The trigger mask is loaded before the count is written, so that wtrig follows the write
      // directly. The count register is passed on unchanged, without the waitOverhead deduction
      // made for constants.
      result->asmList.append(asmCommands->addi(reg, r0, Immediate(constant(scope, "AWG_WAIT_TRIGGER"))));
      result->addAssembler(asmCommands->suser(cycles.reg, Address{26}));
      result->addAssembler(asmCommands->wtrig(reg, reg));
    }
    return result;
  }
  if (!isConstArg(cycles)) refuse(ErrorMessageT::FunctionExpectsSingleValue, "wait");
  double const v = cycles.value.toDouble();
  // Zero is allowed: newer devices write a 0 to address 105, and on the others the nop loop below
  // runs zero times.
  if (v < 0) refuseAt(errMsg[ErrorMessageT::WaitNotPositive], 0);
  if (newer) {
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(cycles.value.toInt())));
    result->addAssembler(asmCommands->suser(reg, Address{105}));
    return result;
  }
  auto const limit = static_cast<double>(deviceConstants.waitOverhead);
  // A wait no longer than the overhead of the timer sequence can't be made with the timer, as the
  // reduced count would drop to zero or below. It is spelled out as one nop per cycle instead.
  if (v <= limit) {
    for (std::int32_t i = cycles.value.toInt(); i > 0; --i) result->addAssembler(asmCommands->nop());
    return result;
  }
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(constant(scope, "AWG_WAIT_TRIGGER"))));
  AsmRegister const count = newRegister();
  // The overhead is taken off the count that is written: with a waitOverhead of 3, wait(3) is
  // three nops while wait(10) writes 7. Going through uint32_t treats a count with the top bit set
  // as large rather than negative, and 64 bits leave room for the subtraction.
  std::int64_t const reduced = static_cast<std::int64_t>(static_cast<std::uint32_t>(cycles.value.toInt())) -
                               static_cast<std::int64_t>(deviceConstants.waitOverhead);
  result->asmList.append(asmCommands->addi(count, r0, Immediate(static_cast<std::int32_t>(reduced))));
  result->addAssembler(asmCommands->suser(count, Address{26}));
  result->addAssembler(asmCommands->wtrig(reg, reg));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitWave(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("waitWave", 55);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "waitWave");
  auto result = voidResult();
  result->addAssembler(asmCommands->wwvf());
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitPlayQueueEmpty(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("waitPlayQueueEmpty", 2);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "waitPlayQueueEmpty");
  auto result = voidResult();
  result->addAssembler(asmCommands->wwvfq());
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitTimestamp(Arguments const&, std::shared_ptr<Resources>) {
  checkFunctionSupported("waitTimestamp", 2);
  auto result = emptyResult();
  result->addAssembler(asmCommands->st(r0, Address{27}));
  return result;
}

// Mask and expected value come straight from the caller, so a wait for cleared bits is possible:
// mask 2 with value 0 waits until bit 1 is low.
std::shared_ptr<EvalResults> CustomFunctions::waitTrigger(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitTrigger", 5);
  if (args.size() != 2 || !isConstArg(args[0]) || !isConstArg(args[1]))
    refuse(ErrorMessageT::FunctionExpectsTwoConsts, "waitTrigger");
  return loadAndWait(scope, args[0].value.toInt(), args[1].value.toInt());
}

// Shared by waitAnaTrigger and, on older devices, waitDigTrigger. The first argument picks trigger
// 1 or 2, the second the level to wait for. prefix and index form the constant's name, so
// AWG_ANA_TRIGGER and 2 look up AWG_ANA_TRIGGER2.
std::shared_ptr<EvalResults> CustomFunctions::twoTriggerWait(Arguments const& args,
                                                             std::shared_ptr<Resources> const& scope,
                                                             std::string const& name, std::string const& prefix,
                                                             bool analog) {
  if (args.size() != 2 || !isConstArg(args[0]) || !isConstArg(args[1]))
    refuse(ErrorMessageT::FunctionExpectsTwoConsts, name);
  std::int32_t const index = args[0].value.toInt();
  if (index != 1 && index != 2) {
    // Only the analog form tolerates an unbound index and emits nothing for it; the digital form
    // refuses it like any other wrong index.
    if (analog && isUnbound(args[0])) return voidResult();
    refuse(ErrorMessageT::InvalidIndex, name, "1 or 2");
  }
  std::int32_t const mask = constant(scope, prefix + std::to_string(index));
  bool const level = args[1].value.toBool();
  auto result = voidResult();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(mask)));
  // Both branches wait for the mask when level is true and for zero when it is false. The analog
  // one always loads the expected value into its own register, the digital one reuses reg or r0.
  if (analog) {
    AsmRegister const value = newRegister();
    result->asmList.append(asmCommands->addi(value, r0, Immediate(level ? mask : 0)));
    result->addAssembler(asmCommands->wtrig(reg, value));
  } else {
    result->addAssembler(asmCommands->wtrig(reg, level ? reg : r0));
  }
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitAnaTrigger(Arguments const& args,
                                                             std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitAnaTrigger", 5);
  return twoTriggerWait(args, scope, "waitAnaTrigger", "AWG_ANA_TRIGGER", true);
}

// The signature depends on the device: older ones take trigger and level through twoTriggerWait,
// newer ones just the trigger number. The newer form passes a bit index, not a mask, which is why
// its constant name ends in _INDEX.
std::shared_ptr<EvalResults> CustomFunctions::waitDigTrigger(Arguments const& args,
                                                             std::shared_ptr<Resources> scope) {
  if (!newerGeneration()) return twoTriggerWait(args, scope, "waitDigTrigger", "AWG_DIG_TRIGGER", false);
  if (args.size() != 1 || !isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "waitDigTrigger");
  std::int32_t const index = args[0].value.toInt();
  if (index != 1 && index != 2) refuse(ErrorMessageT::InvalidIndex, "waitDigTrigger", "either 1 or 2");
  auto result = voidResult();
  result->addAssembler(
      asmCommands->asmWtrigLSPlaceholder(constant(scope, "AWG_DIG_TRIGGER" + std::to_string(index) + "_INDEX")));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitDIOTrigger(Arguments const& args,
                                                             std::shared_ptr<Resources> scope) {
  // Sets trigger kind 1, where waitXbusTrigger sets 2. This happens before the device split, so
  // both routes register it.
  setExternalTriggerKind(1);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "waitDIOTrigger");
  if (newerGeneration()) {
    auto result = voidResult();
    result->addAssembler(asmCommands->asmWtrigLSPlaceholder(constant(scope, "AWG_MAP_TRIGGER_INDEX")));
    return result;
  }
  std::int32_t const mask = constant(scope, "AWG_MAP_TRIGGER");
  return loadAndWait(scope, mask, mask);
}

std::shared_ptr<EvalResults> CustomFunctions::waitXbusTrigger(Arguments const& args,
                                                              std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitXbusTrigger", 62);
  setExternalTriggerKind(2);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "waitXbusTrigger");
  // Three cases: AwgDeviceTypeDorvel waits on the AWG_MAP_TRIGGER mask, AwgDeviceTypeBrenik uses
  // the index of that same trigger, and the remaining devices have an index for the xbus trigger
  // itself.
  if (config.deviceType == AwgDeviceTypeDorvel) {
    std::int32_t const mask = constant(scope, "AWG_MAP_TRIGGER");
    return loadAndWait(scope, mask, mask);
  }
  auto result = voidResult();
  char const* bit = config.deviceType == AwgDeviceTypeBrenik ? "AWG_MAP_TRIGGER_INDEX" : "AWG_XBUS_TRIGGER_INDEX";
  result->addAssembler(asmCommands->asmWtrigLSPlaceholder(constant(scope, bit)));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitCntTrigger(Arguments const& args,
                                                             std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitCntTrigger", 2);
  if (args.size() != 1) refuse(ErrorMessageT::FunctionExpectsSingleValue, "waitCntTrigger");
  // The built-in takes one argument, so the refusal names that one.
  if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "waitCntTrigger");
  std::int32_t const counter = args[0].value.toInt();
  // Counters are numbered from 0, unlike the other triggers here, which start at 1. Counter 1
  // looks up AWG_CNT_TRIGGER1_INDEX.
  if (counter != 0 && counter != 1) refuse(ErrorMessageT::InvalidIndex, "waitCntTrigger", "either 0 or 1");
  auto result = voidResult();
  result->addAssembler(
      asmCommands->asmWtrigLSPlaceholder(constant(scope, "AWG_CNT_TRIGGER" + std::to_string(counter) + "_INDEX")));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitDemodOscPhase(Arguments const& args,
                                                                std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitDemodOscPhase", 1);
  // A second argument is tolerated with a warning and never read, so it may be of any kind; the
  // first must still be a constant.
  if (args.size() == 2) warn("second argument to waitDemodOscPhase is deprecated and will be ignored");
  if (args.empty() || args.size() > 2 || !isConstArg(args[0]))
    refuse(ErrorMessageT::FunctionExpectsConst, "waitDemodOscPhase");
  std::int32_t const index = args[0].value.toInt();
  if (index < 1 || index > 8) {
    // An unbound index can pass the constant test above, so it is caught here and yields an empty
    // result before the range error is raised.
    if (isUnbound(args[0])) return voidResult();
    refuseAt(ErrorMessages::format(ErrorMessageT::InvalidIndex, "waitDemodOscPhase", "between 1 and 8"), 0);
  }
  std::int32_t const mask = constant(scope, "AWG_DEMOD_TRIGGER" + std::to_string(index));
  return loadAndWait(scope, mask, mask);
}

// Waits for an edge pair instead of a level: the first wtrig holds until the demodulator's rate
// bit is set, the second until it is clear again. A call made while the bit is already high passes
// the first wait at once and then waits for it to fall.
std::shared_ptr<EvalResults> CustomFunctions::waitDemodSample(Arguments const& args,
                                                              std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitDemodSample", 1);
  if (args.size() != 1 || !isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "waitDemodSample");
  std::int32_t const index = args[0].value.toInt();
  auto result = voidResult();
  if (index < 1 || index > 8) {
    if (isUnbound(args[0])) return result;
    refuseAt(ErrorMessages::format(ErrorMessageT::InvalidIndex, "waitDemodSample", "between 1 and 8"), 0);
  }
  std::int32_t const mask = constant(scope, "AWG_DEMODRATE_TRIGGER" + std::to_string(index));
  AsmRegister const r1 = newRegister();
  result->asmList.append(asmCommands->addi(r1, r0, Immediate(mask)));
  AsmRegister const r2 = newRegister();
  result->asmList.append(asmCommands->addi(r2, r0, Immediate(mask)));
  AsmRegister const r3 = newRegister();
  result->asmList.append(asmCommands->addi(r3, r0, Immediate(0)));
  // The order of the two waits matters. Swapped, the sequence would go on as soon as the bit is
  // set, not after it has dropped.
  result->addAssembler(asmCommands->wtrig(r1, r2));
  result->addAssembler(asmCommands->wtrig(r1, r3));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::waitSineOscPhase(Arguments const& args,
                                                               std::shared_ptr<Resources> scope) {
  checkFunctionSupported("waitSineOscPhase", 50);
  // Grouped channels are refused whatever the arguments are; the message names the active grouping
  // mode.
  if (config.channelGrouping > 1)
    refuse(ErrorMessageT::UnsupportedInGrouping, "waitSineOscPhase", config.getChannelGroupingModeString());
  auto result = voidResult();
  // Only AwgDeviceTypeBrenik lets the caller choose between 1 and 2. The other devices take no
  // argument and keep this 1, which leads to AWG_DEMOD_TRIGGER1_INDEX.
  std::int32_t index = 1;
  if (config.deviceType == AwgDeviceTypeBrenik) {
    if (args.size() != 1 || !isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "waitSineOscPhase");
    index = args[0].value.toInt();
    if (index != 1 && index != 2) {
      if (isUnbound(args[0])) return result;
      refuseAt(ErrorMessages::format(ErrorMessageT::InvalidIndex, "waitSineOscPhase", "1 or 2"), 0);
    }
  } else if (!args.empty()) {
    refuse(ErrorMessageT::FunctionExpectsNoArguments, "waitSineOscPhase");
  }
  result->addAssembler(asmCommands->asmWtrigLSPlaceholder(
      constant(scope, "AWG_DEMOD_TRIGGER" + std::to_string(index) + "_INDEX")));
  return result;
}

// Writes the whole argument to the trigger register, from its own register if it is a var or from
// a newly loaded one if it is a constant. Other kinds are refused.
std::shared_ptr<EvalResults> CustomFunctions::setTrigger(Arguments const& args, std::shared_ptr<Resources>) {
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::SetTriggerArgument]);
  auto result = voidResult();
  auto const& value = args[0];
  if (isVar(value)) {
    result->addAssembler(asmCommands->strig(value.reg));
  } else if (isConstArg(value)) {
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(value.value.toInt())));
    result->addAssembler(asmCommands->strig(reg));
  } else {
    refuse(errMsg[ErrorMessageT::SetTriggerArgument]);
  }
  return result;
}

// Common code of the three trigger getters; the exact text of name selects the behaviour.
// getTrigger uses its argument as the mask and returns the masked bits, so mask 6 on a trigger
// word of 5 gives 4. The other two take 1 or 2, look the mask up and return 0 or 1.
std::shared_ptr<EvalResults> CustomFunctions::readTrigger(Arguments const& args,
                                                          std::shared_ptr<Resources> const& scope,
                                                          std::string const& name) {
  if (args.size() != 1 || !isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, name);
  std::int32_t const index = args[0].value.toInt();
  std::int32_t mask = index;
  if (name != "getTrigger") {
    bool const analog = name == "getAnaTrigger";
    if (index == 1 || index == 2) {
      mask = constant(scope, (analog ? "AWG_ANA_TRIGGER" : "AWG_DIG_TRIGGER") + std::to_string(index));
    } else {
      // The other digital trigger inputs have no bit of their own to read.
      refuse(ErrorMessageT::InvalidIndex, name, "1 or 2");
    }
  }
  auto result = emptyResult();
  AsmRegister const value = newRegister();
  AsmRegister const maskReg = newRegister();
  result->asmList.append(asmCommands->addi(maskReg, r0, Immediate(mask)));
  result->addAssembler(asmCommands->ltrig(value));
  // value is both source and target, so the register that held the full trigger word ends up with
  // just the masked bits.
  result->addAssembler(asmCommands->andr(value, maskReg));
  if (name != "getTrigger") {
    // Reduces the masked bits to a truth value: zero branches past asmOne and stays 0, while a set
    // bit falls through and becomes 1, wherever the bit sits in the word. Each call asks for a new
    // label, so that several reads in one program don't share a branch target.
    std::string const label = Resources::newLabel(name == "getAnaTrigger" ? "atzero" : "dtzero");
    result->addAssembler(asmCommands->brz(value, label, false));
    result->addAssembler(asmCommands->asmOne(value));
    result->addAssembler(asmCommands->asmLabel(label));
  }
  result->setValue(VarType::var, value);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getTrigger(Arguments const& args, std::shared_ptr<Resources> scope) {
  return readTrigger(args, scope, "getTrigger");
}

std::shared_ptr<EvalResults> CustomFunctions::getAnaTrigger(Arguments const& args,
                                                            std::shared_ptr<Resources> scope) {
  checkFunctionSupported("getAnaTrigger", 5);
  return readTrigger(args, scope, "getAnaTrigger");
}

std::shared_ptr<EvalResults> CustomFunctions::getDigTrigger(Arguments const& args,
                                                            std::shared_ptr<Resources> scope) {
  return readTrigger(args, scope, "getDigTrigger");
}

}  // namespace tolva
