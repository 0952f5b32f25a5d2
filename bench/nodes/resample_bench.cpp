// Laying 1,000,000 impedance samples onto a grid of 1000 columns by 100 rows,
// one row per call as the acquisition modules do. The aligned path (source
// spacing equal to the grid step: one sample per cell, 100,000 placed) and the
// general path (ten samples per grid step: every sample averaged into a cell)
// are each reported beside a memcpy of the sample bytes they read.
//
// Vector records are placed the same way: 1000 records of 64 KiB each onto 1000
// cells. Cells share the records' payload buffers, so the time stays far below
// a memcpy of the payload bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"

namespace {

using namespace tolva;

constexpr std::size_t kSamples = 1'000'000;
constexpr std::size_t kColumns = 1000;
constexpr std::size_t kRows = 100;
constexpr TickType kStart = 1000;

std::shared_ptr<QxData<CoreImpedanceSample>> makeSource(TickType spacing, TickType recordedDelta) {
  auto node = std::make_shared<QxData<CoreImpedanceSample>>(true);
  node->resize(1);
  auto& chunk = node->getLastDataChunk();
  chunk.data.reserve(kSamples);
  for (std::size_t k = 0; k < kSamples; ++k) {
    QXImpedanceSample r{};
    r.timestamp = kStart + spacing * k;
    r.realz = static_cast<double>(k);
    r.imagz = -r.realz;
    chunk.data.emplace_back(r);
  }
  chunk.continuousTime.minDelta = recordedDelta;
  chunk.continuousTime.lastTimestamp = chunk.data.back().timestamp;
  return node;
}

void fillGrid(benchmark::State& state, QxData<CoreImpedanceSample> const& source, TickType dt) {
  for (auto _ : state) {
    QxData<CoreImpedanceSample> grid(true);
    ChunkMetaData meta;
    for (std::size_t row = 0; row < kRows; ++row) {
      grid.makeDataChunkResampled(&source, meta, kStart + row * kColumns * dt, dt, 0, kColumns, GridMode::linear,
                                  GridOperation::replace, false, row, kRows, GridDirection::forward);
    }
    benchmark::DoNotOptimize(grid.getLastDataChunk().data.data());
  }
}

// Source spacing 10 ticks, recorded as such; grid step 10: the aligned path.
void BM_ResampleImpedanceAligned(benchmark::State& state) {
  auto const source = makeSource(10, 10);
  fillGrid(state, *source, 10);
  state.SetBytesProcessed(state.iterations() * kColumns * kRows * sizeof(CoreImpedanceSample));
}

// Source spacing 10 ticks, grid step 100: the general path, ten samples per cell.
void BM_ResampleImpedanceGeneral(benchmark::State& state) {
  auto const source = makeSource(10, 0);
  fillGrid(state, *source, 100);
  state.SetBytesProcessed(state.iterations() * kSamples * sizeof(CoreImpedanceSample));
}

void copyBytes(benchmark::State& state, std::size_t samples) {
  std::vector<CoreImpedanceSample> const from(samples);
  std::vector<CoreImpedanceSample> to(samples);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), samples * sizeof(CoreImpedanceSample));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * samples * sizeof(CoreImpedanceSample));
}

void BM_MemcpyAlignedBytes(benchmark::State& state) { copyBytes(state, kColumns * kRows); }
void BM_MemcpyGeneralBytes(benchmark::State& state) { copyBytes(state, kSamples); }

constexpr std::size_t kVectorRecords = 1000;
constexpr std::size_t kVectorPayload = 64 * 1024;
constexpr std::size_t kVectorColumns = 100;
constexpr std::size_t kVectorRows = kVectorRecords / kVectorColumns;

std::shared_ptr<QxData<CoreVectorData>> makeVectorSource(TickType recordedDelta) {
  auto node = std::make_shared<QxData<CoreVectorData>>(true);
  node->resize(1);
  auto& chunk = node->getLastDataChunk();
  for (std::size_t k = 0; k < kVectorRecords; ++k) {
    CoreVectorData record(std::vector<std::uint8_t>(kVectorPayload, static_cast<std::uint8_t>(k)));
    record.timestamp = kStart + 10 * k;
    chunk.data.push_back(std::move(record));
  }
  chunk.continuousTime.minDelta = recordedDelta;
  chunk.continuousTime.lastTimestamp = chunk.data.back().timestamp;
  return node;
}

void fillVectorGrid(benchmark::State& state, TickType recordedDelta) {
  auto const source = makeVectorSource(recordedDelta);
  for (auto _ : state) {
    QxData<CoreVectorData> grid(true);
    ChunkMetaData meta;
    for (std::size_t row = 0; row < kVectorRows; ++row) {
      grid.makeDataChunkResampled(source.get(), meta, kStart + row * kVectorColumns * 10, 10, 0, kVectorColumns,
                                  GridMode::nearest, GridOperation::replace, false, row, kVectorRows,
                                  GridDirection::forward);
    }
    benchmark::DoNotOptimize(grid.getLastDataChunk().data.data());
  }
  state.SetBytesProcessed(state.iterations() * kVectorRecords * kVectorPayload);
}

void BM_ResampleVectorAligned(benchmark::State& state) { fillVectorGrid(state, 10); }
void BM_ResampleVectorGeneral(benchmark::State& state) { fillVectorGrid(state, 0); }
void BM_MemcpyVectorPayload(benchmark::State& state) {
  std::vector<std::uint8_t> const from(kVectorRecords * kVectorPayload, 1);
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * from.size());
}

BENCHMARK(BM_ResampleImpedanceAligned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyAlignedBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleImpedanceGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyGeneralBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleVectorAligned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleVectorGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyVectorPayload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
