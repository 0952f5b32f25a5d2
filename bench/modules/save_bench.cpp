// Saving module data.
//
// Continuous saving: what the module thread pays for saveCopy (mode 2) of 16
// demodulator nodes of 1,000 chunks of 1,000 samples, beside reading the same
// sample bytes once with memcpy (into a small reused buffer, so the figure is
// the read of the whole tree, warm destination). Two cases: the steady state,
// where one new chunk per node has arrived since the last save (what a running
// module meets on every pass), and the first save of the tree, which shares
// every chunk but the last of each node. Goals: the steady state at most 1 %
// of the memcpy; the first save at most 2.5 times the bound a copy of a
// node's chunk list meets: walking the lists of the tree from the back,
// reading each chunk's created timestamp (what the first save must read to
// choose its chunks), without copying, read from BM_FirstSaveBesideWalk
// (a save and a walk in every iteration, in turns, medians). The
// first save also counts the module thread's page faults per save ("faults"):
// run alone, its first save copies the last chunks into fresh pages, which on
// a virtual machine costs more than all the rest of it.
//
// CSV through the saver: one complete CSV save of a tree queued on a running
// background saver and waited for, beside CSVInterface::save on the same tree
// called directly. Goal: at most 1.1 times the direct save, read from
// BM_CsvSaverBesideDirect, which does one save of each kind in every
// iteration, in turns first, each timed on its own (wall clock), and takes
// the ratio of the two sides' medians: both meet the same load. Every save
// writes a new directory in a temporary folder; the folders are removed untimed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <boost/filesystem.hpp>

#include "base/threading/exception_carrier.h"
#include "files/csv/csv_interface.h"
#include "goals.h"
#include "pair_clocks.h"
#include "modules/framework/save_background.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace {

using namespace tolva;
namespace fs = boost::filesystem;

constexpr std::size_t kNodes = 16;
constexpr std::size_t kChunks = 1000;
constexpr std::size_t kSamples = 1000;

QxDataChunk<CoreDemodSample> demodChunk(std::uint64_t created, std::size_t samples) {
  QxDataChunk<CoreDemodSample> chunk;
  chunk.data.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    chunk.data[i].timestamp = created * samples + i;
    chunk.data[i].x = 0.5 * static_cast<double>(i);
    chunk.data[i].y = -0.25 * static_cast<double>(i);
    chunk.data[i].frequency = 1e6;
  }
  chunk.header->createdTimestamp = created;
  return chunk;
}

CoreNodeTree demodTree(std::size_t nodes, std::size_t chunks, std::size_t samples) {
  CoreNodeTree tree;
  for (std::size_t n = 0; n < nodes; ++n) {
    auto node = std::make_shared<QxData<CoreDemodSample>>(true);
    for (std::size_t c = 0; c < chunks; ++c) node->pushBackChunk(demodChunk(c + 1, samples));
    tree.insert("/dev1/demods/" + std::to_string(n) + "/sample", node);
  }
  return tree;
}

struct Folder {
  fs::path path = fs::temp_directory_path() / fs::unique_path("tolva-save-bench-%%%%-%%%%");
  Folder() { fs::create_directories(path); }
  ~Folder() {
    boost::system::error_code ec;
    fs::remove_all(path, ec);
  }
  void empty() const {
    for (fs::directory_iterator it(path), end; it != end; ++it) fs::remove_all(it->path());
  }
};

// Minor page faults of the calling thread so far.
double threadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt);
}

CoreNodeTree& bigTree() {
  static CoreNodeTree tree = demodTree(kNodes, kChunks, kSamples);
  return tree;
}

FileFormatProperties continuous(std::string const& directory) {
  FileFormatProperties p;
  p.format = 1;
  p.saveMode = 2;
  p.directory = directory;
  return p;
}

