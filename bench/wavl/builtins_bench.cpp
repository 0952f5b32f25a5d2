// Programs made of built-in calls: waits, user-register and node writes and
// plays of 50 waveforms, compiled whole beside the parser alone on the same
// text; and the built-in calls alone, without a program around them. The
// program (3,500 lines, about four instructions a line) fits the target's
// 16,384 instructions, and the target is given the sample rate it requires,
// so that the figure is that of a compilation.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/errors/exception.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/builtins/custom_functions.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/awg_compiler.h"
#include "wavl/compiler/compile_wavl.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/parse_wavl.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace {

constexpr int programLines = 3500;
constexpr int waveforms = 50;

std::string builtinCalls() {
  std::string text;
  for (int w = 0; w < waveforms; ++w) {
    text += "wave w" + std::to_string(w) + " = gauss(256, 128, " + std::to_string(16 + w) + ");\n";
  }
  text += "var d = getDIO();\n";
  for (int i = waveforms + 1; i < programLines; ++i) {
    switch (i % 5) {
      case 0:
        text += "wait(" + std::to_string(10 + i % 100) + ");\n";
        break;
      case 1:
        text += "setUserReg(" + std::to_string(i % 16) + ", " + std::to_string(i) + ");\n";
        break;
      case 2:
        text += "setDouble(\"oscs/" + std::to_string(i % 8) + "/freq\", " + std::to_string(1000 + i) + ");\n";
        break;
      case 3:
        text += "playWave(w" + std::to_string(i % waveforms) + ");\n";
        break;
      default:
        text += "wait(d);\n";
        break;
    }
  }
  return text;
}

void rate(benchmark::State& state) {
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(programLines) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CompileBuiltinProgram(benchmark::State& state) {
  static std::string const text = builtinCalls();
  int compiled = 0;
  std::string refused;
  for (auto _ : state) {
    try {
      auto image = tolva::compileWavl(text, "TQAWG8", "", 0, R"({"samplerate": 2.4e9})");
      benchmark::DoNotOptimize(image.first.data());
      ++compiled;
    } catch (tolva::Exception const& e) {
      refused = e.what();
    }
  }
  rate(state);
  // "compiled" counts the compilations that gave an image; a program the
  // target refused would time only the work up to the check that refuses it.
  state.counters["compiled"] = compiled;
  if (compiled == 0) state.SkipWithError(("not compiled: " + refused).c_str());
}

void BM_ParseBuiltinProgram(benchmark::State& state) {
  static std::string const text = builtinCalls();
  tolva::WavlParserContext context;
  for (auto _ : state) {
    auto root = tolva::parseWavl(context, text);
    benchmark::DoNotOptimize(root);
  }
  rate(state);
}

// The same mix of calls handed to the built-in library directly.
void BM_BuiltinCallsAlone(benchmark::State& state) {
  using namespace tolva;
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeBrenik;
  config.fixedCacheOffset = true;
  auto const constants = getDeviceConstants(config.deviceType);
  auto const quiet = [](std::string const&) {};
  auto const constant = [](double v) {
    return EvalResultValue{VarType::const_, VarSubType::none, Value(v), AsmRegister(-1)};
  };
  for (auto _ : state) {
    auto front = std::make_shared<WavetableFront>(constants, 0);
    auto generator = std::make_shared<WaveformGenerator>(front, quiet);
    auto commands = std::make_shared<AsmCommands>(config, front, quiet);
    CustomFunctions functions(config, constants, front, generator, commands, quiet);
    auto statics = std::make_shared<StaticResources>(quiet);
    statics->init(config, constants);
    auto scope = std::make_shared<GlobalResources>(statics);
    functions.setGlobalScope(scope);
    std::vector<std::string> names;
    for (int w = 0; w < waveforms; ++w) {
      auto made = functions.call("gauss", {constant(256), constant(128), constant(16 + w)}, scope);
      names.push_back(made->values.at(0).value.toString());
    }
    auto const dio = functions.call("getDIO", {}, scope)->values.at(0);
    for (int i = waveforms + 1; i < programLines; ++i) {
      // Every line starts counting registers anew, as a statement would not.
      GlobalResources::regNumber = 1;
      std::shared_ptr<EvalResults> result;
      switch (i % 5) {
        case 0:
          result = functions.call("wait", {constant(10 + i % 100)}, scope);
          break;
        case 1:
          result = functions.call("setUserReg", {constant(i % 16), constant(i)}, scope);
          break;
        case 2:
          result = functions.call("setDouble",
                                  {EvalResultValue{VarType::string, VarSubType::none,
                                                   Value("oscs/" + std::to_string(i % 8) + "/freq"), AsmRegister(-1)},
                                   constant(1000 + i)},
                                  scope);
          break;
        case 3:
          result = functions.call(
              "playWave",
              {EvalResultValue{VarType::wave, VarSubType::none, Value(names[i % waveforms]), AsmRegister(-1)}}, scope);
          break;
        default:
          result = functions.call("wait", {dio}, scope);
          break;
      }
      benchmark::DoNotOptimize(result.get());
    }
  }
  rate(state);
}

}  // namespace

BENCHMARK(BM_CompileBuiltinProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBuiltinProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltinCallsAlone)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
