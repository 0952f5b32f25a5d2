// Predeclared constants of each target and the compile-time math functions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "wavl/backend/awg_assembler.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/math_compiler.h"
#include "wavl/waveforms/waveform.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

// The scope starts without a parent and is filled by init alone, so a lookup sees just what the
// target declares. A NaN rate stands for a configuration that sets none; whether
// DEVICE_SAMPLE_RATE then exists depends on the target.
std::shared_ptr<StaticResources> constantsOf(AwgDeviceType type, double sampleRate = std::nan("")) {
  AWGCompilerConfig config;
  config.deviceType = type;
  config.sampleRate = sampleRate;
  auto scope = std::make_shared<StaticResources>(nullptr);
  scope->init(config, getDeviceConstants(type));
  return scope;
}

// An empty optional means the name isn't declared, which keeps absence apart from a declared zero.
// The qualified call picks the Resources version of the lookup, whatever StaticResources itself
// defines. Both expectations are non-fatal, so a wrong type or flag is reported and the value is
// still compared.
std::optional<double> valueOf(StaticResources& scope, std::string const& name) {
  auto const* v = scope.Resources::getVariable(name);
  if (v == nullptr) return std::nullopt;
  EXPECT_EQ(v->type, VarType::const_);
  EXPECT_TRUE(v->initialized);
  return v->value.toDouble();
}

TEST(PredeclaredConstants, DependOnTheTarget) {
  struct Case {
    AwgDeviceType type;
    char const* name;
    std::optional<double> value;
  };
  // Rows with nullopt matter as much as those with numbers: they pin that a name stays undeclared
  // on that target. Several values are bit masks, so QA_INT_9 is 1 << 9 = 512 and QA_INT_ALL is
  // 2^10 - 1 = 1023 on the same target. AWG_TIME_TRIGGER is negative because bit 31, the index
  // given in the next row, is the sign bit of a 32-bit integer.
  Case const cases[] = {
      {AwgDeviceTypeAlvek, "AWG_RATE_1800MHZ", 0},
      {AwgDeviceTypeAlvek, "AWG_RATE_220KHZ", 13},
      {AwgDeviceTypeAlvek, "AWG_MONITOR_TRIGGER", 32},
      {AwgDeviceTypeAlvek, "AWG_INTEGRATION_ARM", 67043328},
      {AwgDeviceTypeAlvek, "XBUS_DATA_RAW", std::nullopt},
      {AwgDeviceTypeAlvek, "QA_INT_0", std::nullopt},
      {AwgDeviceTypeAlvek, "DEVICE_SAMPLE_RATE", 1.8e9},
      {AwgDeviceTypeBrenik, "DEVICE_SAMPLE_RATE", std::nullopt},
      {AwgDeviceTypeBrenik, "XBUS_DATA_RAW", 1024},
      {AwgDeviceTypeBrenik, "XBUS_DATA_BQTR_DECODER", 1026},
      {AwgDeviceTypeBrenik, "AWG_RATE_9P4MHZ", 8},
      {AwgDeviceTypeBrenik, "AWG_MONITOR_TRIGGER", std::nullopt},
      {AwgDeviceTypeDorvel, "QA_INT_ALL", 1023},
      {AwgDeviceTypeDorvel, "QA_INT_9", 512},
      {AwgDeviceTypeDorvel, "QA_GEN_0", std::nullopt},
      {AwgDeviceTypeDorvel, "XBUS_DATA_RAW", 0},
      {AwgDeviceTypeDorvel, "DEVICE_SAMPLE_RATE", 1.8e9},
      {AwgDeviceTypeCeldraQa, "QA_INT_15", 32768},
      {AwgDeviceTypeCeldraQa, "QA_GEN_ALL", 65535},
      {AwgDeviceTypeCeldraQa, "QA_GEN_NONE", 0},
      {AwgDeviceTypeCeldraQa, "XBUS_DATA_RAW", 0},
      {AwgDeviceTypeCeldraQa, "AWG_CHAN1", std::nullopt},
      {AwgDeviceTypeCeldraQa, "AWG_MARKER1", std::nullopt},
      {AwgDeviceTypeCeldraQa, "AWG_OSC_PHASE_START", std::nullopt},
      {AwgDeviceTypeCeldraQa, "AWG_USERREG_SWEEP_COUNT0", std::nullopt},
      {AwgDeviceTypeCeldraQa, "AWG_RATE_15P63MHZ", 7},
      {AwgDeviceTypeCeldraQcSg, "QA_DATA_PROCESSED", 4100},
      {AwgDeviceTypeCeldraQcSg, "XBUS_DATA_RAW", 4096},
      {AwgDeviceTypeCeldraSg, "QA_DATA_RAW", std::nullopt},
      {AwgDeviceTypeCeldraSg, "AWG_CHAN2", 2},
      {AwgDeviceTypeCeldraSg, "AWG_USERREG_SWEEP_COUNT1", 36},
      {AwgDeviceTypeCeldraSg, "AWG_TIME_TRIGGER", -2147483648.0},
      {AwgDeviceTypeCeldraSg, "AWG_TIME_TRIGGER_INDEX", 31},
      {AwgDeviceTypeCeldraSg, "AWG_XBUS_TRIGGER_INDEX", 25},
      {AwgDeviceTypeCeldraSg, "AWG_XBUS_TRIGGER", std::nullopt},
      {AwgDeviceTypeCeldraSg, "AWG_CNT_TRIGGER0", std::nullopt},
      {AwgDeviceTypeCeldraSg, "AWG_MAP_TRIGGER", 268435456},
      {AwgDeviceTypeCeldraSg, "AWG_DEMODRATE_TRIGGER8", 1048576},
      {AwgDeviceTypeCeldraSg, "AWG_TRIGGER8", 128},
      {AwgDeviceTypeCeldraSg, "AWG_ENABLE_CHAN2_SIGOUT2", 8},
      {AwgDeviceTypeCeldraSg, "M_SQRT1_2", 0.7071067811865476},
      {AwgDeviceTypeCeldraSg, "true", 1},
  };
  for (auto const& c : cases) {
    // A fresh scope for each row is needed because init can't run twice on the same one.
    auto scope = constantsOf(c.type);
    EXPECT_EQ(valueOf(*scope, c.name), c.value) << c.type << " " << c.name;
  }
}

