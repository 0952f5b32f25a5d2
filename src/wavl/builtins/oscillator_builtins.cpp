// Oscillator phase resets, sine generator phases and frequency sweeps.

#include <cmath>

#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/resources.h"
#include "wavl/nodemaps/node_map.h"

namespace tolva {

using namespace builtins;
using Address = AsmCommands::Address;

namespace {

// Returns the frequency as an unsigned word, the form that writeLS64bit splits into two halves.
std::uint64_t frequencyWord(double hertz, double clock) {
  return static_cast<std::uint64_t>(NodeMap::toFrequency(hertz, clock));
}

// Narrows to float before the conversion, as writeToNode does for phase nodes, so the same angle
// gives the same word by either route.
std::int32_t phaseWord(EvalResultValue const& degrees) {
  return static_cast<std::int32_t>(NodeMap::toPhase(static_cast<float>(degrees.value.toDouble())));
}

}  // namespace

// Emits a phase reset in the way the device type needs: a node write on Brenik, a pulse on Dorvel,
// a mask store on the Celdra types. On Brenik and Celdra an optional constant mask selects the
// oscillators, and without it the full mask is used. Device types that leave the switch are
// refused.
std::shared_ptr<EvalResults> CustomFunctions::resetOscPhase(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("resetOscPhase", 62);
  // The wait follows the reset on Brenik and the Celdra types. A delay of zero or less adds no
  // instructions.
  std::int32_t const wait = deviceConstants.oscPhaseResetDelay;
  switch (config.deviceType) {
    case AwgDeviceTypeBrenik: {
      if (args.size() > 1) refuse(errMsg[ErrorMessageT::ResetOscPhaseArgument]);
      EvalResultValue value;
      if (args.size() == 1) {
        if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "resetOscPhase");
        // The mask is checked before anything is emitted; the full mask used without an argument
        // skips this check.
        if (!oscMaskCheckBrenik(static_cast<std::uint32_t>(args[0].value.toInt()))) {
          refuse(errMsg[ErrorMessageT::ResetOscPhaseInvalid]);
        }
        value = args[0];
      } else {
        value = {VarType::const_, VarSubType::none, Value(oscMaskSetAllBrenik()), AsmRegister(-1)};
      }
      EvalResultValue const path{VarType::string, VarSubType::none, Value("oscs/phasereset"), AsmRegister(-1)};
      EvalResultValue const extra{VarType::const_, VarSubType::none, Value(1.0), AsmRegister(-1)};
      // Because this goes through writeToNode, the node must exist in the device's map, and it is
      // listed among the nodes the program touches.
      auto result = writeToNode(path, value, extra, scope);
      if (wait > 0) addWaitCycles(wait, result, scope);
      return result;
    }
    case AwgDeviceTypeDorvel: {
      if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "resetOscPhase");
      auto result = emptyResult();
      AsmRegister const reg = newRegister();
      // Stores 1 and then 0 from r0 at the same address, which makes a pulse. Both stores are
      // needed in this order, or the address would keep the 1.
      result->asmList.append(asmCommands->addi(reg, r0, Immediate(1)));
      result->addAssembler(asmCommands->st(reg, Address{95}));
      result->addAssembler(asmCommands->st(r0, Address{95}));
      return result;
    }
    case AwgDeviceTypeCeldraQa:
    case AwgDeviceTypeCeldraSg:
    case AwgDeviceTypeCeldraQcSg: {
      if (args.size() > 1) refuse(errMsg[ErrorMessageT::ResetOscPhaseArgument]);
      // Starts with the full mask; an argument replaces it and must then pass the check for this
      // device family.
      std::uint32_t mask = oscMaskSetAllCeldra();
      if (args.size() == 1) {
        if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "resetOscPhase");
        mask = static_cast<std::uint32_t>(args[0].value.toInt());
        if (!oscMaskCheckCeldra(mask)) refuse(errMsg[ErrorMessageT::ResetOscPhaseInvalid]);
      }
      auto result = emptyResult();
      AsmRegister const reg = newRegister();
      result->asmList.append(asmCommands->addi(reg, r0, Immediate(static_cast<std::int32_t>(mask))));
      // The QA type takes the mask at another address than the two SG types; the rest of the
      // sequence is shared.
      unsigned const address = config.deviceType == AwgDeviceTypeCeldraQa ? 122 : 120;
      result->addAssembler(asmCommands->st(reg, Address{address}));
      if (wait > 0) addWaitCycles(wait, result, scope);
      return result;
    }
    case AwgDeviceTypeNone:
    case AwgDeviceTypeAlvek:
      break;
  }
  refuse(ErrorMessageT::FunctionNotOnDevice, "resetOscPhase",
         AWGCompilerConfig::getAwgDeviceTypeString(config.deviceType));
}

