// Parsing speed of the sequencer front end on large generated programs.

#include <benchmark/benchmark.h>

#include <string>

#include "wavl/frontend/parse_wavl.h"

namespace {

// The result has lines + 2 lines, because the two declarations of counter and w come before the
// loop and the generated statements use both names. Callers that report a rate must count them:
// 100,000 statements make 100,002 lines.
std::string manyLines(int lines) {
  std::string text = "var counter = 0;\nwave w = zeros(64);\n";
  for (int i = 0; i < lines; ++i) {
    switch (i % 4) {
      case 0:
        text += "counter = counter + " + std::to_string(i) + ";\n";
        break;
      case 1:
        text += "if (counter > 3) { playWave(w); } else { wait(10); }\n";
        break;
      case 2:
        // The newline must stay after the trailing comment, or the next generated statement would
        // become part of it.
        text += "setDouble(\"oscs/0/freq\", 1.5e6 * (counter & 7)); // tune\n";
        break;
      default:
        text += "repeat (4) { counter += 1; }\n";
        break;
    }
  }
  return text;
}

// The leading 1 counts as the first term, so the loop adds terms - 1 operators. With terms = 4 the
// text is "const x = 1 + 1 * 2 + 3;", so sums and products alternate.
std::string longExpression(int terms) {
  std::string text = "const x = 1";
  for (int i = 1; i < terms; ++i) {
    text += (i % 2 ? " + " : " * ") + std::to_string(i);
  }
  return text + ";\n";
}

void parse(benchmark::State& state, std::string const& text, int lines) {
  // One context serves every iteration and is built before the timing starts.
  tolva::WavlParserContext context;
  for (auto _ : state) {
    auto root = tolva::parseWavl(context, text);
    benchmark::DoNotOptimize(root);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

void BM_ParseProgram(benchmark::State& state) {
  static std::string const text = manyLines(100000);
  parse(state, text, 100002);
}

void BM_ParseLongExpression(benchmark::State& state) {
  static std::string const text = longExpression(10000);
  parse(state, text, 1);
}

}  // namespace

BENCHMARK(BM_ParseProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongExpression)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