void BM_MemcpyOfTheSampleBytes(benchmark::State& state) {
  auto& tree = bigTree();
  std::vector<CoreDemodSample> buffer(kSamples);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (auto const& [path, node] : tree) {
      auto const& data = static_cast<QxData<CoreDemodSample> const&>(*node);
      for (auto const& chunk : data) {
        std::memcpy(buffer.data(), chunk->data.data(), chunk->data.size() * sizeof(CoreDemodSample));
        bytes += chunk->data.size() * sizeof(CoreDemodSample);
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel("reference: every sample byte read once, warm destination");
}

// One new chunk per node before each save; the saver is not started, so the
// queue is bounded by the drop of the oldest request, as on a saver that
// cannot keep up.
void BM_SaveCopyContinuousSteadyState(benchmark::State& state) {
  auto& tree = bigTree();
  threading::ExceptionCarrier carrier{4};
  Folder folder;
  auto saver = detail::SaveBackground::makeShared("SaveBackgroundBench", carrier, std::string());
  auto const props = continuous(folder.path.string());
  saver->saveCopy(tree, "b", props, "bench", DeviceType());
  std::uint64_t created = kChunks;
  std::vector<std::shared_ptr<QxData<CoreDemodSample>>> nodes;
  for (auto const& [path, node] : tree) nodes.push_back(std::static_pointer_cast<QxData<CoreDemodSample>>(node));
  for (auto _ : state) {
    state.PauseTiming();
    ++created;
    for (auto const& node : nodes) {
      node->pushBackChunk(demodChunk(created, kSamples));
      node->transfer(node->copyEmpty(), 1);  // the oldest goes: the tree keeps its size
    }
    state.ResumeTiming();
    saver->saveCopy(tree, "b", props, "bench", DeviceType());
  }
  state.SetLabel("module thread; one new chunk per node each save");
}

void BM_SaveCopyContinuousFirstSave(benchmark::State& state) {
  auto& tree = bigTree();
  threading::ExceptionCarrier carrier{4};
  Folder folder;
  auto const props = continuous(folder.path.string());
  double faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto saver = detail::SaveBackground::makeShared("SaveBackgroundBench", carrier, std::string());
    double const before = threadPageFaults();
    state.ResumeTiming();
    saver->saveCopy(tree, "b", props, "bench", DeviceType());
    state.PauseTiming();
    faults += threadPageFaults() - before;
    saver.reset();
    state.ResumeTiming();
  }
  state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
  state.SetLabel("module thread; finished chunks shared, the last of each node copied");
}

// Every node's chunks walked from the back, each chunk's created timestamp read.
void walkTheChunks(benchmark::State& state, CoreNodeTree const& tree) {
  std::uint64_t newest = 0;
  for (auto _ : state) {
    for (auto const& [path, node] : tree) {
      auto& data = static_cast<QxData<CoreDemodSample>&>(*node);
      for (auto it = data.rbegin(); it != data.rend(); ++it) newest = std::max(newest, (*it)->header->createdTimestamp);
    }
    benchmark::DoNotOptimize(newest);
  }
}

void BM_WalkOfTheChunkLists(benchmark::State& state) {
  walkTheChunks(state, bigTree());
  state.SetLabel("reference: every chunk's created timestamp read from the back, nothing copied");
}

// The same walk over a tree of the same shape whose chunks hold no samples:
// their chunk objects and headers lie side by side, a few to a page, where the
// big tree's lie one to a page of their own between the samples. The
// difference is what the walk pays for reaching a new page per chunk.
void BM_WalkOfChunksSideBySide(benchmark::State& state) {
  static CoreNodeTree const tree = demodTree(kNodes, kChunks, 0);
  walkTheChunks(state, tree);
  state.SetLabel("reference: the walk over chunks without samples, allocated side by side");
}

// The first save beside the walk of the same tree, in turns first, each timed
// on its own (wall clock), a fresh saver made untimed before each save; the
// medians of both sides (ms) and their ratio. A save and a walk each take a
// few hundred microseconds: the medians of many pairs, which meet the same
// load, are what the goal compares.
void BM_FirstSaveBesideWalk(benchmark::State& state) {
  auto& tree = bigTree();
  threading::ExceptionCarrier carrier{4};
  Folder folder;
  auto const props = continuous(folder.path.string());
  std::vector<double> times[2];
  bool saveFirst = false;
  std::uint64_t newest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto saver = detail::SaveBackground::makeShared("SaveBackgroundBench", carrier, std::string());
    state.ResumeTiming();
    for (int turn = 0; turn < 2; ++turn) {
      bool const save = (turn == 0) == saveFirst;
      double const start = bench::wallSeconds();
      if (save) {
        saver->saveCopy(tree, "b", props, "bench", DeviceType());
      } else {
        for (auto const& [path, node] : tree) {
          auto& data = static_cast<QxData<CoreDemodSample>&>(*node);
          for (auto it = data.rbegin(); it != data.rend(); ++it) {
            newest = std::max(newest, (*it)->header->createdTimestamp);
          }
        }
        benchmark::DoNotOptimize(newest);
      }
      times[save ? 1 : 0].push_back(bench::wallSeconds() - start);
    }
    saveFirst = !saveFirst;
    state.PauseTiming();
    saver.reset();
    state.ResumeTiming();
  }
  bench::setPairCounters(state, "save", times[1], "walk", times[0]);
  state.SetLabel("pairs in turns; medians");
}

CoreNodeTree& csvTree() {
  static CoreNodeTree tree = demodTree(4, 10, 10000);
  return tree;
}