// Common body of setSinePhase and incrementSinePhase, which differ only in the name used in
// messages and in the base address. On Brenik the call takes a generator index and a phase; on
// other supported types it takes the phase alone. The phase must be a constant, since it is
// converted to a word at compile time.
std::shared_ptr<EvalResults> CustomFunctions::sinePhase(Arguments const& args, std::string const& name,
                                                        std::int32_t address) {
  checkFunctionSupported(name, 50);
  auto result = voidResult();
  if (config.deviceType == AwgDeviceTypeBrenik) {
    if (args.size() != 2) refuse(ErrorMessageT::ExpectsTwoConsts, name);
    if (!isConstArg(args[0]) || !isConstArg(args[1])) refuse(ErrorMessageT::FunctionExpectsConst, name);
    std::int32_t const sine = args[0].value.toInt();
    // The index is relative to this core, which has two generators, so only 0 and 1 are valid. It
    // is added to the address below, and a larger one would reach the other builtin's range: 112 +
    // 2 is where incrementSinePhase starts.
    if (sine != 0 && sine != 1) refuse(ErrorMessageT::SineGeneratorIndex, name);
    refuseNonFinite(args[1], name, 1);
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(phaseWord(args[1]))));
    result->addAssembler(asmCommands->suser(reg, Address{static_cast<unsigned>(address + sine)}));
    // Turns the index within the core into the number used in node paths. With awgIndex 1,
    // grouping 2, groupDeviceIndex 1 and sine 1 it is 2 * (1 * 2 + 1) + 1 = 7, so
    // "sines/7/phaseshift" is listed.
    std::int64_t const generator =
        2 * (static_cast<std::int64_t>(config.awgIndex) * config.channelGrouping + config.groupDeviceIndex) + sine;
    recordCustomNode("sines/" + std::to_string(generator) + "/phaseshift");
    return result;
  }
  if (args.size() != 1) refuse(ErrorMessageT::ExpectsOneConst, name);
  if (!isConstArg(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, name);
  refuseNonFinite(args[0], name, 0);
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(phaseWord(args[0]))));
  result->addAssembler(asmCommands->suser(reg, Address{static_cast<unsigned>(address)}));
  // These types have a single generator for each channel here, so its index in the path is fixed
  // at 0.
  recordCustomNode("sgchannels/" + std::to_string(config.awgIndex) + "/sines/0/phaseshift");
  return result;
}

// On Brenik this uses addresses 112 and 113, one for each generator, and the increment below uses
// 114 and 115.
std::shared_ptr<EvalResults> CustomFunctions::setSinePhase(Arguments const& args, std::shared_ptr<Resources>) {
  return sinePhase(args, "setSinePhase", 112);
}

std::shared_ptr<EvalResults> CustomFunctions::incrementSinePhase(Arguments const& args, std::shared_ptr<Resources>) {
  return sinePhase(args, "incrementSinePhase", 114);
}

// Checks that the first argument is an oscillator index from 0 to oscillatorsPerChannel - 1, so 0
// to 7 when there are eight. Callers must have checked the argument count and ruled out a var
// before, because the value is read here without a test.
void CustomFunctions::sweepOscillatorCheck(Arguments const& args, std::string const& name) {
  double const oscillator = args[0].value.toDouble();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(oscillator >= 0 && oscillator <= deviceConstants.oscillatorsPerChannel - 1)) {
    refuseAt(ErrorMessages::format(ErrorMessageT::InvalidArgumentValue, 0, name), 0);
  }
}

// Sets the start frequency and the step of a sweep for one oscillator. Both frequencies are stored
// as 64-bit words before the oscillator index goes to 140, an order that setSweepStep and
// setOscFreq also keep.
std::shared_ptr<EvalResults> CustomFunctions::configFreqSweep(Arguments const& args,
                                                              std::shared_ptr<Resources> scope) {
  std::string const name = "configFreqSweep";
  checkFunctionSupported(name, 56);
  if (args.size() != 3) refuse(ErrorMessageT::FunctionArgumentCount, name, 3, args.size());
  auto result = voidResult();
  // This has to run before the range checks, which read the arguments as compile-time values.
  for (auto const& arg : args) {
    if (isVar(arg)) refuse(ErrorMessageT::FunctionExpectsThreeConsts, name);
  }
  sweepOscillatorCheck(args, name);
  double const base = args[1].value.toDouble();
  double const step = args[2].value.toDouble();
  // Accepts -1e9 to 1e9, so a sweep may start at or move by a negative frequency. The negated test
  // also refuses NaN.
  if (!(std::fabs(base) <= 1e9)) refuseAt(ErrorMessages::format(ErrorMessageT::InvalidArgumentValue, 1, name), 1);
  if (!(std::fabs(step) <= 1e9)) refuseAt(ErrorMessages::format(ErrorMessageT::InvalidArgumentValue, 2, name), 2);
  double const clock = getSampleClock();
  writeLS64bit(frequencyWord(base, clock), 142, 143, result, scope);
  writeLS64bit(frequencyWord(step, clock), 144, 145, result, scope);
  std::int32_t const oscillator = args[0].value.toInt();
  // A new register is taken here because those used by writeLS64bit are private to its calls.
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(oscillator)));
  result->addAssembler(asmCommands->suser(reg, Address{140}));
  addWaitCycles(10, result, scope);
  if (config.deviceType != AwgDeviceTypeCeldraQa) {
    recordCustomNode("sgchannels/" + std::to_string(config.awgIndex) + "/oscs/" + std::to_string(oscillator) +
                     "/freq");
  }
  return result;
}

