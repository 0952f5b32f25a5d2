#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wavl/builtins/play_args.h"
#include "wavl/frontend/eval_result_value.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/math_compiler.h"
#include "wavl/nodemaps/node_map.h"

namespace tolva {

class AsmCommands;
class NodeMap;
class Resources;
class WavetableFront;
class WaveformGenerator;
struct AWGCompilerConfig;
struct DeviceConstants;
struct WaveformFront;

// A refused built-in call; the compiler reports the text as a compile error.
class CustomFunctionsException : public std::exception {
 public:
  explicit CustomFunctionsException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "CustomFunctions Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// A refused argument value: its 0-based position in the call, and the name of
// the variable passed there once the compiler has filled it in.
class CustomFunctionsValueException : public std::exception {
 public:
  CustomFunctionsValueException(std::string message, std::uint64_t position)
      : message_(std::move(message)), position_(position) {}
  char const* what() const noexcept override {
    return message_.empty() ? "CustomFunctions Exception" : message_.c_str();
  }
  std::uint64_t getPosition() const { return position_; }
  std::string const& getVarName() const { return varName_; }
  void setVarName(std::string name) { varName_ = std::move(name); }

 private:
  std::string message_;
  std::uint64_t position_;
  std::string varName_;
};

// How a program writes a device node.
enum class AccessMode : std::int32_t { soft = 0, direct = 1, custom = 2 };

// The built-in functions of the language. A call goes, in this order, through
// the deprecated names (a warning), the names refused in FIFO play mode, the
// library's own handlers, the compile-time math functions, and last the
// waveform generators.
class CustomFunctions {
 public:
  using Arguments = std::vector<EvalResultValue>;
  using Handler = std::function<std::shared_ptr<EvalResults>(Arguments const&, std::shared_ptr<Resources>)>;
  using WarningCallback = std::function<void(std::string const&)>;

  static char const* const constDeviceSampleRate;
  static char const* const constAwgMonitorTrigger;
  static char const* const constAwgIntegrationTrigger;
  static char const* const constAwgIntegrationArm;

  CustomFunctions(AWGCompilerConfig const& config, DeviceConstants const& deviceConstants,
                  std::shared_ptr<WavetableFront> wavetable, std::shared_ptr<WaveformGenerator> waveformGenerator,
                  std::shared_ptr<AsmCommands> asmCommands, WarningCallback warningCallback);
  ~CustomFunctions();
  CustomFunctions(CustomFunctions const&) = delete;
  CustomFunctions& operator=(CustomFunctions const&) = delete;

  // Whether a program may not define a function of this name.
  bool functionExists(std::string const& name) const;
  std::shared_ptr<EvalResults> call(std::string const& name, Arguments const& args,
                                    std::shared_ptr<Resources> scope);
  // Throws CustomFunctionsException (message 73) when the target is not in
  // the mask of device types.
  void checkFunctionSupported(std::string const& name, std::int32_t mask) const;
  // A waveform generator called by its own name.
  std::shared_ptr<EvalResults> generateWaveform(std::string const& name, Arguments const& args,
                                                std::shared_ptr<Resources> scope);
  // generate(name, values...): runs a waveform generator by name.
  std::shared_ptr<EvalResults> generate(Arguments const& args, std::shared_ptr<Resources> scope);

  void setGlobalScope(std::shared_ptr<Resources> scope) { globalScope = std::move(scope); }

  std::vector<NodeMapItem> const& getNodeAccessList() const { return nodeAccessList; }
  std::unordered_map<NodeMapItem, std::set<AccessMode>> const& getNodeToModeMap() const { return nodeToModeMap; }
  std::set<std::string> const& getRequiredOptions() const { return requiredOptions; }
  std::int32_t getExternalTriggerKind() const { return externalTriggerKind; }

  // What the shared play code does for a call.
  enum SubFunc : std::int32_t { prefetchWaves = 0, playWaves = 1, playAuxWaves = 2, playWavesNow = 3, playOnTrigger = 4 };

