// The compensation set's two forms at their largest: 6 traces of 1500 points written and read as the blob and
// as the JSON document, beside a plain memcpy of the same blob (the floor of any blob write) in the same run.
// bench/python/bench_impedance_calib.py times Python's json.loads of the same document beside these: with
// TOLVA_BENCH_IMPEDANCE_DOCUMENT set, the document is written to that file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace {

using namespace tolva;

// Built once, on the first call, by the static's initializer, then shared read-only by the write
// cases and by the two helpers below. Cases fetch it before their loops, so building it is not
// timed.
CalibTraces const& largeSet() {
  static CalibTraces const set = [] {
    CalibTraces s;
    s.header.mode = ImpedanceCalibMode::sol;
    s.header.device = "dev7000";
    s.header.points = 1500;
    s.writeDefaultFreqLimitsMinimumCurrentRange();
    for (int t = 0; t < 6; ++t) {
      CalibTraces::CalibTrace trace("", 1500);
      trace.voltageRanges = {3.0f};
      // One decade less for each trace: 0.01 at t = 0 down to 1e-7 at t = 5, so no two traces have
      // the same current range.
      trace.currentRanges = {static_cast<float>(0.01 / std::pow(10.0, t))};
      for (int p = 0; p < 1500; ++p) {
        // Logarithmic sweep with both ends included: p = 0 gives 80 and p = 1499 gives 1e7. The
        // divisor is the point count less one, so it must change together with 1500.
        double const f = 80.0 * std::pow(1e7 / 80.0, p / 1499.0);
        trace.frequency[p] = f;
        // The values differ from point to point: the first part falls from about 1000 at f = 80 to
        // about 91 at f = 1e7, while the second swings between -1000 and 1000.
        for (auto* list : {&trace.shortData, &trace.openData, &trace.loadData, &trace.commonModeData,
                           &trace.short2PtData, &trace.load2PtData}) {
          (*list)[p] = {1000.0 / (1.0 + 1e-6 * f), -1e3 * std::sin(1e-4 * f)};
        }
      }
      s.traces.push_back(trace);
    }
    return s;
  }();
  return set;
}

std::vector<unsigned char> const& largeBlob() {
  static std::vector<unsigned char> const blob = [] {
    std::vector<unsigned char> b;
    largeSet().calibTracesToBlob(b);
    return b;
  }();
  return blob;
}

std::vector<unsigned char> const& largeDocument() {
  static std::vector<unsigned char> const document = [] {
    std::vector<unsigned char> d;
    largeSet().calibTracesToJson(d);
    // Runs inside the static's initializer, so the file is written at most once per process, and
    // only if a JSON case runs; a filter that leaves out both produces no file.
    if (char const* file = std::getenv("TOLVA_BENCH_IMPEDANCE_DOCUMENT")) {
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(d.data()),
                                                  static_cast<std::streamsize>(d.size()));
    }
    return d;
  }();
  return document;
}

void BM_BlobMemcpy(benchmark::State& state) {
  auto const& blob = largeBlob();
  // Allocated before the loop, so the floor holds the copy alone, whereas BM_BlobWrite starts from
  // an empty vector in every pass.
  std::vector<unsigned char> copy(blob.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), blob.data(), blob.size());
    // Together with the clobber below, this makes the copied bytes count as used; without them the
    // compiler could drop the memcpy.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_BlobMemcpy);

void BM_BlobWrite(benchmark::State& state) {
  auto const& set = largeSet();
  for (auto _ : state) {
    std::vector<unsigned char> blob;
    set.calibTracesToBlob(blob);
    benchmark::DoNotOptimize(blob.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largeBlob().size()));
}
BENCHMARK(BM_BlobWrite);

void BM_BlobRead(benchmark::State& state) {
  auto const& blob = largeBlob();
  for (auto _ : state) {
    CalibTraces set;
    set.parseCalibTraceBlob(blob);
    benchmark::DoNotOptimize(set.traces.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_BlobRead);

void BM_JsonWrite(benchmark::State& state) {
  auto const& set = largeSet();
  for (auto _ : state) {
    std::vector<unsigned char> document;
    set.calibTracesToJson(document);
    benchmark::DoNotOptimize(document.data());
  }
  // The first call may serialize the document and write the file, which is harmless here after the
  // loop. The rate counts document bytes, not blob bytes, so compare the two forms by time per
  // iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largeDocument().size()));
}
BENCHMARK(BM_JsonWrite);

void BM_JsonRead(benchmark::State& state) {
  auto const& document = largeDocument();
  for (auto _ : state) {
    CalibTraces set;
    set.parseCalibTraceJSON(document, "dev7000");
    benchmark::DoNotOptimize(set.traces.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_JsonRead);

}  // namespace
BENCHMARK_MAIN();
