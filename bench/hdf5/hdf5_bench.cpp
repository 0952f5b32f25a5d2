// The HDF5 export of streamed demodulator samples: one million samples in 100
// saves of 10000 into one growing file, beside references that write the same
// nine arrays of a million values:
// - raw H5Dwrite calls into contiguous datasets made at their final size;
// - h5py doing the same (one create_dataset with the data each);
// - h5py writing what the export writes: the nine datasets growing, chunked
//   by 10000, in the group /000/dev1/demods/0/sample, each of the 100 saves
//   extending and writing every dataset, then flushing the file.
// The export writes besides the root and group attributes, gathers each save's
// samples into their columns and checks that the file is still at its path.
// A second pair shows the export of 1000 chunked one-row CoreDouble nodes
// (each dataset flushed after its write) beside raw one-row datasets written
// with and without a flush each.
//
// Goal: the export of the streamed samples takes no longer than h5py writing
// the export's layout. The pair of one-row nodes has no goal; it shows what
// the export adds to the raw library's flushed writes.
//
// Files go to a fresh temporary folder, removed at exit; the files of an
// iteration are removed before it, untimed. The samples are built once, so
// their memory is warm.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <hdf5.h>

#include "files/hdf5/hdf5_interface.h"
#include "goals.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace {

namespace fs = boost::filesystem;

constexpr std::size_t kSamples = 1000000;
constexpr std::size_t kSaves = 100;
constexpr std::size_t kPerSave = kSamples / kSaves;
constexpr std::size_t kNodes = 1000;

