/*
 * Resolves a function call by name and runs it. A call passes the deprecation and FIFO checks,
 * then goes to the first taker among the built-in handlers, the math functions and the waveform
 * generator. The handler table is filled once, in the constructor, and is bound to this object.
 * Both direct waveform calls and the `generate` built-in end in the same method, which expects the
 * waveform's name as argument 0. Errors of the math and waveform helpers leave as the exceptions
 * of this class, with argument positions adjusted to the call.
 */
#include "wavl/builtins/custom_functions.h"

#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/builtin_support.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

char const* const CustomFunctions::constDeviceSampleRate = "DEVICE_SAMPLE_RATE";
char const* const CustomFunctions::constAwgMonitorTrigger = "AWG_MONITOR_TRIGGER";
char const* const CustomFunctions::constAwgIntegrationTrigger = "AWG_INTEGRATION_TRIGGER";
char const* const CustomFunctions::constAwgIntegrationArm = "AWG_INTEGRATION_ARM";

using builtins::refuse;

// The caller's wavetable is shared, while the scratch one is made here and starts separately from
// the same device constants and cache settings.
CustomFunctions::CustomFunctions(AWGCompilerConfig const& config, DeviceConstants const& deviceConstants,
                                 std::shared_ptr<WavetableFront> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator,
                                 std::shared_ptr<AsmCommands> asmCommands, WarningCallback warningCallback)
    : config(config),
      deviceConstants(deviceConstants),
      wavetable(std::move(wavetable)),
      scratchWavetable(std::make_shared<WavetableFront>(deviceConstants, config.wavetableBaseAddress,
                                                        config.parseCacheSize, config.parseCacheDirectory)),
      waveformGenerator(std::move(waveformGenerator)),
      asmCommands(std::move(asmCommands)),
      warningCallback(std::move(warningCallback)) {
  // The number of replacements selects what `call` does: one or two produce a warning and the call
  // goes on, any other number refuses it. Names listed here still need a handler below to work.
  deprecated = {
      {"setUser", {"setUserReg"}},
      {"getUser", {"getUserReg"}},
      {"getTrigger", {"getDigTrigger", "getAnaTrigger"}},
      {"waitOscPhaseOfDemod", {"waitDemodOscPhase"}},
      {"startQAResult", {"startQA"}},
      {"startQAMonitor", {"startQA"}},
      {"setReadoutRegisterAddress", {"startQA"}},
      {"getXbusData", {"getFeedback"}},
      {"playWaveXbus", {"executeTableEntry"}},
  };
  // Refused by `call` only when the configuration asks for FIFO play; otherwise these names run
  // normally.
  fifoIncompatible = {"prefetchIndexed", "playWaveNow", "playWaveIndexed", "playWaveIndexedNow", "playDIOWave"};
  registerHandlers();
}

CustomFunctions::~CustomFunctions() = default;

