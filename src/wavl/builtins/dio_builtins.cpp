// The DIO port, the link's data and the table plays.

#include "wavl/backend/asm_commands.h"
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

std::vector<EvalResultValue> ownWaveArguments(std::vector<PlayArgs::WaveAssignment> const& assignments) {
  std::vector<EvalResultValue> waves;
  for (auto const& assignment : assignments) {
    if (!PlayArgs::isFiller(assignment.wave)) waves.push_back(assignment.wave);
  }
  return waves;
}

// Routing bits of a table or DIO play: bit 7k + (c - 1) for channel c of the
// assignment at position k, also for assignments without a waveform name.
unsigned tableRoutingBits(std::vector<PlayArgs::WaveAssignment> const& assignments) {
  unsigned bits = 0x3FFF;
  for (std::size_t k = 0; k < assignments.size(); ++k) {
    for (std::uint32_t const c : assignments[k].channels) {
      std::uint64_t const bit = 7 * k + (c - 1);
      if (bit < 32) bits &= ~(1u << bit);
    }
  }
  return bits & 0x3FFF;
}

}  // namespace

std::shared_ptr<EvalResults> CustomFunctions::setDIO(Arguments const& args, std::shared_ptr<Resources>) {
  setExternalTriggerKind(1);
  if (args.size() != 1) refuse(ErrorMessageT::FunctionExpectsSingleValue, "setDIO");
  auto result = voidResult();
  auto const& value = args[0];
  if (isVar(value)) {
    result->addAssembler(asmCommands->sdio(value.reg));
  } else if (isConstArg(value)) {
    AsmRegister const reg = newRegister();
    result->asmList.append(asmCommands->addi32(reg, r0, Immediate(value.value.toInt())));
    result->addAssembler(asmCommands->sdio(reg));
  } else {
    refuse(ErrorMessageT::FunctionExpectsSingleValue, "setDIO");
  }
  recordCustomNode("_/dios/0/output");
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getDIO(Arguments const& args, std::shared_ptr<Resources>) {
  setExternalTriggerKind(1);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "getDIO");
  auto result = emptyResult();
  AsmRegister const reg = newRegister();
  result->addAssembler(asmCommands->ldio(reg));
  result->setValue(VarType::var, reg);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getDIOTriggered(Arguments const& args, std::shared_ptr<Resources>) {
  setExternalTriggerKind(1);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "getDIOTriggered");
  auto result = emptyResult();
  AsmRegister const reg = newRegister();
  result->addAssembler(asmCommands->ldiotrig(reg));
  result->setValue(VarType::var, reg);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::linkRead(Arguments const& args, std::shared_ptr<Resources> const& scope,
                                                       std::string const& name, bool feedback) {
  checkFunctionSupported(name, 62);
  setExternalTriggerKind(2);
  AwgDeviceType const type = config.deviceType;
  if (type == AwgDeviceTypeDorvel) {
    if (args.size() != 1) refuse(ErrorMessageT::ArgumentCount, name, 1, args.size());
  } else if (args.empty() || args.size() > 2) {
    refuse(ErrorMessageT::ArgumentCountEither, name, 1, 2, args.size());
  }
  if (!isExactConst(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, name);
  std::int32_t const dataType = args[0].value.toInt();
  bool const tableTypes =
      type == AwgDeviceTypeBrenik || type == AwgDeviceTypeCeldraSg || type == AwgDeviceTypeCeldraQcSg;
  std::int32_t address = -1;  // -1: the raw data through the DIO trigger state
  bool accepted = dataType == constant(scope, "XBUS_DATA_RAW");
  if (!accepted && tableTypes) {
    if (dataType == constant(scope, "XBUS_DATA_BQTR_REGISTER")) {
      accepted = true;
      address = 108;
    } else if (dataType == constant(scope, "XBUS_DATA_BQTR_DECODER")) {
      accepted = true;
      address = 107;
    }
  }
  if (!accepted && feedback && type == AwgDeviceTypeCeldraQcSg) {
    if (dataType == constant(scope, "QA_DATA_RAW")) {
      accepted = true;
      address = 192;
    } else if (dataType == constant(scope, "QA_DATA_PROCESSED")) {
      accepted = true;
      address = 193;
    }
  }
  if (!accepted) refuse(errMsg[feedback ? ErrorMessageT::InvalidFeedbackDataType : ErrorMessageT::InvalidXbusDataType]);
  auto result = setWaitCyclesReg(args, emptyResult(), scope);
  AsmRegister const reg = newRegister();
  if (type == AwgDeviceTypeCeldraQa) {
    result->addAssembler(asmCommands->ld(reg, Address{106}));
  } else if (address < 0) {
    result->addAssembler(asmCommands->ldiotrig(reg));
  } else {
    result->addAssembler(asmCommands->ld(reg, Address{static_cast<unsigned>(address)}));
  }
  result->setValue(VarType::var, reg);
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::getXbusData(Arguments const& args, std::shared_ptr<Resources> scope) {
  return linkRead(args, scope, "getXbusData", false);
}

std::shared_ptr<EvalResults> CustomFunctions::getFeedback(Arguments const& args, std::shared_ptr<Resources> scope) {
  return linkRead(args, scope, "getFeedback", true);
}

std::shared_ptr<EvalResults> CustomFunctions::playWaveDIO(Arguments const& args, std::shared_ptr<Resources>) {
  setExternalTriggerKind(1);
  checkFunctionSupported("playWaveDIO", 50);
  if (!args.empty()) refuse(ErrorMessageT::FunctionExpectsNoArguments, "playWaveDIO");
  auto result = voidResult();
  result->addAssembler(asmCommands->wvft(r0, 1 << deviceConstants.feedbackSourceShift));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::playWaveXbus(Arguments const& args, std::shared_ptr<Resources> scope) {
  checkFunctionSupported("playWaveXbus", 50);
  setExternalTriggerKind(2);
  if (args.empty() || args.size() > 2) refuse(ErrorMessageT::ArgumentCountEither, "playWaveXbus", 1, 2, args.size());
  if (!isExactConst(args[0])) refuse(ErrorMessageT::FunctionExpectsConst, "playWaveXbus");
  std::int32_t const dataType = args[0].value.toInt();
  std::int32_t selector = 0;
  if (dataType == constant(scope, "XBUS_DATA_RAW")) {
    selector = 1;
  } else if (dataType == constant(scope, "XBUS_DATA_BQTR_REGISTER")) {
    selector = 9;
  } else if (dataType == constant(scope, "XBUS_DATA_BQTR_DECODER")) {
    selector = 13;
  } else {
    refuse(errMsg[ErrorMessageT::InvalidXbusDataType]);
  }
  auto result = setWaitCyclesReg(args, emptyResult(), scope);
  result->addAssembler(asmCommands->wvft(r0, selector << deviceConstants.feedbackSourceShift));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::executeTableEntry(Arguments const& args,
                                                                std::shared_ptr<Resources> scope) {
  checkFunctionSupported("executeTableEntry", 50);
  if (args.empty()) refuse(ErrorMessageT::FunctionTooFewArguments, "executeTableEntry", 1, 0);
  auto result = setWaitCyclesReg(args, voidResult(), scope);
  auto const& entry = args[0];
  std::int32_t const bits = deviceConstants.feedbackSourceShift;
  if (isExactConst(entry)) {
    std::int32_t const m = entry.value.toInt();
    std::int32_t selector = 0;
    if (m == constant(scope, "XBUS_DATA_RAW")) {
      selector = 1;
    } else if (m == constant(scope, "XBUS_DATA_BQTR_REGISTER")) {
      selector = 9;
    } else if (m == constant(scope, "XBUS_DATA_BQTR_DECODER")) {
      selector = 13;
    } else if (config.deviceType == AwgDeviceTypeCeldraQcSg) {
      if (m == constant(scope, "QA_DATA_PROCESSED")) selector = 16;
      // Raw readout data cannot select a table entry.
      if (m == constant(scope, "QA_DATA_RAW")) refuse(errMsg[ErrorMessageT::ExecuteTableEntryInvalidConstant]);
    }
    if (selector != 0) {
      result->addAssembler(asmCommands->wvft(r0, selector << bits));
      return result;
    }
  }
  if (isVar(entry)) {
    result->addAssembler(asmCommands->wvft(entry.reg, 1 << (bits + 1)));
  } else if (isConstArg(entry)) {
    std::int32_t const m = entry.value.toInt();
    if (m < 0 || m > (1 << bits) - 1) refuse(errMsg[ErrorMessageT::ExecuteTableEntryInvalidIndex]);
    result->addAssembler(asmCommands->wvft(r0, m));
  } else {
    refuse(errMsg[ErrorMessageT::ExecuteTableEntryArgument]);
  }
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::setWaveDIO(Arguments const& args, std::shared_ptr<Resources>) {
  setExternalTriggerKind(1);
  checkFunctionSupported("setWaveDIO", 2);
  if (args.size() < 2) refuse(ErrorMessageT::FunctionTooFewArguments, "setWaveDIO", 2, args.size());
  // The DIO value selects the table entry: a compile-time number.
  if (!isExactConst(args[0])) refuse(errMsg[ErrorMessageT::SetWaveDioNotConst]);
  std::int32_t const dioValue = args[0].value.toInt();
  // The value is the entry's index in the table of the program's words,
  // whose fields lie one table length apart: beyond the table an entry would
  // be written over a field of another.
  if ((dioValue < 0 || dioValue > (1 << deviceConstants.feedbackSourceShift) - 1) && !isUnbound(args[0])) {
    refuseAt(ErrorMessages::format(ErrorMessageT::InvalidArgumentValue, 0, "setWaveDIO"), 0);
  }
  PlayArgs parsed(config, wavetable, warningCallback, "setWaveDIO", false);
  std::size_t const end = parsed.parse(args, 1);
  std::int32_t const rate = parseOptionalRate(args.begin(), args.end(),
                                              args.begin() + static_cast<std::ptrdiff_t>(end), "setWaveDIO", false);
  auto result = voidResult();
  if (parsed.hasArgParameter) return result;
  std::int32_t const length = parsed.getMaxSampleLength();
  auto const& own = parsed.coreAssignments[static_cast<std::size_t>(config.groupDeviceIndex)];
  if (own.empty()) return result;
  auto const waves = ownWaveArguments(own);
  unsigned const suppress = tableRoutingBits(own);
  auto const merged = mergeWaveforms(waves, static_cast<std::int16_t>(config.channelCount), false, "setWaveDIO",
                                     length, false);
  if (!wavetable->updateDioTableUsage(static_cast<std::uint64_t>(static_cast<std::uint32_t>(dioValue)),
                                      merged->getSizePerDevice())) {
    refuse(errMsg[ErrorMessageT::SetWaveDioTooLong]);
  }
  bool const firstEmpty = waves.size() >= 2 && valueText(waves.front()).empty();
  appendPlaceholder(*result, asmCommands->asmTable(dioValue, merged, config.groupDeviceIndex, firstEmpty, false, rate,
                                                   suppress, false, r0, length));
  return result;
}

std::shared_ptr<EvalResults> CustomFunctions::playDIOWave(Arguments const& args, std::shared_ptr<Resources> scope) {
  setExternalTriggerKind(1);
  checkFunctionSupported("playDIOWave", 5);
  if (args.empty()) refuse(ErrorMessageT::FunctionTooFewArguments, "playDIOWave", 1, 0);
  PlayArgs parsed(config, wavetable, warningCallback, "playDIOWave", false);
  std::size_t const end = parsed.parse(args);
  std::int32_t const rate = parseOptionalRate(args.begin(), args.end(),
                                              args.begin() + static_cast<std::ptrdiff_t>(end), "playDIOWave", false);
  if (rate < 2) refuse(errMsg[ErrorMessageT::DioSampleRateTooHigh]);
  auto result = voidResult();
  if (parsed.hasArgParameter) return result;
  std::int32_t const length = parsed.getMaxSampleLength();
  auto const& own = parsed.coreAssignments[static_cast<std::size_t>(config.groupDeviceIndex)];
  std::shared_ptr<WaveformFront> merged;
  unsigned suppress = 0x3FFF;
  bool firstEmpty = false;
  if (!own.empty()) {
    auto const waves = ownWaveArguments(own);
    suppress = tableRoutingBits(own);
    merged = mergeWaveforms(waves, static_cast<std::int16_t>(config.channelCount), false, "playDIOWave", length,
                            false);
    firstEmpty = waves.size() >= 2 && valueText(waves.front()).empty();
  }
  checkOffspecWaveLength(merged, static_cast<std::int32_t>(deviceConstants.minPlayLength));
  if (!merged && !config.fixedCacheOffset) {
    waveformGenerator->createDummyWaveform(length);
    appendPlaceholder(*result, asmCommands->asmDummyPlay());
    std::uint32_t const cycles = rate >= 32 ? 0 : (static_cast<std::uint32_t>(length) + 3) << rate;
    result->asmList.append(waitPlay(static_cast<std::int32_t>(cycles / 4), scope)->asmList);
    return result;
  }
  appendPlaceholder(*result, asmCommands->asmPlay({merged}, 0, firstEmpty, false, false, rate, suppress, false, r0,
                                                  length, AsmRegister(), 0));
  return result;
}

}  // namespace tolva
