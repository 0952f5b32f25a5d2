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
// The goal (a save of a new file at least 0.5 times the rate of the fwrite,
// in every run) is read from a third pair, BM_MatSaveBesideFwrite: one save
// and one fwrite of the same bytes in each iteration, in turns first, each
// timed on its own (wall clock), so that both sides of a pair meet the same
// load and the same state of the file system's writeback; the figure is the
// ratio of the two sides' medians. The runs of each side alone above differ
// from run to run with whatever else the machine does between them.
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
#include "goals.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "pair_clocks.h"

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

// A save of the demodulator tree and an fwrite of as many bytes in each
// iteration, in turns first, each timed on its own; one untimed pass of each
// first. In the new-file handling every pass writes a new file, removed
// untimed after the pair. Reports the medians of both sides (ms) and the rate
// of the save over that of the fwrite, from the medians.
void BM_MatSaveBesideFwrite(benchmark::State& state) {
  bool const replace = state.range(0) == kReplace;
  auto const& tree = demodTree();
  std::uint64_t const bytes = saveAs(tree, "pair-size", 0);
  fs::remove(savedFile("pair-size", 0));
  std::vector<char> buffer(bytes, 1);
  auto const fwriteFile = [](std::uint64_t number) {
    return benchFolder() / ("pair-fwrite" + std::to_string(number) + ".bin");
  };
  auto const save = [&](std::uint64_t number) { saveAs(tree, "pair", number); };
  auto const write = [&](std::uint64_t number) {
    std::FILE* out = std::fopen(fwriteFile(number).c_str(), "wb");
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    std::fclose(out);
  };
  auto const remove = [&](std::uint64_t number) {
    fs::remove(savedFile("pair", number));
    fs::remove(fwriteFile(number));
  };
  std::uint64_t number = 0;
  save(number);
  write(number);
  std::vector<double> times[2];
  bool saveFirst = true;
  for (auto _ : state) {
    if (!replace) {
      state.PauseTiming();
      remove(number++);
      state.ResumeTiming();
    }
    for (int turn = 0; turn < 2; ++turn) {
      bool const isSave = (turn == 0) == saveFirst;
      double const start = tolva::bench::wallSeconds();
      if (isSave) {
        save(number);
      } else {
        write(number);
      }
      times[isSave ? 1 : 0].push_back(tolva::bench::wallSeconds() - start);
    }
    saveFirst = !saveFirst;
  }
  remove(number);
  double const saveSeconds = tolva::bench::medianOf(times[1]);
  double const fwriteSeconds = tolva::bench::medianOf(times[0]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * bytes));
  state.counters["save_ms"] = 1e3 * saveSeconds;
  state.counters["fwrite_ms"] = 1e3 * fwriteSeconds;
  state.counters["save_over_fwrite_rate"] = saveSeconds > 0 ? fwriteSeconds / saveSeconds : 0;
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.SetLabel(std::string("pairs in turns, medians; ") + handlingLabel(state));
}
BENCHMARK(BM_MatSaveBesideFwrite)
    ->ArgName("replace")
    ->Arg(kNewFile)
    ->Arg(kReplace)
    ->Iterations(2 * kTimedPasses)
    ->Unit(benchmark::kMillisecond);

void goals(tolva::bench::Runs const& runs) {
  std::string const pair = "BM_MatSaveBesideFwrite/replace:0";
  double const bytes = runs.counter(pair, "file_MiB") * (1 << 20);
  double const save = runs.counter(pair, "save_ms");
  double const fwrite = runs.counter(pair, "fwrite_ms");
  tolva::bench::goal("MAT save of a new file (demodulator, 1 M samples, and 2,000 scalars): rate / fwrite (pairs in turns)",
                     runs.counter(pair, "save_over_fwrite_rate"), ">=", 0.5,
                     tolva::bench::si(bytes / (1e-3 * save), "B/s") + " beside " +
                         tolva::bench::si(bytes / (1e-3 * fwrite), "B/s") + " fwrite");
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  int const result = tolva::bench::runWithGoals(argc, argv, goals);
  boost::system::error_code ignored;
  fs::remove_all(benchFolder(), ignored);
  return result;
}