// Selects a step of the sweep for one oscillator. The oscillator must be constant, as it also goes
// into the node path, but the step may be a var, which allows a loop to advance it at run time.
std::shared_ptr<EvalResults> CustomFunctions::setSweepStep(Arguments const& args, std::shared_ptr<Resources> scope) {
  std::string const name = "setSweepStep";
  checkFunctionSupported(name, 56);
  if (args.size() != 2) refuse(ErrorMessageT::FunctionArgumentCount, name, 2, args.size());
  auto result = voidResult();
  if (isVar(args[0])) refuse(ErrorMessageT::FunctionExpectsConstAndVar, name);
  sweepOscillatorCheck(args, name);
  auto const& step = args[1];
  if (isVar(step)) {
    // A var is stored straight from its own register, so no scratch register is needed and its
    // value is not checked.
    result->addAssembler(asmCommands->suser(step.reg, Address{141}));
  } else if (isConstArg(step)) {
    // Only a constant can be tested at compile time: -1 is refused here against argument 1.
    if (step.value.toDouble() < 0) refuseAt(ErrorMessages::format(ErrorMessageT::InvalidArgumentValue, 1, name), 1);
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi(reg, r0, Immediate(step.value.toInt())));
    result->addAssembler(asmCommands->suser(reg, Address{141}));
  }
  std::int32_t const oscillator = args[0].value.toInt();
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(oscillator)));
  result->addAssembler(asmCommands->suser(reg, Address{140}));
  addWaitCycles(10, result, scope);
  char const* channels = config.deviceType == AwgDeviceTypeCeldraQa ? "qachannels/" : "sgchannels/";
  recordCustomNode(channels + std::to_string(config.awgIndex) + "/oscs/" + std::to_string(oscillator) + "/freq");
  return result;
}

// Sets a fixed frequency with the registers of the sweep: step 0 at 141 and the frequency where
// configFreqSweep puts its start value. Calling it therefore replaces the step and the start value
// stored there before.
std::shared_ptr<EvalResults> CustomFunctions::setOscFreq(Arguments const& args, std::shared_ptr<Resources> scope) {
  std::string const name = "setOscFreq";
  checkFunctionSupported(name, 56);
  if (args.size() != 2) refuse(ErrorMessageT::FunctionArgumentCount, name, 2, args.size());
  auto result = voidResult();
  if (isVar(args[0]) || isVar(args[1])) refuse(ErrorMessageT::FunctionExpectsTwoConsts, name);
  sweepOscillatorCheck(args, name);
  // Infinity and NaN have no frequency word, so they are refused before the conversion.
  refuseNonFinite(args[1], name, 1);
  AsmRegister const reg = newRegister();
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(0)));
  result->addAssembler(asmCommands->suser(reg, Address{141}));
  writeLS64bit(frequencyWord(args[1].value.toDouble(), getSampleClock()), 142, 143, result, scope);
  std::int32_t const oscillator = args[0].value.toInt();
  // reg can be loaded again because its earlier store is already emitted and writeLS64bit works
  // with a register of its own.
  result->asmList.append(asmCommands->addi(reg, r0, Immediate(oscillator)));
  result->addAssembler(asmCommands->suser(reg, Address{140}));
  addWaitCycles(10, result, scope);
  // The node path starts with the channel group of the device type; the instructions above are the
  // same for both.
  char const* channels = config.deviceType == AwgDeviceTypeCeldraQa ? "qachannels/" : "sgchannels/";
  recordCustomNode(channels + std::to_string(config.awgIndex) + "/oscs/" + std::to_string(oscillator) + "/freq");
  return result;
}

}  // namespace tolva
