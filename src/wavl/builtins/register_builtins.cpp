// User registers, counters, time reference, compile-time messages and the
// prefetcher's rate, precompensation and lock placeholders.

#include <cmath>
#include <cstdint>
#include <string_view>

#include <boost/format.hpp>

#include "base/utils/numeric.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/value.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

using namespace builtins;
using Address = AsmCommands::Address;

// Takes effect while compiling: it reseeds the shared generator and emits no instruction.
std::shared_ptr<EvalResults> CustomFunctions::randomSeed(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("randomSeed", 55);
  if (!args.empty()) refuse(ErrorMessageT::FunctionArgumentsGiven, "randomSeed", 0, args.size());
  GlobalResources::random.seedRandom();
  return emptyResult();
}

std::shared_ptr<EvalResults> CustomFunctions::setUserReg(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("setUserReg", 63);
  if (args.size() != 2) refuse(errMsg[ErrorMessageT::SetUserRegArgumentCount]);
  if (!isConstArg(args[0])) refuse(errMsg[ErrorMessageT::SetUserRegRegisterNotConst]);
  std::int32_t const index = args[0].value.toInt();
  // An unbound argument is exempt from the range test, since its value is not final yet; code is
  // still emitted with the value it holds. The sign is tested before the cast, which would make a
  // negative index huge.
  if ((index < 0 || static_cast<std::uint64_t>(index) >= deviceConstants.userRegisterCount) && !isUnbound(args[0])) {
    refuseAt(errMsg[ErrorMessageT::SetUserRegRange], 0);
  }
  auto result = voidResult();
  AsmRegister const reg = newRegister();
  auto const& value = args[1];
  // A variable is stored straight from its own register, while a constant must first be loaded
  // into `reg`.
  if (isVar(value)) {
    result->addAssembler(asmCommands->suser(value.reg, Address{static_cast<unsigned>(index)}));
  } else if (isConstArg(value)) {
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(value.value.toInt())));
    result->addAssembler(asmCommands->suser(reg, Address{static_cast<unsigned>(index)}));
  } else {
    refuse(errMsg[ErrorMessageT::SetUserRegValueType]);
  }
  // After the store, 11 goes to address 16 and the register's index to address 17, and the trap
  // comes last. `reg` is reused for each value, so every suser has to come before the next addi
  // overwrites it.
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(11)));
  result->addAssembler(asmCommands->suser(reg, Address{16}));
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(index)));
  result->addAssembler(asmCommands->suser(reg, Address{17}));
  // Brenik also reads address 0 and writes the same value back, in a register of its own and ahead
  // of the trap.
  if (config.deviceType == AwgDeviceTypeBrenik) {
    AsmRegister const readBack = newRegister();
    result->addAssembler(asmCommands->luser(readBack, Address{0}));
    result->addAssembler(asmCommands->suser(readBack, Address{0}));
  }
  result->addAssembler(asmCommands->trap());
  // With several cores in the group, a sync follows the write.
  if (config.channelGrouping > 1) addSyncCommand(result, scope);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getUserReg(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("getUserReg", 63);
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::GetUserRegArgument]);
  auto result = emptyResult();
  if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "getUserReg");
  std::int32_t const index = args[0].value.toInt();
  if ((index < 0 || static_cast<std::uint64_t>(index) >= deviceConstants.userRegisterCount) && !isUnbound(args[0])) {
    refuseAt(errMsg[ErrorMessageT::GetUserRegRange], 0);
  }
  AsmRegister const reg = newRegister();
  result->addAssembler(asmCommands->luser(reg, Address{static_cast<unsigned>(index)}));
  // The call's value is a run-time variable living in `reg`, not a constant, even though the
  // register index has to be constant.
  result->setValue(VarType::var, reg);
  // On Brenik the read is followed by a write of the access code to address 105. It uses a
  // separate register, because `reg` already holds the result.
  if (config.deviceType == AwgDeviceTypeBrenik) {
    AsmRegister const wait = newRegister();
    result->asmList.append(
        asmCommands->addi(wait, r0, Immediate(static_cast<std::int32_t>(deviceConstants.userRegAccessCode))));
    result->addAssembler(asmCommands->suser(wait, Address{105}));
  }
  if (config.channelGrouping > 1) addSyncCommand(result, scope);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getSweeperLength(Arguments const& args,
                                                               std::shared_ptr<Resources> scope) {
  checkFunctionSupported("getSweeperLength", 5);
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::GetSweeperLengthArguments]);
  if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "getSweeperLength");
  std::int32_t const which = args[0].value.toInt();
  if (which != 1 && !isUnbound(args[0])) refuseAt(errMsg[ErrorMessageT::GetSweeperLengthValue], 0);
  // The address is looked up in the scope as a named constant rather than fixed here.
  auto const address = constant(scope, which == 2 ? "AWG_USERREG_SWEEP_COUNT1" : "AWG_USERREG_SWEEP_COUNT0");
  AsmRegister const reg = newRegister();
  auto result = emptyResult();
  result->addAssembler(asmCommands->luser(reg, Address{static_cast<unsigned>(address)}));
  result->setValue(VarType::var, reg);
  return result;
}