// Several names may share one member, as `setID` does for three. A handler receives the arguments
// and the scope but not the name used, so behaviour that depends on the spelling needs a member of
// its own.
void CustomFunctions::registerHandlers() {
  static std::pair<char const*, Member> const table[] = {
      {"setDIO", &CustomFunctions::setDIO},
      {"getDIO", &CustomFunctions::getDIO},
      {"getDIOTriggered", &CustomFunctions::getDIOTriggered},
      {"getXbusData", &CustomFunctions::getXbusData},
      {"getFeedback", &CustomFunctions::getFeedback},
      {"setID", &CustomFunctions::setID},
      {"setReadoutRegisterAddress", &CustomFunctions::setID},
      {"setSeqIndex", &CustomFunctions::setID},
      {"assignWaveIndex", &CustomFunctions::assignWaveIndex},
      {"prefetch", &CustomFunctions::prefetch},
      {"prefetchIndexed", &CustomFunctions::prefetchIndexed},
      {"playWave", &CustomFunctions::playWave},
      {"playWaveNow", &CustomFunctions::playWaveNow},
      {"playWaveIndexed", &CustomFunctions::playWaveIndexed},
      {"playWaveIndexedNow", &CustomFunctions::playWaveIndexedNow},
      {"playAuxWave", &CustomFunctions::playAuxWave},
      {"playAuxWaveIndexed", &CustomFunctions::playAuxWaveIndexed},
      {"playDIOWave", &CustomFunctions::playDIOWave},
      {"playWaveDIO", &CustomFunctions::playWaveDIO},
      {"playWaveXbus", &CustomFunctions::playWaveXbus},
      {"playWaveDigTrigger", &CustomFunctions::playWaveDigTrigger},
      {"playZero", &CustomFunctions::playZero},
      {"playHold", &CustomFunctions::playHold},
      {"wait", &CustomFunctions::wait},
      {"waitWave", &CustomFunctions::waitWave},
      {"waitTrigger", &CustomFunctions::waitTrigger},
      {"waitAnaTrigger", &CustomFunctions::waitAnaTrigger},
      {"waitDigTrigger", &CustomFunctions::waitDigTrigger},
      {"waitDIOTrigger", &CustomFunctions::waitDIOTrigger},
      {"waitXbusTrigger", &CustomFunctions::waitXbusTrigger},
      {"waitCntTrigger", &CustomFunctions::waitCntTrigger},
      {"waitOscPhaseOfDemod", &CustomFunctions::waitDemodOscPhase},
      {"waitDemodOscPhase", &CustomFunctions::waitDemodOscPhase},
      {"waitSineOscPhase", &CustomFunctions::waitSineOscPhase},
      {"waitTimestamp", &CustomFunctions::waitTimestamp},
      {"resetOscPhase", &CustomFunctions::resetOscPhase},
      {"setSinePhase", &CustomFunctions::setSinePhase},
      {"incrementSinePhase", &CustomFunctions::incrementSinePhase},
      {"waitDemodSample", &CustomFunctions::waitDemodSample},
      {"waitPlayQueueEmpty", &CustomFunctions::waitPlayQueueEmpty},
      {"setTrigger", &CustomFunctions::setTrigger},
      {"getTrigger", &CustomFunctions::getTrigger},
      {"getAnaTrigger", &CustomFunctions::getAnaTrigger},
      {"getDigTrigger", &CustomFunctions::getDigTrigger},
      {"setInt", &CustomFunctions::setInt},
      {"setDouble", &CustomFunctions::setDouble},
      {"randomSeed", &CustomFunctions::randomSeed},
      {"generate", &CustomFunctions::generate},
      {"setUser", &CustomFunctions::setUserReg},
      {"getUser", &CustomFunctions::getUserReg},
      {"setUserReg", &CustomFunctions::setUserReg},
      {"getUserReg", &CustomFunctions::getUserReg},
      {"getSweeperLength", &CustomFunctions::getSweeperLength},
      {"setRate", &CustomFunctions::setRate},
      {"setPrecompClear", &CustomFunctions::setPrecompClear},
      {"setWaveDIO", &CustomFunctions::setWaveDIO},
      {"now", &CustomFunctions::now},
      {"at", &CustomFunctions::at},
      {"error", &CustomFunctions::error},
      {"info", &CustomFunctions::info},
      {"lock", &CustomFunctions::lock},
      {"unlock", &CustomFunctions::unlock},
      {"sync", &CustomFunctions::sync},
      {"getCnt", &CustomFunctions::getCnt},
      {"waitQAResultTrigger", &CustomFunctions::waitQAResultTrigger},
      {"getQAResult", &CustomFunctions::getQAResult},
      {"startQAResult", &CustomFunctions::startQAResult},
      {"startQAMonitor", &CustomFunctions::startQAMonitor},
      {"executeTableEntry", &CustomFunctions::executeTableEntry},
      {"setPRNGSeed", &CustomFunctions::setPRNGSeed},
      {"getPRNGValue", &CustomFunctions::getPRNGValue},
      {"setPRNGRange", &CustomFunctions::setPRNGRange},
      {"startQA", &CustomFunctions::startQA},
      {"resetRTLoggerTimestamp", &CustomFunctions::resetRTLoggerTimestamp},
      {"configFreqSweep", &CustomFunctions::configFreqSweep},
      {"setSweepStep", &CustomFunctions::setSweepStep},
      {"setOscFreq", &CustomFunctions::setOscFreq},
  };
  handlers.reserve(std::size(table));
  // Each handler stores a plain pointer to this object, so the table is valid only for the object
  // that built it and must not be carried over to another. Should a name appear twice in the
  // table, the first entry stays.
  for (auto const& [name, member] : table) handlers.emplace(name, std::bind_front(member, this));
}

// Tells whether the name is known, not whether a call will succeed: `call` can still refuse it for
// FIFO play, for its arguments or for lack of a replacement. The math lookup here uses no real
// argument count, whereas `call` passes the actual one.
bool CustomFunctions::functionExists(std::string const& name) const {
  return handlers.contains(name) || deprecated.contains(name) || mathCompiler.functionExists(name, 0, true) ||
         waveformGenerator->functionExists(name);
}

