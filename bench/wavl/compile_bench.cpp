// Whole compilations through the compiler facade and through the compile
// entry point, each beside the parser alone on the same text, and the
// prefetch planner on a program whose waveforms do not fit into the cache
// together.
// Goal: the control-flow program's compile time grows at most 6x from
// 10,000 to 50,000 lines.

#include <benchmark/benchmark.h>

#include <string>

#include "base/errors/exception.h"
#include "goals.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/awg_compiler.h"
#include "wavl/compiler/compile_wavl.h"
#include "wavl/frontend/parse_wavl.h"
#include "wavl/prefetch/prefetch.h"
#include "wavl/waveforms/wavetable_front.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace {

constexpr int programLines = 10000;

// Declarations and assignments, one statement a line: run-time variables
// (as many as the registers hold), compile-time ones and constants.
std::string declarationsAndAssignments() {
  constexpr int vars = 12;
  std::string text;
  for (int i = 0; i < programLines; ++i) {
    std::string const name = "v" + std::to_string(i % vars);
    if (i < vars) {
      text += "var " + name + " = " + std::to_string(i) + ";\n";
    } else if (i % 4 == 0) {
      text += name + " = v" + std::to_string((i * 7) % vars) + ";\n";
    } else if (i % 4 == 1) {
      text += name + "++;\n";
    } else if (i % 4 == 2) {
      text += "cvar c" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    } else {
      text += "const k" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    }
  }
  return text;
}