TEST(PredeclaredConstants, SampleRateOfTheConfigurationWins) {
  // Brenik has no DEVICE_SAMPLE_RATE when the rate is NaN, as the table above shows, so the value
  // found here can only come from the configuration.
  auto scope = constantsOf(AwgDeviceTypeBrenik, 2.0e9);
  EXPECT_EQ(valueOf(*scope, "DEVICE_SAMPLE_RATE"), 2.0e9);
}

TEST(PredeclaredConstants, TruthValuesAreBooleanAndLast) {
  for (auto type : {AwgDeviceTypeAlvek, AwgDeviceTypeBrenik, AwgDeviceTypeDorvel, AwgDeviceTypeCeldraQa,
                    AwgDeviceTypeCeldraSg, AwgDeviceTypeCeldraQcSg}) {
    auto scope = constantsOf(type);
    // This reads the declaration order straight from the vector, so a constant appended after
    // "false" breaks the test.
    EXPECT_EQ(scope->variables.back().name, "false");
    EXPECT_EQ(scope->getVariableSubType("true"), VarSubType::bool_);
    // M_PI is the counterexample: a plain number must not carry the boolean subtype.
    EXPECT_EQ(scope->getVariableSubType("M_PI"), VarSubType::none);
    // A second init stops at the first name it meets again.
    AWGCompilerConfig config;
    config.deviceType = type;
    EXPECT_THROW(scope->init(config, getDeviceConstants(type)), ResourcesException);
  }
}

TEST(MathCompiler, EvaluatesFunctions) {
  MathCompiler const math;
  struct Case {
    char const* name;
    std::vector<double> args;
    double expected;
  };
  // The rows fix choices that are easy to change by accident. sign follows the sign bit, giving 1
  // for 0.0 and -1 for -0.0. log is base ten, so log(100) is 2, while ln is the natural logarithm.
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. An empty sum is 0.
  Case const cases[] = {
      {"sign", {0.0}, 1},           {"sign", {-0.0}, -1},          {"sign", {-3}, -1},
      {"log", {100}, 2},            {"log10", {100}, 2},           {"ln", {1}, 0},
      {"log2", {8}, 3},             {"log2", {3}, 1.5849625007211563},
      {"acos", {1}, 0},             {"acosh", {1}, 0},             {"round", {2.5}, 3},
      {"round", {-2.5}, -3},        {"max", {1, 3, 3}, 3},         {"min", {4, -1, 2}, -1},
      {"avg", {1, 2, 4}, 7.0 / 3},  {"sum", {5}, 5},               {"sum", {}, 0},
      {"pow", {2, 10}, 1024},       {"abs", {-0.0}, 0},            {"floor", {-1.5}, -2},
      {"ceil", {1.2}, 2},           {"atanh", {0}, 0},             {"atanh", {0.5}, 0.5493061443340548},
  };
  for (auto const& c : cases) {
    // The comparison is exact, with no tolerance, so a different but mathematically equal formula
    // may fail in the last bit.
    EXPECT_EQ(math.call(c.name, c.args), c.expected) << c.name;
  }
  // 0.0 and -0.0 compare equal, so the abs row in the table can't tell them apart; the sign bit
  // can.
  EXPECT_FALSE(std::signbit(math.abs(-0.0)));
  // Zero is still accepted by ln and yields minus infinity; the next test shows that -1 throws.
  EXPECT_EQ(math.ln(0), -std::numeric_limits<double>::infinity());
  // NaN never equals itself, so these two cases can't be rows of the table. Neither a negative
  // root nor an empty average throws.
  EXPECT_TRUE(std::isnan(math.sqrt(-4)));
  EXPECT_TRUE(std::isnan(math.avg({})));
}