// A running background saver of CSV files into `folder`.
struct CsvSaver {
  explicit CsvSaver(Folder const& folder)
      : saver(detail::SaveBackground::makeShared("SaveBackgroundBench", carrier, std::string())),
        props(continuous(folder.path.string())) {
    props.saveMode = 0;
    saver->start();
  }
  ~CsvSaver() { saver->stop(); }

  // One complete save: the tree copied and queued, and waited for.
  void save() {
    saver->saveCopy(csvTree(), "b", props, "bench", DeviceType());
    // Waking costs CPU time that the saver thread may need (a hyperthread
    // sibling, a loaded machine): a wake every 20 µs took a third of a core.
    // Every 500 µs adds at most that to a save of about 100 ms.
    while (saver->numPendingRequests() != 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

  threading::ExceptionCarrier carrier{4};
  std::shared_ptr<detail::SaveBackground> saver;
  FileFormatProperties props;
};

// CSVInterface::save of the tree into `folder`, as file `counter` of "d".
void csvDirect(Folder const& folder, std::uint64_t counter) {
  CSVInterface csv(folder.path.string(), "d", counter, 0, ";", false);
  csv.save(csvTree(), "C");
  csv.closeStructureXML();
}

void BM_CsvThroughTheSaver(benchmark::State& state) {
  csvTree();
  Folder folder;
  CsvSaver saver(folder);
  for (auto _ : state) {
    saver.save();
    state.PauseTiming();
    folder.empty();
    state.ResumeTiming();
  }
  state.SetLabel("copy, queue, write and wait");
}

void BM_CsvDirect(benchmark::State& state) {
  csvTree();
  Folder folder;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    csvDirect(folder, counter++);
    state.PauseTiming();
    folder.empty();
    state.ResumeTiming();
  }
  state.SetLabel("reference: CSVInterface::save on the same tree");
}

// A CSV save through the running saver and a direct one in each iteration,
// in turns first, each timed on its own; the medians of both sides (ms) and
// their ratio.
void BM_CsvSaverBesideDirect(benchmark::State& state) {
  csvTree();
  Folder folder;
  CsvSaver saver(folder);
  std::uint64_t counter = 0;
  std::vector<double> times[2];
  bool saverFirst = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool const throughSaver = (turn == 0) == saverFirst;
      double const start = bench::wallSeconds();
      if (throughSaver) {
        saver.save();
      } else {
        csvDirect(folder, counter++);
      }
      times[throughSaver ? 1 : 0].push_back(bench::wallSeconds() - start);
      state.PauseTiming();
      folder.empty();
      state.ResumeTiming();
    }
    saverFirst = !saverFirst;
  }
  bench::setPairCounters(state, "saver", times[1], "direct", times[0]);
  state.SetLabel("pairs in turns; medians");
}

BENCHMARK(BM_MemcpyOfTheSampleBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCopyContinuousSteadyState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveCopyContinuousFirstSave)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WalkOfTheChunkLists)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WalkOfChunksSideBySide)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstSaveBesideWalk)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_CsvDirect)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CsvThroughTheSaver)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CsvSaverBesideDirect)->Unit(benchmark::kMillisecond)->Iterations(15);

void goals(bench::Runs const& runs) {
  std::string const what = "continuous save, module thread's saveCopy of 16 nodes of 1,000 chunks, ";
  double const copy = runs.seconds("BM_MemcpyOfTheSampleBytes");
  double const steady = runs.seconds("BM_SaveCopyContinuousSteadyState");
  bench::goal(what + "steady state: time / memcpy of the sample bytes", steady / copy, "<=", 0.01,
              bench::si(steady, "s") + " beside " + bench::si(copy, "s") + " memcpy");
  // The first save reads every chunk's timestamp to choose its chunks: its bound is the walk that reads them.
  std::string const firstPair = "BM_FirstSaveBesideWalk";
  double const first = 1e-3 * runs.counter(firstPair, "save_ms");
  double const walk = 1e-3 * runs.counter(firstPair, "walk_ms");
  bench::goal(what + "first save: time / walk of the chunk lists (pairs in turns)",
              runs.counter(firstPair, "ratio"), "<=", 2.5,
              bench::si(first, "s") + " beside " + bench::si(walk, "s") + " walk");
  std::string const pair = "BM_CsvSaverBesideDirect";
  double const saver = 1e-3 * runs.counter(pair, "saver_ms");
  double const direct = 1e-3 * runs.counter(pair, "direct_ms");
  bench::goal("CSV save through the background saver: time / CSVInterface::save called directly (pairs in turns)",
              runs.counter(pair, "ratio"), "<=", 1.1,
              bench::si(saver, "s") + " beside " + bench::si(direct, "s") + " direct");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