void rate(benchmark::State& state, int lines = programLines) {
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CompileProgram(benchmark::State& state) {
  static std::string const text = declarationsAndAssignments();
  tolva::AWGCompilerConfig config;
  config.deviceType = tolva::AwgDeviceTypeCeldraSg;
  for (auto _ : state) {
    tolva::AWGCompiler compiler(config);
    compiler.compileString(text);
    benchmark::DoNotOptimize(compiler.getOpcode().data());
  }
  rate(state);
}

void BM_ParseSameProgram(benchmark::State& state) {
  static std::string const text = declarationsAndAssignments();
  tolva::WavlParserContext context;
  for (auto _ : state) {
    auto root = tolva::parseWavl(context, text);
    benchmark::DoNotOptimize(root);
  }
  rate(state);
}

// Arithmetic, comparisons, if/else and repeat over run-time and compile-time
// variables, ten lines a block, `lines` lines in all.
std::string controlFlow(int lines) {
  std::string text = "var v0 = 1; var v1 = 2; var v2 = 0; cvar c = 1;\n";
  for (int i = 1; i < lines; i += 10) {
    text +=
        "c = c + 3;\n"
        "v0 = v1 + c;\n"
        "if (v0 > 5) {\n"
        "  v1 = v0 - 2;\n"
        "} else {\n"
        "  v1 = v0 << 1;\n"
        "}\n"
        "repeat (4) { c = c * 2 % 97; }\n"
        "if (c > 50) { c = c - 50; }\n"
        "v2 = v2 + (v0 == 3);\n";
  }
  return text;
}

// The last line of a compiler's report: the check that refused the program.
std::string lastLine(std::string const& reason) {
  auto const end = reason.find_last_not_of('\n');
  auto const start = reason.rfind('\n', end);
  return reason.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// Compiles `text` for `device`; false, with the compiler's report in
// `reason`, when the compiler refuses it.
bool compiles(std::string const& text, char const* device, std::string& reason) {
  try {
    auto image = tolva::compileWavl(text, device, "", 0, "{}");
    benchmark::DoNotOptimize(image.first.data());
    return true;
  } catch (tolva::Exception const& e) {
    reason = e.what();
    return false;
  }
}

// 1,000, 10,000 and 50,000 lines, so that the cost per line shows whether a
// stage grows faster than the program. The largest program needs more
// instructions than the target holds: the compilation does all its work and
// is refused by the last check, which the counter "refused" and the label
// report (the figure is then that of the refused compilation).
// Every size is measured alike: one compilation first, untimed, so that no
// figure holds the process's first touch of the memory a compilation of that
// size needs, then repeated compilations for at least the minimum time (the
// 50,000-line one several times, not once).
void BM_CompileControlFlow(benchmark::State& state) {
  auto const lines = static_cast<int>(state.range(0));
  std::string const text = controlFlow(lines);
  bool refused = false;
  std::string reason;
  auto const compile = [&] { refused = !compiles(text, "RHVSG4", reason); };
  compile();
  for (auto _ : state) compile();
  rate(state, lines);
  state.counters["refused"] = refused ? 1 : 0;
  if (refused) state.SetLabel(lastLine(reason));
}

void BM_ParseControlFlow(benchmark::State& state) {
  auto const lines = static_cast<int>(state.range(0));
  std::string const text = controlFlow(lines);
  tolva::WavlParserContext context;
  for (auto _ : state) {
    auto root = tolva::parseWavl(context, text);
    benchmark::DoNotOptimize(root);
  }
  rate(state, lines);
}

// Loops unrolled up to the compiler's limit of passes (131,072), each of
// which compiles: a run-time variable counted up on every eighth pass (16,384
// instructions, for a device whose memory holds them), and loops of
// compile-time work alone through for, while and do-while (a few
// instructions). A pass that only repeats errors reported before ends the
// unrolling, so a loop whose body fails would be measured at its first pass:
// a refusal shows in the counter "refused" and in the label, as for the
// control flow above. As there, one compilation first, untimed, then
// repeated compilations for at least the minimum time.
struct UnrolledLoop {
  char const* device;
  char const* name;
  char const* text;
};
UnrolledLoop const unrolledLoops[] = {
    {"RHVSG4", "run-time variable every 8th pass",
     "var x = 0;\ncvar i;\nfor (i = 0; i < 131072; i++) { if (i % 8 == 0) { x = x + 1; } }\n"},
    {"VTRLI", "for, compile-time sum",
     "cvar c = 0;\ncvar i;\nfor (i = 0; i < 131072; i++) { c = (c + i) % 1009; }\nvar x = c;\n"},
    {"VTRLI", "while, compile-time counter",
     "cvar c = 0;\ncvar i = 0;\nwhile (i < 131072) { i = i + 1; c = (c + 3 * i) % 1013; }\nvar x = c;\n"},
    {"VTRLI", "do-while, compile-time product",
     "cvar c = 1;\ncvar i = 0;\ndo { c = c * 3 % 1019; i++; } while (i < 131072);\nvar x = c;\n"},
};

void BM_CompileUnrolledLoop(benchmark::State& state) {
  auto const& loop = unrolledLoops[state.range(0)];
  std::string const text = loop.text;
  bool refused = false;
  std::string reason;
  auto const compile = [&] { refused = !compiles(text, loop.device, reason); };
  compile();
  for (auto _ : state) compile();
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["passes/s"] = benchmark::Counter(131072.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.SetLabel(refused ? lastLine(reason) : std::string(loop.name));
}

// 2,000 plays cycling through 500 waveforms of 8,192 samples: 8 MB of
// waveforms against a cache of 128 kB.
void BM_PlanLoads(benchmark::State& state) {
  using namespace tolva;
  constexpr int plays = 2000;
  constexpr int waves = 500;
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  auto const constants = getDeviceConstants(config.deviceType);
  for (auto _ : state) {
    state.PauseTiming();
    auto front = std::make_shared<WavetableFront>(constants, 0);
    auto commands = std::make_shared<AsmCommands>(config, front, [](std::string const&) {});
    std::vector<std::shared_ptr<WaveformFront>> made;
    for (int i = 0; i < waves; ++i) {
      made.push_back(front->newWaveform(Signal(std::vector<double>(8192, 0.5), 1), "bench", {Value(i)}));
    }
    AsmList list;
    auto load = commands->asmLoadPlaceholder();
    auto root = load.node;
    list.append(load);
    std::shared_ptr<Node> last = root;
    for (int i = 0; i < plays; ++i) {
      auto entry = commands->asmPlay({made[static_cast<std::size_t>((i * 37) % waves)]}, 0, false, false, false, -1, 0,
                                     false, AsmRegister(-1), 0, AsmRegister(-1), 0);
      list.append(entry);
      last->next = entry.node;
      entry.node->parent = last;
      last = entry.node;
    }
    auto table = std::make_shared<WavetableIR>(*front, constants, 0);
    state.ResumeTiming();

    Prefetch planner(config, constants, commands, root, table, [](std::string const&) {}, {});
    planner.preparePlays();
    table->setUsedWaveforms(planner.getUsedWavesForDevice(0));
    table->assignWaveIndexImplicit();
    table->alignWaveformSizes();
    table->updateWaveforms(false, constants.mappedWaveformMemory);
    planner.placeLoads();
    auto placed = planner.fillInPlaceholders(list);
    benchmark::DoNotOptimize(placed.size());
  }
  state.counters["plays/s"] = benchmark::Counter(static_cast<double>(plays) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_CompileProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSameProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileControlFlow)->Arg(1000)->Arg(10000)->Arg(50000)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseControlFlow)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileUnrolledLoop)->DenseRange(0, 3)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanLoads)->Unit(benchmark::kMillisecond);

// Compile time grows no faster than about the program: five times the lines
// (10,000 to 50,000) take at most six times as long.
void goals(tolva::bench::Runs const& runs) {
  std::string const small = "BM_CompileControlFlow/10000";
  std::string const large = "BM_CompileControlFlow/50000";
  if (!runs.has(small) || !runs.has(large)) return;
  double const a = runs.seconds(large);
  double const b = runs.seconds(small);
  tolva::bench::goal("wavl compile of the control-flow program, 50,000 / 10,000 lines: time growth", a / b, "<=", 6.0,
                     tolva::bench::si(a, "s") + " beside " + tolva::bench::si(b, "s"));
}

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