// Leaves a placeholder with the rate and emits no instruction itself. The value is passed on as
// given; getPlayRate, which handles the rate of a play call, is not involved.
std::shared_ptr<EvalResults> CustomFunctions::setRate(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("setRate", 5);
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::SetRateArgumentCount]);
  if (!isConstArg(args[0])) refuse(errMsg[ErrorMessageT::SetRateNotConst]);
  auto result = emptyResult();
  appendPlaceholder(*result, asmCommands->asmRate(args[0].value.toInt()));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::setPrecompClear(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("setPrecompClear", 2);
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::SetPrecompClearArgumentCount]);
  if (!isConstArg(args[0])) refuse(errMsg[ErrorMessageT::SetPrecompClearNotConst]);
  auto result = emptyResult();
  // Any nonzero value sets the flag: 1 and 5 both give 1, and 0 gives 0.
  appendPlaceholder(*result, asmCommands->asmSetPrecompFlags(args[0].value.toInt() != 0 ? 1u : 0u));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::now(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("now", 5);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "now");
  auto result = emptyResult();
  // The value written is r0 itself, so no register has to be loaded first.
  result->addAssembler(asmCommands->suser(r0, Address{28}));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::at(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("at", 5);
  if (args.size() != 1) refuse(ErrorMessageT::FunctionExpectsSingleValue, "at");
  auto const& time = args[0];
  // A logical value is accepted as a cycle count, with a warning only.
  if (time.subType == VarSubType::bool_) warn(ErrorMessages::format(ErrorMessageT::LogicalValueForCycleCount, "at"));
  auto result = emptyResult();
  // The time goes to address 29 before the wait below is emitted; in the reverse order the wait
  // would run with the time not yet written.
  if (isVar(time)) {
    result->addAssembler(asmCommands->suser(time.reg, Address{29}));
  } else if (isConstArg(time)) {
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(time.value.toInt())));
    result->addAssembler(asmCommands->suser(reg, Address{29}));
  } else {
    refuse(ErrorMessageT::FunctionExpectsSingleValue, "at");
  }
  // The trigger constant comes from the scope and is loaded once; wtrig gets the same register for
  // both operands.
  AsmRegister const trigger = newRegister();
  result->asmList.append(asmCommands->addi(trigger, r0, Immediate(constant(scope, "AWG_TIME_TRIGGER"))));
  result->addAssembler(asmCommands->wtrig(trigger, trigger));
  return result;
}

namespace {

// Whether the directives of a format ask for more characters than a string may
// have. Each width and precision pads the text to that many characters (the
// formatter builds its text in memory, and a number's precision on the stack),
// so their sum is bounded; an argument number beyond that bound could not be
// given either. The formatter reads these numbers into an int, without a check.
bool asksForTooLongFields(std::string_view format) {
  // Scans each directive without formatting anything and adds up widths and precisions over the
  // whole string. "%10.3f" counts 13, "%600d%600d" counts 1200.
  auto const isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t fields = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i++] != '%') continue;
    // "%%" is a literal percent sign and asks for no padding.
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    // Argument number, flags, width and precision, up to the conversion.
    while (i < format.size() && std::string_view("0123456789$.|-+ =_#'*").find(format[i]) != std::string_view::npos) {
      // Flags and the dot are passed over one at a time, so a precision behind a dot is read as a
      // number of its own. A zero flag is simply the leading digit: "%05d" counts 5.
      if (!isDigit(format[i])) {
        ++i;
        continue;
      }
      std::uint64_t n = 0;
      for (; i < format.size() && isDigit(format[i]); ++i) {
        n = n * 10 + static_cast<std::uint64_t>(format[i] - '0');
        // Tested after every digit, so n stays small and cannot overflow however many digits
        // follow.
        if (n > maxStringLength) return true;
      }
      // A number ending in '$' or '%' selects an argument and adds nothing to the sum: in "%2$10d"
      // only the 10 counts.
      if (i < format.size() && (format[i] == '$' || format[i] == '%')) {
        ++i;  // an argument number; "%N%" ends here
        if (format[i - 1] == '%') break;
        continue;
      }
      fields += n;
      if (fields > maxStringLength) return true;
    }
  }
  return false;
}

}  // namespace

