// Rows per second of the CSV export of demodulator samples, beside two
// references measured in the same run: a bare fmt::format_to loop writing the
// same text, and numpy.savetxt of the same columns ("; ", each column in the
// export's own format, so that both files keep the same: whole time stamps
// and counters, 14 digits of the frequency, %g for the rest; with %g
// throughout, numpy's file kept 742,815 distinct time stamps of 1,000,000
// and wrote fewer bytes). A third line
// shows what reading the stream's put position after every value costs.
//
// Goal: the export writes at least as many rows per second as numpy.savetxt.
//
// Files go to a fresh temporary folder; each iteration rewrites them, so the
// page cache is warm after the first. The export and numpy.savetxt run the
// same number of times.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "files/csv/csv_interface.h"
#include "goals.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace {

constexpr std::size_t kRows = 1000000;

// A folder of the run's files (a few hundred megabytes), removed at exit.
boost::filesystem::path benchFolder() {
  struct Folder {
    Folder()
        : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tolva-csv-bench-%%%%")) {
      boost::filesystem::create_directories(path);
    }
    ~Folder() {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(path, ignored);
    }
    boost::filesystem::path path;
  };
  static Folder const folder;
  return folder.path;
}

std::vector<tolva::CoreDemodSample> const& samples() {
  static auto const values = [] {
    std::vector<tolva::CoreDemodSample> v(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      auto& s = v[i];
      s.timestamp = 1000 + 7 * i;
      s.x = 1e-3 * std::sin(i * 0.001);
      s.y = 1e-3 * std::cos(i * 0.001);
      s.frequency = 1234567.891234567;
      s.phase = 0.25;
      s.auxin0 = 0.5;
      s.auxin1 = -0.5;
    }
    return v;
  }();
  return values;
}

void BM_CsvInterfaceSave(benchmark::State& state) {
  tolva::CoreNodeTree tree;
  auto node = std::make_shared<tolva::QxData<tolva::CoreDemodSample>>(true);
  tolva::QxDataChunk<tolva::CoreDemodSample> chunk;
  chunk.data = samples();
  node->pushBackChunk(chunk);
  tree.insert("/dev1/demods/0/sample", node);
  for (auto _ : state) {
    tolva::CSVInterface csv(benchFolder().string(), "csv", 0, 0, "; ", true);
    benchmark::DoNotOptimize(csv.save(tree, "C"));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_CsvInterfaceSave)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same text through fmt into a reused buffer, written in large blocks.
void BM_FmtFormatTo(benchmark::State& state) {
  fmt::memory_buffer buffer;
  for (auto _ : state) {
    std::FILE* out = std::fopen((benchFolder() / "fmt.csv").c_str(), "w");
    fmt::format_to(std::back_inserter(buffer), "chunk; timestamp; x; y; freq; phase; dio; trigger; auxin0; auxin1\n");
    for (auto const& s : samples()) {
      fmt::format_to(std::back_inserter(buffer), "0; {}; {:g}; {:g}; {:.14g}; {:g}; {}; {}; {:g}; {:g}\n", s.timestamp,
                     s.x, s.y, s.frequency, s.phase, s.dio, s.trigger, s.auxin0, s.auxin1);
      if (buffer.size() > (1 << 20)) {
        std::fwrite(buffer.data(), 1, buffer.size(), out);
        buffer.clear();
      }
    }
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    buffer.clear();
    std::fclose(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FmtFormatTo)->Unit(benchmark::kMillisecond);

// Rows through an ofstream as the writer formats them, with and without
// reading the put position after each row.
void BM_StreamRows(benchmark::State& state) {
  bool const tell = state.range(0) != 0;
  for (auto _ : state) {
    std::ofstream out((benchFolder() / "stream.csv").string());
    std::uint64_t size = 0;
    for (auto const& s : samples()) {
      out << 0 << "; " << s.timestamp << "; " << s.x << "; " << s.y << "; ";
      out.precision(14);
      out << s.frequency;
      out.precision(6);
      out << "; " << s.phase << "; " << s.dio << "; " << s.trigger << "; " << s.auxin0 << "; " << s.auxin1 << '\n';
      if (tell) {
        size = static_cast<std::uint64_t>(out.tellp());
      }
    }
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.SetLabel(tell ? "put position read after each row" : "no put position read");
}
BENCHMARK(BM_StreamRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// numpy.savetxt of the same ten columns in the export's formats, timed around
// the interpreter's own clock so that its start-up is not counted.
void BM_NumpySavetxt(benchmark::State& state) {
  std::string const script = (benchFolder() / "savetxt.py").string();
  {
    std::ofstream py(script);
    py << "import numpy, time, sys\n"
          "n = " << kRows << "\n"
          "i = numpy.arange(n)\n"
          "a = numpy.column_stack([numpy.zeros(n), 1000 + 7 * i, 1e-3 * numpy.sin(i * 0.001),"
          " 1e-3 * numpy.cos(i * 0.001), numpy.full(n, 1234567.891234567), numpy.full(n, 0.25),"
          " numpy.zeros(n), numpy.zeros(n), numpy.full(n, 0.5), numpy.full(n, -0.5)])\n"
          "t = time.perf_counter()\n"
          "numpy.savetxt(sys.argv[1], a, fmt=['%d', '%d', '%g', '%g', '%.14g', '%g', '%d', '%d', '%g', '%g'],"
          " delimiter='; ')\n"
          "print(time.perf_counter() - t)\n";
  }
  std::string const command = "/usr/bin/python3 '" + script + "' '" + (benchFolder() / "numpy.csv").string() + "'";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) {
      state.SkipWithError("numpy not available");
      if (pipe != nullptr) pclose(pipe);
      break;
    }
    pclose(pipe);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_NumpySavetxt)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void goals(tolva::bench::Runs const& runs) {
  double const exported = runs.seconds("BM_CsvInterfaceSave");
  double const numpy = runs.seconds("BM_NumpySavetxt");
  double const fmt = runs.seconds("BM_FmtFormatTo");
  tolva::bench::goal("CSV export of 1 M demodulator samples: rows/s / numpy.savetxt", numpy / exported, ">=", 1.0,
                     tolva::bench::si(kRows / exported, "rows/s") + " beside " +
                         tolva::bench::si(kRows / numpy, "rows/s") + " numpy.savetxt (bare fmt loop " +
                         tolva::bench::si(kRows / fmt, "rows/s") + ")");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
