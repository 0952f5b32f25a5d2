// Time and memory of a MAT save: a demodulator node of a million samples plus
// 2,000 one-sample double nodes, beside an fwrite of as many bytes measured in
// the same run from a warm buffer. A second pair saves a tree of deep paths,
// where sizing and writing recurse through every level.
//
// Subject and reference run alike: one untimed pass first (the save that the
// peak figure measures; the fwrite of the buffer, written before), then the
// same fixed number of timed passes, each replacing the file the pass before
// wrote, so memory and page cache are warm for every timed pass. The peak
// figure is the growth of the process's resident high-water mark during the
// first save, into fresh memory (the mark reset before it through
// /proc/self/clear_refs), set beside the size of the file written and of one
// column of the demodulator's samples.
//
// The allocator keeps the heap it has grown (no trim threshold), as it does
// in a process that has once freed a large block: otherwise glibc hands the
// top of the heap back after every save whose elements happen to end there,
// and the next save faults the same memory in again, so that a pass measures
// where the last element landed rather than the writer.

#include <cstdint>
#include <cstdio>
#include <malloc.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "files/mat/mat_interface.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace {

namespace fs = boost::filesystem;

constexpr std::size_t kSamples = 1000000;
constexpr std::size_t kScalarNodes = 2000;
constexpr int kTimedPasses = 10;

fs::path benchFolder() {
  static auto const folder = [] {
    auto dir = fs::temp_directory_path() / fs::unique_path("tolva-mat-bench-%%%%");
    fs::create_directories(dir);
    return dir;
  }();
  return folder;
}

tolva::CoreNodeTree const& demodTree() {
  static auto const tree = [] {
    tolva::CoreNodeTree t;
    auto node = std::make_shared<tolva::QxData<tolva::CoreDemodSample>>(true);
    tolva::QxDataChunk<tolva::CoreDemodSample> chunk;
    chunk.data.resize(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
      auto& s = chunk.data[i];
      s.timestamp = 1000 + 7 * i;
      s.x = 1e-3 * static_cast<double>(i % 977);
      s.y = -1e-3 * static_cast<double>(i % 613);
      s.frequency = 1234567.891234567;
      s.phase = 0.25;
      s.dio = static_cast<std::uint32_t>(i);
      s.auxin0 = 0.5;
      s.auxin1 = -0.5;
    }
    node->pushBackChunk(std::make_shared<tolva::QxDataChunk<tolva::CoreDemodSample>>(std::move(chunk)));
    t.insert("/dev1/demods/0/sample", node);
    for (std::size_t i = 0; i < kScalarNodes; ++i) {
      t.insert("/dev1/settings/" + std::to_string(i % 50) + "/value" + std::to_string(i / 50),
               std::make_shared<tolva::QxData<tolva::CoreDouble>>(true, tolva::CoreDouble(i, 0.5 * i)));
    }
    return t;
  }();
  return tree;
}

// 100 leaves, each 150 path levels deep.
tolva::CoreNodeTree const& deepTree() {
  static auto const tree = [] {
    tolva::CoreNodeTree t;
    std::string prefix;
    for (int level = 0; level < 150; ++level) prefix += "/l" + std::to_string(level);
    for (int leaf = 0; leaf < 100; ++leaf) {
      t.insert("/d" + std::to_string(leaf) + prefix + "/x",
               std::make_shared<tolva::QxData<tolva::CoreDouble>>(true, tolva::CoreDouble(1, 1.0)));
    }
    return t;
  }();
  return tree;
}

long residentKiB(char const* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

std::uint64_t saveOnce(tolva::CoreNodeTree const& tree, std::string const& base) {
  tolva::MATInterfaceWrapper writer(benchFolder().string(), base, 0, 0);
  writer.save(tree);
  return writer.bytesSaved();
}

void saveBenchmark(benchmark::State& state, tolva::CoreNodeTree const& tree, std::string const& base) {
  // Memory first, before the timed saves leave freed pages with the allocator.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long const before = residentKiB("VmRSS:");
  std::uint64_t bytes = saveOnce(tree, base);
  long const peak = residentKiB("VmHWM:");
  for (auto _ : state) bytes = saveOnce(tree, base);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / 1024;
  state.counters["column_MiB"] = static_cast<double>(kSamples * sizeof(double)) / (1 << 20);
  state.SetLabel("warm: timed saves after an untimed one, heap kept");
}

void writeAll(std::vector<char> const& buffer) {
  std::FILE* out = std::fopen((benchFolder() / "fwrite.bin").c_str(), "wb");
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  std::fclose(out);
}

// The same number of bytes through fwrite from a buffer written before.
void fwriteBenchmark(benchmark::State& state, std::uint64_t bytes) {
  std::vector<char> buffer(bytes, 1);
  writeAll(buffer);
  for (auto _ : state) writeAll(buffer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel("warm: timed writes after an untimed one, from a buffer written before");
}

void BM_MatSaveDemodAndScalars(benchmark::State& state) { saveBenchmark(state, demodTree(), "demod"); }
BENCHMARK(BM_MatSaveDemodAndScalars)->Iterations(kTimedPasses)->Unit(benchmark::kMillisecond);

void BM_FwriteSameBytesAsDemodFile(benchmark::State& state) {
  fwriteBenchmark(state, saveOnce(demodTree(), "demod"));
}
BENCHMARK(BM_FwriteSameBytesAsDemodFile)->Iterations(kTimedPasses)->Unit(benchmark::kMillisecond);

void BM_MatSaveDeepPaths(benchmark::State& state) { saveBenchmark(state, deepTree(), "deep"); }
BENCHMARK(BM_MatSaveDeepPaths)->Iterations(kTimedPasses)->Unit(benchmark::kMillisecond);

void BM_FwriteSameBytesAsDeepFile(benchmark::State& state) { fwriteBenchmark(state, saveOnce(deepTree(), "deep")); }
BENCHMARK(BM_FwriteSameBytesAsDeepFile)->Iterations(kTimedPasses)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boost::system::error_code ignored;
  fs::remove_all(benchFolder(), ignored);
  return 0;
}