  // Length checks: the first throws, the others warn and return the length
  // to play.
  void checkWaveformMinLengthTrig(std::shared_ptr<WaveformFront> const& wave) const;
  std::int32_t checkPlayMinLength(std::int32_t length) const;
  std::int32_t checkPlayAlignment(std::int32_t length) const;
  void checkOffspecWaveLength(std::shared_ptr<WaveformFront> const& wave, std::int32_t minimum) const;
  // Whether the device has the option; one it has is recorded as required.
  bool optionAvailable(std::string const& name);
  // The oscillators a program may reset: on the two-channel generation its
  // share by grouping and AWG index, on the later one the lowest bits.
  bool oscMaskCheckBrenik(std::uint32_t mask);
  std::int32_t oscMaskSetAllBrenik();
  bool oscMaskCheckCeldra(std::uint32_t mask) const;
  std::uint32_t oscMaskSetAllCeldra() const;
  // The optional second argument of a feedback read or table play: the cycles
  // to wait, stored to user register 111.
  std::shared_ptr<EvalResults> setWaitCyclesReg(Arguments const& args, std::shared_ptr<EvalResults> result,
                                                std::shared_ptr<Resources> const& scope);

  // The shared play code.
  std::shared_ptr<EvalResults> play(Arguments const& args, std::shared_ptr<Resources> const& scope, SubFunc sub);
  std::shared_ptr<WaveformFront> mergeWaveforms(Arguments const& waves, std::int16_t channelsPerCore, bool aux,
                                                std::string const& name, std::int32_t target, bool otherCore);
  std::shared_ptr<EvalResults> waitPlay(std::int32_t cycles, std::shared_ptr<Resources> const& scope);
  std::int32_t getWaitTime(std::int32_t samples, std::int32_t rate) const;
  std::shared_ptr<EvalResults> playIndexed(Arguments const& args, std::shared_ptr<Resources> const& scope,
                                           SubFunc sub);

  // Device node writes and the node list of the program.
  std::shared_ptr<EvalResults> writeToNode(EvalResultValue path, EvalResultValue value, EvalResultValue extra,
                                           std::shared_ptr<Resources> const& scope);
  void initNodeMap();
  NodeMapItem lookupNode(std::string const& path);
  void addNodeAccess(NodeMapItem const& item, AccessMode mode);
  std::uint32_t getNodeAddress(NodeMapItem const& item) const;
  std::set<AccessMode> const& getAccessModes(NodeMapItem const& item) const;
  double getSampleClock() const;
  std::shared_ptr<EvalResults> addSyncCommand(std::shared_ptr<EvalResults> result,
                                              std::shared_ptr<Resources> const& scope);
  std::shared_ptr<EvalResults> addWaitCycles(std::int32_t cycles, std::shared_ptr<EvalResults> result,
                                             std::shared_ptr<Resources> const& scope);
  std::shared_ptr<EvalResults> writeLS64bit(std::uint64_t value, std::int32_t low, std::int32_t high,
                                            std::shared_ptr<EvalResults> result,
                                            std::shared_ptr<Resources> const& scope);

  // The text of error() and info().
  std::string printF(Arguments const& args, std::string const& name) const;

