// Time and memory of a MAT save: a demodulator node of a million samples plus
// 2,000 one-sample double nodes, beside an fwrite of as many bytes measured in
// the same run from a warm buffer. A second pair saves a tree of deep paths,
// where sizing and writing recurse through every level.
//
// Subject and reference run alike: one untimed pass first (the save that the
// peak figure measures; the fwrite of the buffer, written before), then the
// same fixed number of timed passes, so memory is warm for every timed pass.
// Each pair runs with the file handling of a recording and of a rewrite:
//   new file (/0): every pass writes a file that does not exist yet, the next
//     file number of a recording; the file of the pass is removed untimed.
//   replace (/1): every pass writes over the file the pass before wrote: the
//     save writes a new file and renames it over the old one, the fwrite
//     truncates the old one and writes into it. On ext4 the two differ in more
//     than the file handling: a rename over a file starts the writeback of the
//     new one at once (the file system's guard for replaced files), and the
//     inode it replaces is freed with its pages; a truncated file's pages that
//     were never written back are dropped without any I/O.
// A save of a new file allocates the file's blocks before it writes them (the
// fwrite, as a plain program does, has the file system reserve each block as
// it is written); a save that replaces a file does not.
// The peak figure is the growth of the process's resident high-water mark
// during the first save, into fresh memory (the mark reset before it through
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

#include "files/common/naming.h"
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

enum Handling : std::int64_t { kNewFile = 0, kReplace = 1 };

char const* handlingLabel(benchmark::State const& state) {
  return state.range(0) == kReplace ? "replacing the file of the pass before" : "a new file each pass, removed untimed";
}

// Saves `tree` as file `number` of `base` and returns the file's size.
std::uint64_t saveAs(tolva::CoreNodeTree const& tree, std::string const& base, std::uint64_t number) {
  tolva::MATInterfaceWrapper writer(benchFolder().string(), base, 0, number);
  writer.save(tree);
  return writer.bytesSaved();
}

fs::path savedFile(std::string const& base, std::uint64_t number) {
  return benchFolder() / tolva::makeSubDirectoryName(base, 0) / tolva::makeFileName(base, number, "mat");
}

// Runs `pass(number)` once untimed, then once per iteration; in the new-file
// handling each pass gets the next number and `remove(number)` runs untimed after it.
template <class Pass, class Remove>
std::uint64_t timedPasses(benchmark::State& state, Pass pass, Remove remove) {
  bool const replace = state.range(0) == kReplace;
  std::uint64_t number = 0;
  std::uint64_t bytes = pass(number);
  for (auto _ : state) {
    if (!replace) {
      state.PauseTiming();
      remove(number++);
      state.ResumeTiming();
    }
    bytes = pass(number);
  }
  remove(number);
  return bytes;
}

void saveBenchmark(benchmark::State& state, tolva::CoreNodeTree const& tree, std::string const& base) {
  auto const pass = [&](std::uint64_t number) { return saveAs(tree, base, number); };
  auto const remove = [&](std::uint64_t number) { fs::remove(savedFile(base, number)); };
  // Memory first, before the timed saves leave freed pages with the allocator.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long const before = residentKiB("VmRSS:");
  pass(0);
  long const peak = residentKiB("VmHWM:");
  remove(0);
  std::uint64_t const bytes = timedPasses(state, pass, remove);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / 1024;
  state.counters["column_MiB"] = static_cast<double>(kSamples * sizeof(double)) / (1 << 20);
  state.SetLabel(std::string("warm: timed saves after an untimed one, heap kept; ") + handlingLabel(state));
}

// The same number of bytes through fwrite from a buffer written before.
void fwriteBenchmark(benchmark::State& state, std::uint64_t bytes) {
  std::vector<char> buffer(bytes, 1);
  auto const file = [](std::uint64_t number) { return benchFolder() / ("fwrite" + std::to_string(number) + ".bin"); };
  auto const pass = [&](std::uint64_t number) {
    std::FILE* out = std::fopen(file(number).c_str(), "wb");
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    std::fclose(out);
    return bytes;
  };
  auto const remove = [&](std::uint64_t number) { fs::remove(file(number)); };
  timedPasses(state, pass, remove);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string("warm: timed writes after an untimed one, from a buffer written before; ") +
                 handlingLabel(state));
}

void handlings(benchmark::internal::Benchmark* b) {
  b->ArgName("replace")->Arg(kNewFile)->Arg(kReplace)->Iterations(kTimedPasses)->Unit(benchmark::kMillisecond);
}

void BM_MatSaveDemodAndScalars(benchmark::State& state) { saveBenchmark(state, demodTree(), "demod"); }
BENCHMARK(BM_MatSaveDemodAndScalars)->Apply(handlings);

void BM_FwriteSameBytesAsDemodFile(benchmark::State& state) {
  fwriteBenchmark(state, saveAs(demodTree(), "demod-size", 0));
}
BENCHMARK(BM_FwriteSameBytesAsDemodFile)->Apply(handlings);

void BM_MatSaveDeepPaths(benchmark::State& state) { saveBenchmark(state, deepTree(), "deep"); }
BENCHMARK(BM_MatSaveDeepPaths)->Apply(handlings);

void BM_FwriteSameBytesAsDeepFile(benchmark::State& state) { fwriteBenchmark(state, saveAs(deepTree(), "deep-size", 0)); }
BENCHMARK(BM_FwriteSameBytesAsDeepFile)->Apply(handlings);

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
