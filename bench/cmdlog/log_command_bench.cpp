// The command log writes each entry with its own flush, so that a script
// survives a crash of the program that records it. This measures 100,000 double
// sets logged as Python lines into a file, beside the same lines made with one
// fmt::format call each and written to the same kind of file stream without
// and with a flush per line, and prints the ratios.
//
// Each iteration writes a fresh file in a temporary folder; the buffers of the
// stream and the page cache are warm after the first iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "cmdlog/api_commands_info.h"
#include "cmdlog/log_command.h"

namespace {

constexpr int recordsPerRun = 100000;

std::string const paths[] = {
    "/dev1234/sigouts/0/amplitudes/0", "/dev1234/sigouts/0/amplitudes/1", "/dev1234/sigouts/1/amplitudes/0",
    "/dev1234/sigouts/1/amplitudes/1", "/dev1234/demods/0/rate",          "/dev1234/demods/1/rate",
    "/dev1234/oscs/0/freq",            "/dev1234/oscs/1/freq"};

std::filesystem::path const& folder() {
  static std::filesystem::path const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolva-cmdlog-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::map<std::string, double>& secondsPerRecord() {
  static std::map<std::string, double> results;
  return results;
}

void finish(benchmark::State& state, std::string const& name, double seconds) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * recordsPerRun,
                                                 benchmark::Counter::kIsRate);
  // With repetitions, the best run stands for the case: the others waited for
  // the machine.
  double const perRecord = seconds / (static_cast<double>(state.iterations()) * recordsPerRun);
  auto [it, fresh] = secondsPerRecord().try_emplace(name, perRecord);
  if (!fresh) it->second = std::min(it->second, perRecord);
}

void BM_LogCommandPython(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    std::ofstream file(folder() / "logger.py", std::ios::trunc);
    tolva::LogCommand log(file, 0xffffffff);
    log.updateStyle(2);
    for (int i = 0; i < recordsPerRun; ++i) {
      log.log(tolva::SetDoubleInfo(paths[i % 8], i * 0.001));
    }
    file.close();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish(state, "logger", seconds);
}

template <bool FlushEachLine>
void BM_FmtReference(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    std::ofstream file(folder() / "reference.py", std::ios::trunc);
    for (int i = 0; i < recordsPerRun; ++i) {
      file << fmt::format("daq.setDouble('{}', {:.8f})", paths[i % 8], i * 0.001) << '\n';
      if constexpr (FlushEachLine) file.flush();
    }
    file.close();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish(state, FlushEachLine ? "fmt+flush" : "fmt", seconds);
}

}  // namespace

BENCHMARK(BM_LogCommandPython)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FmtReference<false>)->Name("BM_FmtReference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FmtReference<true>)->Name("BM_FmtReferenceFlushEachLine")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto const& r = secondsPerRecord();
  if (r.contains("logger") && r.contains("fmt") && r.contains("fmt+flush")) {
    fmt::print("lines/s: logger {:.0f}, fmt {:.0f}, fmt with a flush per line {:.0f}\n", 1 / r.at("logger"),
               1 / r.at("fmt"), 1 / r.at("fmt+flush"));
    fmt::print("logger / fmt: {:.2f}x the time; logger / fmt with a flush per line: {:.2f}x\n",
               r.at("logger") / r.at("fmt"), r.at("logger") / r.at("fmt+flush"));
  }
  std::filesystem::remove_all(folder());
  return 0;
}
