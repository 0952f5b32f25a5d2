// The simulated server generating 1e6 demodulator samples (64-byte records)
// and encoding them as a protocol server would: each batch framed behind a
// block header and its path in one reused buffer. Beside it, a memcpy of the
// same 64 MB into a buffer that is warm (written before) and into fresh
// memory, in the same run. Items per second are samples.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sim/sim_core.h"

namespace {

using namespace tolva::sim;

constexpr std::int64_t kSamples = 1000000;
constexpr std::size_t kBytes = kSamples * sizeof(QXDemodSample);

// Appends each batch as header, path and records to one buffer kept across runs.
class EncodingSink : public StreamSink {
 public:
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue) return;
    auto const at = used;
    auto const size = 12 + 2 + batch.path.size() + 6 + batch.data.size();
    if (buffer.size() < at + size) buffer.resize(at + size);
    auto* out = buffer.data() + at;
    std::memset(out, 0, 12);
    out[0] = 15;
    auto const length = static_cast<std::uint32_t>(size);
    std::memcpy(out + 4, &length, 4);
    auto const pathLength = static_cast<std::uint16_t>(batch.path.size());
    std::memcpy(out + 12, &pathLength, 2);
    std::memcpy(out + 14, batch.path.data(), batch.path.size());
    auto* values = out + 14 + batch.path.size();
    std::uint16_t const valueType = QXVT_DEMOD_SAMPLE;
    std::memcpy(values, &valueType, 2);
    std::memcpy(values + 2, &batch.count, 4);
    std::memcpy(values + 6, batch.data.data(), batch.data.size());
    used += size;
    samples += batch.count;
  }
  std::vector<std::uint8_t> buffer;
  std::size_t used = 0;
  std::int64_t samples = 0;
};

void BM_GenerateAndEncodeDemod(benchmark::State& state) {
  SimOptions options;
  options.devices = {parseDeviceSpec("dev1234:JVIA")};
  SimCore core(options);
  core.store().write("/dev1234/demods/0/rate", 1e6);  // 60 ticks apart at 60 MHz
  auto sink = std::make_shared<EncodingSink>();
  core.store().subscribe(SubscriberId::forSession(1), "/dev1234/demods/0/sample", sink);
  core.advance(60000000);  // the buffers are warm from here on
  for (auto _ : state) {
    sink->used = 0;
    sink->samples = 0;
    core.advance(60000000);
    if (sink->samples != kSamples) state.SkipWithError("wrong number of samples");
    benchmark::DoNotOptimize(sink->buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void BM_MemcpyWarm(benchmark::State& state) {
  std::vector<std::uint8_t> source(kBytes, 1), target(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void BM_MemcpyFresh(benchmark::State& state) {
  std::vector<std::uint8_t> source(kBytes, 1);
  for (auto _ : state) {
    auto target = std::make_unique_for_overwrite<std::uint8_t[]>(kBytes);
    std::memcpy(target.get(), source.data(), kBytes);
    benchmark::DoNotOptimize(target.get());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_GenerateAndEncodeDemod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
