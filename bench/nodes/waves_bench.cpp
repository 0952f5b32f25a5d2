// Scope append of 2,097,108 int16 samples per event, and assembly of a 64 MiB
// vector from 17 frames, each beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nodes/qx_data.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/vector_element.h"

namespace {

using namespace tolva;

constexpr std::uint32_t kScopeSamples = 2097108;
constexpr std::uint64_t kVectorBytes = 64ull << 20;
constexpr std::uint32_t kFrames = 17;

std::unique_ptr<QXEvent> scopeEvent() {
  auto event = std::make_unique<QXEvent>();
  std::strcpy(event->path, "/dev1/scopes/0/wave");
  event->valueType = QXVT_SCOPE_WAVE;
  event->count = 1;
  // Has to be set before the next line, which reaches the record through this pointer.
  event->value.untyped = event->data;
  auto& record = *event->value.scopeWaveTS;
  record.channelenable[0] = 1;
  // One enabled channel of 2097108 samples at two bytes each gives 4194216 bytes, the amount the
  // memcpy reference copies; the sample values are not written here.
  record.samplecount = kScopeSamples;
  return event;
}

void BM_MemcpyScope(benchmark::State& state) {
  auto const event = scopeEvent();
  for (auto _ : state) {
    // A new vector in each pass, as the node in BM_AppendScope is: its allocation and zero-filling
    // are timed, so the reference writes the bytes twice.
    std::vector<std::int16_t> copy(kScopeSamples);
    std::memcpy(copy.data(), event->value.scopeWaveTS->wave.int16, kScopeSamples * 2);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * kScopeSamples * 2);
}

void BM_AppendScope(benchmark::State& state) {
  auto const event = scopeEvent();
  for (auto _ : state) {
    QxData<CoreScopeWave> node(true);
    node.resize(1);
    node.appendData(*event);
    benchmark::DoNotOptimize(node.getLastDataChunk().data.data());
  }
  state.SetBytesProcessed(state.iterations() * kScopeSamples * 2);
}

// The frames of one 64 MiB uint8 transfer.
std::vector<std::vector<std::uint8_t>> vectorFrames() {
  std::vector<std::vector<std::uint8_t>> frames;
  // Rounded up, since 17 does not divide 67108864: each frame but the last takes 3947581 bytes,
  // and the last, from offset 63161296, the remaining 3947568. Rounding down would leave 4 bytes
  // over.
  std::uint64_t const perFrame = (kVectorBytes + kFrames - 1) / kFrames;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    std::uint64_t const offset = i * perFrame;
    std::uint64_t const bytes = std::min(perFrame, kVectorBytes - offset);
    // Header and payload share one buffer; the reference taken into it below is not used after the
    // move.
    std::vector<std::uint8_t> storage(sizeof(QXVectorData) + bytes);
    auto& frame = *reinterpret_cast<QXVectorData*>(storage.data());
    frame.timestamp = 1;
    frame.blockNumber = i;
    frame.blockOffset = offset;
    frame.blockElements = static_cast<std::uint32_t>(bytes);
    // Counted in elements, which equals the byte count only because the type is uint8.
    frame.totalElements = kVectorBytes;
    frame.elementType = QXVET_UINT8;
    frames.push_back(std::move(storage));
  }
  return frames;
}

void BM_MemcpyVector(benchmark::State& state) {
  auto const frames = vectorFrames();
  for (auto _ : state) {
    std::vector<std::uint8_t> whole;
    // Reserved without zero-filling, so the inserts never reallocate and each byte is written
    // once; the frame sizes add up to exactly this capacity.
    whole.reserve(kVectorBytes);
    for (auto const& f : frames) {
      auto const& frame = *reinterpret_cast<QXVectorData const*>(f.data());
      whole.insert(whole.end(), frame.data, frame.data + frame.blockElements);
    }
    benchmark::DoNotOptimize(whole.data());
  }
  state.SetBytesProcessed(state.iterations() * kVectorBytes);
}

void BM_AssembleVector(benchmark::State& state) {
  auto const frames = vectorFrames();
  for (auto _ : state) {
    // Starts anew in each pass and takes the frames by ascending block number and offset, the
    // order vectorFrames built them in.
    CoreVectorData record;
    for (auto const& f : frames) {
      record.updateFrom(*reinterpret_cast<QXVectorData const*>(f.data()));
    }
    benchmark::DoNotOptimize(record.vectorData()->data());
  }
  state.SetBytesProcessed(state.iterations() * kVectorBytes);
}

BENCHMARK(BM_MemcpyScope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendScope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleVector)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