 private:
  using Member = std::shared_ptr<EvalResults> (CustomFunctions::*)(Arguments const&, std::shared_ptr<Resources>);
  void registerHandlers();
  void warn(std::string const& text) const {
    if (warningCallback) warningCallback(text);
  }
  // The external-trigger kind a program uses: DIO (1) or the link (2).
  void setExternalTriggerKind(std::int32_t kind);
  // Appends a placeholder entry; the first node becomes the result's, later
  // ones follow it.
  static void appendPlaceholder(EvalResults& result, AsmList::Asm const& entry);
  // A predeclared constant of the program's scope as an int.
  static std::int32_t constant(std::shared_ptr<Resources> const& scope, std::string const& name);
  bool newerGeneration() const;
  // Records a node touched by a dedicated built-in; a path missing from the
  // device's map is passed over.
  void recordCustomNode(std::string const& path);
  std::shared_ptr<EvalResults> loadAndWait(std::shared_ptr<Resources> const& scope, std::int32_t mask,
                                           std::int32_t value);
  std::shared_ptr<EvalResults> twoTriggerWait(Arguments const& args, std::shared_ptr<Resources> const& scope,
                                              std::string const& name, std::string const& prefix, bool analog);
  std::shared_ptr<EvalResults> readTrigger(Arguments const& args, std::shared_ptr<Resources> const& scope,
                                           std::string const& name);
  std::shared_ptr<EvalResults> linkRead(Arguments const& args, std::shared_ptr<Resources> const& scope,
                                        std::string const& name, bool feedback);
  std::shared_ptr<EvalResults> sinePhase(Arguments const& args, std::string const& name, std::int32_t address);
  void sweepOscillatorCheck(Arguments const& args, std::string const& name);
  std::shared_ptr<EvalResults> zeroOrHold(Arguments const& args, std::string const& name, bool hold);
  // The own core's waveforms of an auxiliary play in the four output slots,
  // empty slots filled with zeros, interleaved into one channel.
  std::shared_ptr<WaveformFront> auxWaveform(std::vector<PlayArgs::WaveAssignment> const& own,
                                             std::string const& name);

  // Handlers, one per built-in (aliases share theirs).
  std::shared_ptr<EvalResults> randomSeed(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setUserReg(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getUserReg(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getSweeperLength(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setRate(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setPrecompClear(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> now(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> at(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> error(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> info(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> lock(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> unlock(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> sync(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getCnt(Arguments const& args, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> prefetch(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> prefetchIndexed(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWave(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWaveNow(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWaveDigTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWaveIndexed(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWaveIndexedNow(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playAuxWave(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playAuxWaveIndexed(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playZero(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playHold(Arguments const& args, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> wait(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitWave(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitAnaTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitDigTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitDIOTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitXbusTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitCntTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitDemodOscPhase(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitSineOscPhase(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitTimestamp(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitDemodSample(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitPlayQueueEmpty(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getAnaTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getDigTrigger(Arguments const& args, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> setDIO(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getDIO(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getDIOTriggered(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getXbusData(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getFeedback(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playDIOWave(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setWaveDIO(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWaveDIO(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> playWaveXbus(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> executeTableEntry(Arguments const& args, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> setInt(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setDouble(Arguments const& args, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> resetOscPhase(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setSinePhase(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> incrementSinePhase(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> configFreqSweep(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setSweepStep(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setOscFreq(Arguments const& args, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> setID(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> assignWaveIndex(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> waitQAResultTrigger(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getQAResult(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> startQAResult(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> startQAMonitor(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> startQA(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setPRNGSeed(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> getPRNGValue(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> setPRNGRange(Arguments const& args, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> resetRTLoggerTimestamp(Arguments const& args, std::shared_ptr<Resources> scope);

  AWGCompilerConfig const& config;
  DeviceConstants const& deviceConstants;
  std::shared_ptr<Resources> globalScope;
  std::shared_ptr<WavetableFront> wavetable;
  std::shared_ptr<WavetableFront> scratchWavetable;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<AsmCommands> asmCommands;
  std::unordered_map<std::string, Handler> handlers;
  std::unordered_map<std::string, std::vector<std::string>> deprecated;
  std::set<std::string> fifoIncompatible;
  MathCompiler mathCompiler;
  std::unique_ptr<NodeMap> nodeMap;
  std::unordered_map<NodeMapItem, std::set<AccessMode>> nodeToModeMap;
  std::unordered_map<NodeMapItem, std::uint32_t> nodeIndexMap;
  std::vector<NodeMapItem> nodeAccessList;
  std::unordered_set<std::string> assignedWaveNames;
  WarningCallback warningCallback;
  std::int32_t externalTriggerKind = 0;
  std::set<std::string> requiredOptions;
};

// Takes a trailing string argument off the list (which must not be empty) and
// returns its text.
std::optional<std::string> parseOptionalString(std::vector<EvalResultValue>& args);

}  // namespace tolva