// Formats at compile time for error and info, so every argument behind the format must be a string
// or a constant. All types are checked before any text is built.
std::string CustomFunctions::printF(Arguments const& args, std::string const& name) const {
  if (args.empty()) refuse(ErrorMessageT::SingleArgumentOnly, name);
  if (args[0].varType != VarType::string)
    refuse(ErrorMessageT::InvalidArgumentType, str(args[0].varType), name, 1, "string");
  for (std::size_t p = 1; p < args.size(); ++p) {
    auto const& arg = args[p];
    if (arg.varType != VarType::string && !isConstArg(arg))
      refuse(ErrorMessageT::InvalidArgumentType, str(arg.varType), name, p + 1, "string");
  }
  auto const format = args[0].value.toString();
  // Has to come before the boost::format object is made, as that already reads the widths and
  // precisions.
  if (asksForTooLongFields(format)) {
    refuse("the format of function '" + name + "' asks for more than the " + std::to_string(maxStringLength) +
           " characters a string may have");
  }
  boost::format text(format);
  try {
    for (std::size_t p = 1; p < args.size(); ++p) {
      auto const& arg = args[p];
      if (arg.varType == VarType::string) {
        text % arg.value.toString();
        continue;
      }
      double const v = arg.value.toDouble();
      // Whole numbers print as integers; those beyond an int as doubles.
      if (floatEqual(v, std::round(v)) && v >= -2147483648.0 && v <= 2147483647.0) {
        text % arg.value.toInt();
      } else {
        text % v;
      }
    }
  } catch (boost::io::too_many_args const&) {
    // A surplus argument shows up while arguments are being fed in; a missing one only when str()
    // is called, hence the second try block.
    refuse(ErrorMessageT::FormatNeedsFewerArguments, name);
  } catch (std::exception const&) {
    refuseAt(ErrorMessages::format(ErrorMessageT::FormatNotUnderstood, name), 0);
  }
  try {
    return text.str();
  } catch (boost::io::too_few_args const&) {
    refuse(ErrorMessageT::FormatNeedsMoreArguments, name);
  } catch (std::exception const&) {
    refuse(ErrorMessageT::FormatNotUnderstood, name);
  }
}

std::shared_ptr<EvalResults> CustomFunctions::error(Arguments const& args, std::shared_ptr<Resources>) {
  auto result = emptyResult();
  // The message becomes an entry in the assembler list and this call returns normally; the flag
  // `true` is what sets it apart from info.
  result->addAssembler(asmCommands->asmMessage(printF(args, "error"), true));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::info(Arguments const& args, std::shared_ptr<Resources>) {
  auto result = emptyResult();
  result->addAssembler(asmCommands->asmMessage(printF(args, "info"), false));
  return result;
}

// The waveform must already be known by name. The placeholder carries it together with this core's
// index in the group.
std::shared_ptr<EvalResults> CustomFunctions::lock(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("lock", 5);
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::LockArgumentCount]);
  if (args[0].varType != VarType::wave) refuse(errMsg[ErrorMessageT::LockNeedsWave]);
  auto wave = wavetable->getWaveformByName(valueText(args[0]));
  if (!wave) refuseAt(ErrorMessages::format(ErrorMessageT::WaveformDoesNotExist, valueText(args[0])), 0);
  auto result = emptyResult();
  appendPlaceholder(*result, asmCommands->asmLockPlaceholder(wave, config.groupDeviceIndex));
  return result;
}

// Mirrors lock, with the same checks on the argument and the same lookup, so unlocking an unknown
// waveform is an error too.
std::shared_ptr<EvalResults> CustomFunctions::unlock(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("unlock", 5);
  if (args.size() != 1) refuse(errMsg[ErrorMessageT::UnlockArgumentCount]);
  if (args[0].varType != VarType::wave) refuse(errMsg[ErrorMessageT::UnlockNeedsWave]);
  auto wave = wavetable->getWaveformByName(valueText(args[0]));
  if (!wave) refuseAt(ErrorMessages::format(ErrorMessageT::WaveformDoesNotExist, valueText(args[0])), 0);
  auto result = emptyResult();
  appendPlaceholder(*result, asmCommands->asmUnlockPlaceholder(wave, config.groupDeviceIndex));
  return result;
}

// Hands its result to the same helper that setUserReg and getUserReg use for groups of several
// cores, but without testing the group size here.
std::shared_ptr<EvalResults> CustomFunctions::sync(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("sync", 55);
  auto result = voidResult();
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "sync");
  return addSyncCommand(result, scope);
}

std::shared_ptr<EvalResults> CustomFunctions::getCnt(Arguments const& args, std::shared_ptr<Resources>) {
  checkFunctionSupported("getCnt", 2);
  if (args.size() != 1) refuse(ErrorMessageT::FunctionExpectsSingleValue, "getCnt");
  auto result = emptyResult();
  if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "getCnt");
  std::int32_t const counter = args[0].value.toInt();
  // Valid counters run from 0 to counterCount - 1; as with user registers, an unbound argument
  // skips the test.
  if ((counter < 0 || counter >= deviceConstants.counterCount) && !isUnbound(args[0])) {
    refuseAt(errMsg[ErrorMessageT::GetCntCounter], 0);
  }
  AsmRegister const reg = newRegister();
  result->addAssembler(asmCommands->lcnt(reg, Address{static_cast<unsigned>(counter)}));
  // The count is read at run time, so the result is a variable in `reg`.
  result->setValue(VarType::var, reg);
  return result;
}

}  // namespace tolva