// The temporary folder of the run, removed with what is in it at exit.
class BenchFolder {
 public:
  BenchFolder() : path_(fs::temp_directory_path() / fs::unique_path("tolva-hdf5-bench-%%%%-%%%%")) {
    fs::create_directories(path_);
  }
  ~BenchFolder() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  BenchFolder(BenchFolder const&) = delete;
  BenchFolder& operator=(BenchFolder const&) = delete;
  fs::path const& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path benchFolder() {
  static BenchFolder const folder;
  return folder.path();
}

fs::path freshFolder(std::string const& name) {
  fs::path const dir = benchFolder() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<tolva::CoreDemodSample> const& samples() {
  static auto const values = [] {
    std::vector<tolva::CoreDemodSample> v(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
      auto& s = v[i];
      s.timestamp = 1000 + 7 * i;
      s.x = 1e-3 * std::sin(i * 0.001);
      s.y = 1e-3 * std::cos(i * 0.001);
      s.frequency = 1234567.891234567;
      s.phase = 0.25;
      s.dio = static_cast<std::uint32_t>(i);
      s.trigger = 0;
      s.auxin0 = 0.5;
      s.auxin1 = -0.5;
    }
    return v;
  }();
  return values;
}

// The trees of the 100 saves, each with one streamed chunk of 10000 samples.
std::vector<tolva::CoreNodeTree> const& saves() {
  static auto const trees = [] {
    std::vector<tolva::CoreNodeTree> t(kSaves);
    for (std::size_t k = 0; k < kSaves; ++k) {
      auto node = std::make_shared<tolva::QxData<tolva::CoreDemodSample>>(true);
      tolva::QxDataChunk<tolva::CoreDemodSample> chunk;
      chunk.data.assign(samples().begin() + k * kPerSave, samples().begin() + (k + 1) * kPerSave);
      node->pushBackChunk(chunk);
      t[k].insert("/dev1/demods/0/sample", node);
    }
    return t;
  }();
  return trees;
}

// The 100 saves of a run through one interface, as a recording keeps one, or
// each through an interface of its own, which opens and looks up the file
// afresh.
void exportStreamedDemod(benchmark::State& state, bool interfacePerSave) {
  saves();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path const dir = freshFolder("export");
    state.ResumeTiming();
    std::optional<tolva::HDF5Interface> hdf5;
    for (auto const& tree : saves()) {
      if (interfacePerSave || !hdf5) {
        hdf5.emplace(dir.string(), "stream", 0, "daq", tolva::DeviceType(), 0, false,
                     tolva::FileFormatProperties::SingleFile);
      }
      benchmark::DoNotOptimize(hdf5->save(tree));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

void BM_ExportStreamedDemod(benchmark::State& state) { exportStreamedDemod(state, false); }
BENCHMARK(BM_ExportStreamedDemod)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ExportStreamedDemodInterfacePerSave(benchmark::State& state) { exportStreamedDemod(state, true); }
BENCHMARK(BM_ExportStreamedDemodInterfacePerSave)->Iterations(5)->Unit(benchmark::kMillisecond);

// The nine columns, converted once, written with one H5Dwrite each.
void BM_RawH5DwritePresized(benchmark::State& state) {
  std::vector<std::vector<double>> doubles(6, std::vector<double>(kSamples));
  std::vector<std::vector<std::uint64_t>> words(3, std::vector<std::uint64_t>(kSamples));
  for (std::size_t i = 0; i < kSamples; ++i) {
    auto const& s = samples()[i];
    double const d[6] = {s.auxin0, s.auxin1, s.frequency, s.phase, s.x, s.y};
    for (int k = 0; k < 6; ++k) doubles[k][i] = d[k];
    words[0][i] = s.dio;
    words[1][i] = s.timestamp;
    words[2][i] = s.trigger;
  }
  char const* doubleNames[6] = {"auxin0", "auxin1", "frequency", "phase", "x", "y"};
  char const* wordNames[3] = {"dio", "timestamp", "trigger"};
  for (auto _ : state) {
    state.PauseTiming();
    fs::path const file = freshFolder("raw") / "raw.h5";
    state.ResumeTiming();
    hid_t const f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hsize_t const n = kSamples;
    hid_t const space = H5Screate_simple(1, &n, nullptr);
    auto write = [&](char const* name, hid_t type, void const* data) {
      hid_t const d = H5Dcreate2(f, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
      H5Dclose(d);
    };
    for (int k = 0; k < 6; ++k) write(doubleNames[k], H5T_NATIVE_DOUBLE, doubles[k].data());
    for (int k = 0; k < 3; ++k) write(wordNames[k], H5T_NATIVE_UINT64, words[k].data());
    H5Sclose(space);
    H5Fclose(f);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_RawH5DwritePresized)->Unit(benchmark::kMillisecond);

enum class H5pyWrite { PresizedFresh, PresizedOver, ExportLayout };

// h5py writing the same nine arrays, timed around the interpreter's own clock:
// presized contiguous datasets into a fresh file each time as the export does,
// or over the file of the time before, which the file system makes write out
// the old file's replacement at its close; or the export's layout and saves
// into a fresh file (growing chunked datasets in the node's group, 100
// extensions and writes of each, a flush after each save).
void h5pyWrites(benchmark::State& state, H5pyWrite what) {
  int const mode = static_cast<int>(what);
  char const* const labels[] = {"fresh file", "over the file before", "export's layout in 100 saves, fresh file"};
  std::string const script = (benchFolder() / ("h5py_" + std::to_string(mode) + ".py")).string();
  {
    std::ofstream py(script);
    py << "import h5py, numpy, os, time, sys\n"
          "n, saves, mode = " << kSamples << ", " << kSaves << ", " << mode << "\n"
          "i = numpy.arange(n)\n"
          "cols = {'auxin0': numpy.full(n, 0.5), 'auxin1': numpy.full(n, -0.5),"
          " 'frequency': numpy.full(n, 1234567.891234567), 'phase': numpy.full(n, 0.25),"
          " 'x': 1e-3 * numpy.sin(i * 0.001), 'y': 1e-3 * numpy.cos(i * 0.001),"
          " 'dio': i.astype(numpy.uint64), 'timestamp': (1000 + 7 * i).astype(numpy.uint64),"
          " 'trigger': numpy.zeros(n, numpy.uint64)}\n"
          "if mode != 1 and os.path.exists(sys.argv[1]):\n"
          "    os.remove(sys.argv[1])\n"
          "t = time.perf_counter()\n"
          "with h5py.File(sys.argv[1], 'w') as f:\n"
          "    if mode != 2:\n"
          "        for name, values in cols.items():\n"
          "            f.create_dataset(name, data=values)\n"
          "    else:\n"
          "        step = n // saves\n"
          "        group = f.create_group('/000/dev1/demods/0/sample')\n"
          "        sets = {name: group.create_dataset(name, shape=(0,), maxshape=(None,), chunks=(step,),"
          " dtype=values.dtype) for name, values in sorted(cols.items())}\n"
          "        for k in range(saves):\n"
          "            for name, values in sorted(cols.items()):\n"
          "                d = sets[name]\n"
          "                d.resize(((k + 1) * step,))\n"
          "                d[k * step:(k + 1) * step] = values[k * step:(k + 1) * step]\n"
          "            f.flush()\n"
          "print(time.perf_counter() - t)\n";
  }
  std::string const command = "/usr/bin/python3 '" + script + "' '" + (benchFolder() / "h5py.h5").string() + "'";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) {
      state.SkipWithError("h5py not available");
      if (pipe != nullptr) pclose(pipe);
      break;
    }
    pclose(pipe);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
  state.SetLabel(labels[mode]);
}

// Argument 1: into a fresh file; 0: over the file before.
void BM_H5pyPresized(benchmark::State& state) {
  h5pyWrites(state, state.range(0) != 0 ? H5pyWrite::PresizedFresh : H5pyWrite::PresizedOver);
}
BENCHMARK(BM_H5pyPresized)->Arg(1)->Arg(0)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_H5pyExportLayout(benchmark::State& state) { h5pyWrites(state, H5pyWrite::ExportLayout); }
BENCHMARK(BM_H5pyExportLayout)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// 1000 chunked CoreDouble nodes of 10 samples each in one save: 2000 one-row
// datasets, each followed by a flush of the file.
void BM_ExportChunkedOneRowNodes(benchmark::State& state) {
  tolva::CoreNodeTree tree;
  for (std::size_t k = 0; k < kNodes; ++k) {
    auto node = std::make_shared<tolva::QxData<tolva::CoreDouble>>(true);
    node->setChunked(true);
    tolva::QxDataChunk<tolva::CoreDouble> chunk;
    for (std::size_t i = 0; i < 10; ++i) chunk.data.emplace_back(i, static_cast<double>(k + i));
    chunk.header->createdTimestamp = 100;
    node->pushBackChunk(chunk);
    tree.insert("/dev1/nodes/" + std::to_string(k) + "/value", node);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::path const dir = freshFolder("chunked");
    state.ResumeTiming();
    tolva::HDF5Interface hdf5(dir.string(), "chunked", 0, "sweeper", tolva::DeviceType(), 0, false,
                              tolva::FileFormatProperties::SingleFile);
    benchmark::DoNotOptimize(hdf5.save(tree));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_ExportChunkedOneRowNodes)->Unit(benchmark::kMillisecond);

// The same 2000 datasets in the same groups through the raw library, with a
// flush after each (argument 1) or none (0).
void BM_RawOneRowDatasets(benchmark::State& state) {
  bool const flush = state.range(0) != 0;
  std::vector<double> values(10, 1.5);
  std::vector<std::uint64_t> stamps(10, 7);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path const file = freshFolder("rawrows") / "rows.h5";
    state.ResumeTiming();
    hid_t const f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t const lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    hsize_t const n = 10;
    hid_t const space = H5Screate_simple(1, &n, nullptr);
    for (std::size_t k = 0; k < kNodes; ++k) {
      std::string const group = "/000/dev1/nodes/" + std::to_string(k) + "/value/";
      hid_t d = H5Dcreate2(f, (group + "value").c_str(), H5T_NATIVE_DOUBLE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      H5Dclose(d);
      if (flush) H5Fflush(f, H5F_SCOPE_GLOBAL);
      d = H5Dcreate2(f, (group + "timestamp").c_str(), H5T_NATIVE_UINT64, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, stamps.data());
      H5Dclose(d);
      if (flush) H5Fflush(f, H5F_SCOPE_GLOBAL);
    }
    H5Sclose(space);
    H5Pclose(lcpl);
    H5Fclose(f);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
  state.SetLabel(flush ? "flush after each dataset" : "no flush");
}
BENCHMARK(BM_RawOneRowDatasets)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void goals(tolva::bench::Runs const& runs) {
  using tolva::bench::goal;
  using tolva::bench::si;
  double const exported = runs.seconds("BM_ExportStreamedDemod");
  double const h5py = runs.seconds("BM_H5pyExportLayout");
  goal("HDF5 export of 1 M demodulator samples in 100 saves: time / h5py writing the same layout", exported / h5py,
       "<=", 1.0, si(kSamples / exported, "samples/s") + " beside " + si(kSamples / h5py, "samples/s") + " h5py");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
