/*
 * Calls built-in functions through CustomFunctions, by name and with hand-made argument values,
 * and checks results, warnings and refusals. Each test first runs make(), which builds the objects
 * that the functions work on for one device type. Results come back as values plus an instruction
 * list, waveforms land in the shared WavetableFront, and warnings are collected in the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/custom_functions.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;

class Builtins : public ::testing::Test {
 protected:
  // Builds the whole chain anew; functions is null before the first call. The order matters: the
  // constants depend on the type, the generator and the commands share one front, and
  // CustomFunctions takes them all.
  void make(AwgDeviceType type, bool fifo = false) {
    config.deviceType = type;
    config.fifoPlay = fifo;
    constants = getDeviceConstants(type);
    front = std::make_shared<WavetableFront>(constants, 0);
    // The callback holds this fixture, so warnings from the generator, the commands and the
    // functions end up in the same list.
    auto warn = [this](std::string const& text) { warnings.push_back(text); };
    generator = std::make_shared<WaveformGenerator>(front, warn);
    commands = std::make_shared<AsmCommands>(config, front, warn);
    functions = std::make_unique<CustomFunctions>(config, constants, front, generator, commands, warn);
  }

  // A constant carries its value and register -1. A variable, below, carries a register and no
  // value, since what it holds is not known at compile time.
  static EvalResultValue constant(double v) { return {VarType::const_, VarSubType::none, Value(v), AsmRegister(-1)}; }
  static EvalResultValue variable(int reg) { return {VarType::var, VarSubType::none, Value(), AsmRegister(reg)}; }
  static EvalResultValue text(std::string const& v) {
    return {VarType::string, VarSubType::none, Value(v), AsmRegister(-1)};
  }

  // Tells the two exception types apart by the prefix "value: ". A call that throws neither gives
  // the string at the end, and any other exception fails the test.
  std::string refusal(std::string const& name, CustomFunctions::Arguments const& args) {
    try {
      functions->call(name, args, nullptr);
    } catch (CustomFunctionsException const& e) {
      return e.what();
    } catch (CustomFunctionsValueException const& e) {
      return std::string("value: ") + e.what();
    }
    return "";
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> front;
  std::shared_ptr<WaveformGenerator> generator;
  std::shared_ptr<AsmCommands> commands;
  std::unique_ptr<CustomFunctions> functions;
  std::vector<std::string> warnings;
};

TEST_F(Builtins, NamesThatAProgramMayNotDefine) {
  make(AwgDeviceTypeAlvek);
  for (char const* name : {"sqrt", "gauss", "getTrigger", "setUser"}) EXPECT_TRUE(functions->functionExists(name));
  EXPECT_FALSE(functions->functionExists("myOwnFunction"));
}

TEST_F(Builtins, MathFunctionsComputeAtCompileTime) {
  make(AwgDeviceTypeAlvek);
  // The root is worked out during the call: the answer is a const value and no instruction is
  // emitted. A variable has no value yet at that point, so it has to be refused.
  auto const result = functions->call("sqrt", {constant(16.0)}, nullptr);
  ASSERT_EQ(result->values.size(), 1u);
  EXPECT_EQ(result->values[0].varType, VarType::const_);
  EXPECT_DOUBLE_EQ(result->values[0].value.toDouble(), 4.0);
  EXPECT_TRUE(result->asmList.empty());
  EXPECT_EQ(refusal("sqrt", {variable(3)}), "function 'sqrt' expects only const arguments");
}

TEST_F(Builtins, EverythingElseGoesToTheWaveformGenerators) {
  make(AwgDeviceTypeAlvek);
  // The value returned is the name under which the new waveform is found in the front.
  auto const wave = functions->call("zeros", {constant(64)}, nullptr);
  ASSERT_EQ(wave->values.size(), 1u);
  EXPECT_EQ(wave->values[0].varType, VarType::wave);
  EXPECT_TRUE(front->waveformExists(wave->values[0].value.toString()));

  // The messages show the order of the checks: missing arguments first, then var arguments, and
  // the name last. So it takes a call with a constant to have the function reported as unknown.
  EXPECT_EQ(refusal("nosuch", {}), "called function 'nosuch' without arguments; string or const arguments expected");
  EXPECT_EQ(refusal("nosuch", {variable(2)}), "nosuch can't be called with var arguments");
  EXPECT_EQ(refusal("nosuch", {constant(1)}), "value: calling unknown function 'nosuch'");
  try {
    functions->generate({constant(1), constant(2)}, nullptr);
    FAIL();
  } catch (CustomFunctionsException const& e) {
    EXPECT_STREQ(e.what(), "generate(string, const...) expects a string as first argument");
  }
}

TEST_F(Builtins, DeprecatedAndFifoRefusedNames) {
  make(AwgDeviceTypeBrenik, true);
  // What the call returns is left open here; the deprecation warning is what counts.
  refusal("getTrigger", {constant(1)});
  EXPECT_THAT(warnings, ElementsAre("function 'getTrigger' is deprecated, please use 'getDigTrigger' or 'getAnaTrigger'"));
  EXPECT_EQ(refusal("playWaveNow", {}), "function 'playWaveNow' is deprecated as not compatible with AWG FIFO architecture");
  EXPECT_EQ(refusal("sqrt", {constant(4)}), "");  // FIFO play refuses only its own list
}

TEST_F(Builtins, SupportIsCheckedByDeviceType) {
  make(AwgDeviceTypeBrenik, true);
  EXPECT_NO_THROW(functions->checkFunctionSupported("playWave", 55));
  try {
    functions->checkFunctionSupported("prefetchIndexed", 0);
    FAIL();
  } catch (CustomFunctionsException const& e) {
    EXPECT_STREQ(e.what(), "function 'prefetchIndexed' not supported on TQAWG devices");
  }
  EXPECT_THROW(functions->checkFunctionSupported("now", 5), CustomFunctionsException);
}

TEST_F(Builtins, AParameterNotYetBoundDefersTheWaveform) {
  make(AwgDeviceTypeAlvek);
  // The subtype arg marks a parameter that has no value yet, so the 0 in it must not be used. The
  // result carries the same mark, and the front stays empty because no gauss is generated from
  // that 0.
  EvalResultValue parameter = constant(0);
  parameter.subType = VarSubType::arg;
  auto const result = functions->generate({text("gauss"), parameter, constant(1)}, nullptr);
  ASSERT_EQ(result->values.size(), 1u);
  EXPECT_EQ(result->values[0].subType, VarSubType::arg);
  EXPECT_EQ(result->values[0].value.toString(), "");
  EXPECT_EQ(front->begin(), front->end());
}

}  // namespace
}  // namespace tolva