TEST(MathCompiler, RefusesWithCatalogueMessages) {
  MathCompiler const math;
  // Turns the outcome into text, so a call that wrongly succeeds fails with a readable "no
  // exception". Exceptions of other types aren't caught and fail the test by themselves.
  auto message = [&](char const* name, std::vector<double> const& args) {
    try {
      math.call(name, args);
    } catch (MathCompilerException const& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message("ln", {-1}), "ln: invalid argument");
  // Just past the edge of the domain: acos(1) is accepted in the table above, and 1.0000001 is
  // refused.
  EXPECT_EQ(message("acos", {1.0000001}), "acos: invalid argument");
  EXPECT_EQ(message("acosh", {0.5}), "acosh: invalid argument");
  // For atanh the end points themselves are refused, since the function has poles at 1 and -1.
  EXPECT_EQ(message("atanh", {1}), "atanh: invalid argument");
  EXPECT_EQ(message("atanh", {-1}), "atanh: invalid argument");
  EXPECT_EQ(message("asin", {-2}), "asin: invalid argument");
  EXPECT_EQ(message("pow", {2}), "function 'pow' accepts exactly two arguments");
  EXPECT_EQ(message("pow", {1, 2, 3}), "function 'pow' accepts exactly two arguments");
  EXPECT_EQ(message("sin", {1, 2}), "function 'sin' accepts a single argument");
  EXPECT_EQ(message("sin", {}), "function 'sin' accepts a single argument");
  EXPECT_EQ(message("foo", {1}), "calling unknown function 'foo'");
  EXPECT_STREQ(MathCompilerException("").what(), "MathCompiler Exception");
}

TEST(MathCompiler, ReportsWhichCallsItTakes) {
  MathCompiler const math;
  // The last argument set to true drops the check of the argument count, but an unknown name is
  // still refused. With false, sin needs one argument and sum at least one, although calling sum
  // with none returns 0. A true result doesn't promise that the call succeeds: pow with three
  // arguments passes here and throws in call.
  EXPECT_FALSE(math.functionExists("sin", 2, false));
  EXPECT_TRUE(math.functionExists("sin", 2, true));
  EXPECT_TRUE(math.functionExists("sin", 1, false));
  EXPECT_FALSE(math.functionExists("sum", 0, false));
  EXPECT_TRUE(math.functionExists("sum", 0, true));
  EXPECT_TRUE(math.functionExists("pow", 3, false));
  EXPECT_FALSE(math.functionExists("foo", 1, true));
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

// Waveforms, tables and the assembler keep their own copy of the target's
// constants: the record they were built from may be a temporary or change
// afterwards, and neither may reach them.
TEST(DeviceConstantsCopies, StagesKeepTheConstantsTheyWereBuiltWith) {
  // A modifiable local record, so that it can be changed after the three objects have been built
  // from it.
  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeBrenik);
  Waveform wave("w", Waveform::File::gen, constants);
  wave.signal = Signal(std::vector<double>(3, 0.5), 1);
  WavetableFront table(constants, 0);
  AWGAssembler assembler(constants);
  std::uint32_t const expected = wave.getSizePerDevice();  // three samples padded to the minimal play length
  // Three samples are fewer than the minimal play length, so the size is that length times the
  // bits per sample, divided by 8 to give bytes.
  EXPECT_EQ(expected, constants.minPlayLength * constants.sampleBits / 8);

  // Each new value would show if a stage still looked at this record: waveforms would be padded to
  // 4096 samples, and a single register would leave no R5 for the instruction below.
  constants.minPlayLength = 4096;
  constants.playLengthGranule = 4096;
  constants.registerCount = 1;
  EXPECT_EQ(wave.getSizePerDevice(), expected);
  // This waveform is created after the change, so its size shows which constants the table hands
  // on.
  auto const made = table.newWaveform(Signal(std::vector<double>(3, 0.5), 1), "ones", {});
  EXPECT_EQ(made->getSizePerDevice(), expected);
  EXPECT_NO_THROW(assembler.assembleString("addi R5, R0, 1\n")) << assembler.getReport();

  // Built from a temporary, used afterwards.
  WavetableFront fromTemporary(getDeviceConstants(AwgDeviceTypeBrenik), 0);
  // The temporary record died at the end of the declaration above, so a table holding only a
  // reference to it would read a dead object here.
  EXPECT_EQ(fromTemporary.newWaveform(Signal(std::vector<double>(3, 0.5), 1), "ones", {})->getSizePerDevice(),
            expected);
}

}  // namespace
}  // namespace tolva