std::shared_ptr<EvalResults> CustomFunctions::call(std::string const& name, Arguments const& args,
                                                   std::shared_ptr<Resources> scope) {
  // This comes before the dispatch so that the warning is given even if the call then fails. An
  // old name is not rewritten: `getUser` warns about `getUserReg` and then runs through its own
  // table entry.
  if (auto found = deprecated.find(name); found != deprecated.end()) {
    auto const& use = found->second;
    if (use.size() == 2) {
      warningCallback(ErrorMessages::format(ErrorMessageT::DeprecatedFunctionUseEither, name, use[0], use[1]));
    } else if (use.size() == 1) {
      warningCallback(ErrorMessages::format(ErrorMessageT::DeprecatedFunctionUse, name, use[0]));
    } else {
      refuse(ErrorMessages::format(ErrorMessageT::DeprecatedFunction, name));
    }
  }
  // Has to stand before the handler lookup, because the names in this set have handlers and would
  // otherwise run.
  if (config.fifoPlay && fifoIncompatible.contains(name))
    refuse(ErrorMessages::format(ErrorMessageT::DeprecatedFunctionNotFifo, name));
  // Handlers come first, so a built-in hides a math function or waveform of the same name.
  if (auto handler = handlers.find(name); handler != handlers.end()) return handler->second(args, scope);
  // A math name that is not accepted with this number of arguments is not refused here; it falls
  // through to the waveform generator, which then decides about the error.
  if (mathCompiler.functionExists(name, args.size(), false)) {
    std::vector<double> values;
    values.reserve(args.size());
    for (auto const& arg : args) {
      // Math is evaluated while compiling, so every argument needs a value now. The first one
      // without it ends the call.
      if (!isConstArg(arg)) refuse(ErrorMessages::format(ErrorMessageT::FunctionExpectsConsts, name));
      values.push_back(arg.value.toDouble());
    }
    double result = 0.0;
    try {
      result = mathCompiler.call(name, values);
    } catch (MathCompilerException const& e) {
      // Translated so that callers see the built-ins' exception type; the text is kept, but no
      // argument position is attached.
      refuse(e.what());
    }
    auto out = std::make_shared<EvalResults>();
    out->setValue(VarType::const_, VarSubType::none, Value(result));
    return out;
  }
  return generateWaveform(name, args, std::move(scope));
}

void CustomFunctions::checkFunctionSupported(std::string const& name, std::int32_t mask) const {
  // The device type is read as bits, and each of them must be present in the mask: type 2 passes
  // with mask 3, since 2 & ~3 is 0, and is refused with mask 1.
  if ((static_cast<std::int32_t>(config.deviceType) & ~mask) != 0) {
    refuse(ErrorMessages::format(ErrorMessageT::FunctionNotOnDevice, name,
                                 AWGCompilerConfig::getAwgDeviceTypeString(config.deviceType)));
  }
}

// Puts the name in front of the arguments so that a direct waveform call and an explicit
// `generate` share one path. The position in an error moves back accordingly: 2 becomes 1, and 0
// stays 0 instead of going negative.
std::shared_ptr<EvalResults> CustomFunctions::generateWaveform(std::string const& name, Arguments const& args,
                                                               std::shared_ptr<Resources> scope) {
  Arguments withName;
  withName.reserve(args.size() + 1);
  withName.push_back(EvalResultValue{VarType::string, VarSubType::none, Value(name), AsmRegister(-1)});
  withName.insert(withName.end(), args.begin(), args.end());
  try {
    return generate(withName, std::move(scope));
  } catch (CustomFunctionsValueException const& e) {
    // `generate` counts the waveform's name as argument 0; the call being
    // evaluated here has no name argument, so its positions are one lower.
    throw CustomFunctionsValueException(e.what(), e.getPosition() == 0 ? 0 : e.getPosition() - 1);
  }
}

// Works in two outcomes: an unbound argument yields a placeholder wave, and otherwise the
// generator's own result is returned. The scope is not used.
std::shared_ptr<EvalResults> CustomFunctions::generate(Arguments const& args, std::shared_ptr<Resources>) {
  // The test for an empty list has to come first, since taking the front of an empty vector is
  // undefined.
  if (args.empty() || args.front().varType != VarType::string) refuse(errMsg[ErrorMessageT::GenerateExpectsString]);
  std::string const name = args.front().value.toString();
  if (args.size() == 1) refuse(ErrorMessages::format(ErrorMessageT::CalledWithoutArguments, name));
  auto result = std::make_shared<EvalResults>();
  WaveformGenerator::Arguments values;
  values.reserve(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto const& arg = args[i];
    // Arguments are examined from left to right and the first special one decides: a variable
    // before an unbound parameter is refused, while one after it is not reached because the
    // placeholder has been returned already.
    if (arg.varType == VarType::var) refuse(ErrorMessages::format(ErrorMessageT::VarArgumentsRefused, name));
    if (arg.subType == VarSubType::arg) {
      // A parameter not bound yet: the waveform is made once the function
      // is called with values.
      result->setValue(VarType::wave, VarSubType::arg, Value(std::string()));
      return result;
    }
    // Only the value is passed on. Index i here becomes i - 1 in `values`, which is argument i in
    // the generator's counting from 1.
    values.push_back(arg.value);
  }
  try {
    return waveformGenerator->eval(name, values);
  } catch (WaveformGeneratorException const& e) {
    // Throws from inside the handler, so the handler below does not see this exception; it goes
    // straight to the caller, without a position.
    refuse(e.what());
  } catch (WaveformGeneratorValueException const& e) {
    // The generators count their arguments from 1 (0: none in particular),
    // which is the position in this call, where the name is argument 0.
    throw CustomFunctionsValueException(e.what(), e.argument());
  }
}

}  // namespace tolva
