/*
 * Builds a complete built-in library for a chosen device and gives tests short ways to call it and
 * to compare what comes back. A test calls make() first, since the other objects are null until
 * then; after that, call() runs a built-in, code() turns its output into text and failure() turns
 * a refusal into text. The static helpers build argument values of the different kinds. Scope,
 * registered waveforms and warnings live on between calls, until the next make() replaces or
 * clears them.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/builtins/custom_functions.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva::testing {

// One built-in library as a compilation sets it up, with the target's
// predeclared constants in scope; calls go through CustomFunctions::call.
class BuiltinsFixture : public ::testing::Test {
 protected:
  using Args = CustomFunctions::Arguments;

  // Can be called repeatedly in one test; the library, waveform table and scope are replaced, so
  // registers, access lists and the trigger kind start afresh.
  void make(AwgDeviceType type, std::function<void(AWGCompilerConfig&)> const& adjust = {}) {
    config = AWGCompilerConfig{};
    config.deviceType = type;
    config.fixedCacheOffset =
        type == AwgDeviceTypeBrenik || type == AwgDeviceTypeCeldraSg || type == AwgDeviceTypeCeldraQcSg;
    // Runs after the device defaults are in place and before anything is built from config, so it
    // can override them, cache offset included.
    if (adjust) adjust(config);
    constants = getDeviceConstants(type);
    warnings.clear();
    // One callback is handed to several objects, so their warnings end up in a single list in the
    // order they were raised.
    auto warn = [this](std::string const& text) { warnings.push_back(text); };
    front = std::make_shared<WavetableFront>(constants, 0);
    generator = std::make_shared<WaveformGenerator>(front, warn);
    commands = std::make_shared<AsmCommands>(config, front, warn);
    functions = std::make_unique<CustomFunctions>(config, constants, front, generator, commands, warn);
    auto statics = std::make_shared<StaticResources>(warn);
    // The device constants must be loaded before the scope is created on top, because
    // predeclared() looks names up through that scope.
    statics->init(config, constants);
    scope = std::make_shared<GlobalResources>(statics);  // registers count from 1 again
    functions->setGlobalScope(scope);
  }

  // The shared scope is passed to the call, so register numbers continue from one call to the
  // next. Exceptions pass through to the caller.
  std::shared_ptr<EvalResults> call(std::string const& name, Args const& args) {
    return functions->call(name, args, scope);
  }

  // The entries of a call: instructions as assembler text, placeholders as
  // "<type>".
  std::vector<std::string> code(std::string const& name, Args const& args) { return lines(*call(name, args)); }

  static std::vector<std::string> lines(EvalResults const& result) {
    std::vector<std::string> out;
    for (auto const& entry : result.asmList) {
      if (entry.node) {
        out.push_back("<" + typeName(entry.node->type) + ">");
        continue;
      }
      auto text = entry.assembler.str(false);
      // Drops the leading tab that str() puts before the mnemonic, so expectations can be written
      // without it.
      out.push_back(text.substr(text.find_first_not_of('\t')));
    }
    return out;
  }

  static std::string typeName(Node::NodeType type) {
    auto const text = Node(type, 0, 1).toString();  // "Node (asm id 0, type <name>)"
    auto const at = text.rfind("type ");
    // Skips the five characters of "type " and drops the closing bracket. For "type table)" the
    // tail is 11 characters long, and 11 - 6 = 5 leaves "table".
    return text.substr(at + 5, text.size() - at - 6);
  }

  // The refusal of a call: its text, "value@<position>: <text>" for a value
  // error, "" when the call succeeds.
  std::string failure(std::string const& name, Args const& args) {
    try {
      call(name, args);
    } catch (CustomFunctionsValueException const& e) {
      return "value@" + std::to_string(e.getPosition()) + ": " + e.what();
    } catch (CustomFunctionsException const& e) {
      return e.what();
    }
    return "";
  }

  // Differs from integer() in the type stored in Value: a double can carry a fraction, which some
  // built-ins warn about. Register -1 marks a value that lives in no register.
  static EvalResultValue constant(double v) { return {VarType::const_, VarSubType::none, Value(v), AsmRegister(-1)}; }
  static EvalResultValue integer(int v) { return {VarType::const_, VarSubType::none, Value(v), AsmRegister(-1)}; }
  static EvalResultValue cvar(double v) { return {VarType::cvar, VarSubType::none, Value(v), AsmRegister(-1)}; }
  static EvalResultValue boolean(bool v) { return {VarType::const_, VarSubType::bool_, Value(v), AsmRegister(-1)}; }
  // The value stays empty because it is not known while compiling; the register number is the
  // test's own choice and is not allocated from the scope.
  static EvalResultValue variable(int reg) { return {VarType::var, VarSubType::none, Value(), AsmRegister(reg)}; }
  static EvalResultValue text(std::string const& v) {
    return {VarType::string, VarSubType::none, Value(v), AsmRegister(-1)};
  }
  // Carries just the name, so a test that plays it registers a waveform under that name with
  // waveform() first.
  static EvalResultValue wave(std::string const& name) {
    return {VarType::wave, VarSubType::none, Value(name), AsmRegister(-1)};
  }
  // A parameter of a user function that no call has bound yet.
  static EvalResultValue unbound(EvalResultValue v) {
    v.subType = VarSubType::arg;
    return v;
  }
  // The constant comes from the current scope, so make() must have run for a device that declares
  // the name.
  EvalResultValue predeclared(std::string const& name) { return scope->readConst(name, eOUT); }

  // A generated waveform of that many samples per channel.
  std::shared_ptr<WaveformFront> waveform(std::string const& name, std::uint64_t length, std::uint16_t channels = 1) {
    // The signal holds length times channels values: 64 samples on two channels take 128.
    return front->newWaveform(name, Signal(length * channels, 0.5, 0, channels), "ones", {Value(name)});
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> front;
  std::shared_ptr<WaveformGenerator> generator;
  std::shared_ptr<AsmCommands> commands;
  std::unique_ptr<CustomFunctions> functions;
  std::shared_ptr<GlobalResources> scope;
  std::vector<std::string> warnings;
};

}  // namespace tolva::testing
