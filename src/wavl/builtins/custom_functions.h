#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wavl/frontend/eval_result_value.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/math_compiler.h"
#include "wavl/nodemaps/node_map.h"

namespace tolva {

class AsmCommands;
class Resources;
class WavetableFront;
class WaveformGenerator;
struct AWGCompilerConfig;
struct DeviceConstants;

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

 private:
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
  std::vector<NodeMapItem> nodeAccessList;
  std::unordered_map<NodeMapItem, std::set<AccessMode>> nodeToModeMap;
  std::unordered_set<std::string> assignedWaveNames;
  WarningCallback warningCallback;
  std::int32_t externalTriggerKind = 0;
  std::set<std::string> requiredOptions;
};

}  // namespace tolva
