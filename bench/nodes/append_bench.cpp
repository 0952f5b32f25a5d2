// Appending polled events to node containers: 100 events of 65,536 demodulator
// samples or 262,144 doubles, with hole detection and filling off and on, beside
// a memcpy of the same bytes into a growing buffer. Bytes per second are
// reported for each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "tolva/qx_records.h"

namespace {

using namespace tolva;

constexpr int kEvents = 100;

template <class Record>
std::vector<std::unique_ptr<QXEvent>> makeEvents(std::uint32_t valueType, std::uint32_t perEvent) {
  std::vector<std::unique_ptr<QXEvent>> events;
  std::uint64_t ts = 1000;
  for (int e = 0; e < kEvents; ++e) {
    auto event = std::make_unique<QXEvent>();
    std::strcpy(event->path, "/dev1/demods/0/sample");
    event->valueType = valueType;
    event->count = perEvent;
    event->value.untyped = event->data;
    auto* records = reinterpret_cast<Record*>(event->data);
    for (std::uint32_t i = 0; i < perEvent; ++i) {
      records[i] = Record{};
      records[i].timestamp = ts;
      ts += 16;
    }
    events.push_back(std::move(event));
  }
  return events;
}

template <class T, class Record>
void appendEvents(benchmark::State& state, std::uint32_t valueType, std::uint32_t perEvent, PollFlags flags) {
  auto const events = makeEvents<Record>(valueType, perEvent);
  for (auto _ : state) {
    QxData<T> node(true);
    node.resize(1);
    node.setEquiSampled(true);
    node.setPollFlags(flags);
    for (auto const& event : events) {
      node.appendData(*event);
    }
    benchmark::DoNotOptimize(node.getLastDataChunk().data.data());
  }
  state.SetBytesProcessed(state.iterations() * kEvents * perEvent * static_cast<std::int64_t>(sizeof(Record)));
}

template <class Record>
void copyEvents(benchmark::State& state, std::uint32_t valueType, std::uint32_t perEvent) {
  auto const events = makeEvents<Record>(valueType, perEvent);
  for (auto _ : state) {
    std::vector<unsigned char> buffer;
    for (auto const& event : events) {
      std::size_t const bytes = perEvent * sizeof(Record);
      std::size_t const at = buffer.size();
      buffer.resize(at + bytes);
      std::memcpy(buffer.data() + at, event->data, bytes);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kEvents * perEvent * static_cast<std::int64_t>(sizeof(Record)));
}

void BM_MemcpyDemod(benchmark::State& state) { copyEvents<QXDemodSample>(state, QXVT_DEMOD_SAMPLE, 65536); }
void BM_AppendDemodPlain(benchmark::State& state) {
  appendEvents<CoreDemodSample, QXDemodSample>(state, QXVT_DEMOD_SAMPLE, 65536, DEFAULT);
}
void BM_AppendDemodDetectFill(benchmark::State& state) {
  appendEvents<CoreDemodSample, QXDemodSample>(state, QXVT_DEMOD_SAMPLE, 65536,
                                               static_cast<PollFlags>(FILL | DETECT));
}
void BM_MemcpyDouble(benchmark::State& state) { copyEvents<QXDoubleDataTS>(state, QXVT_DOUBLE_DATA_TS, 262144); }
void BM_AppendDoublePlain(benchmark::State& state) {
  appendEvents<CoreDouble, QXDoubleDataTS>(state, QXVT_DOUBLE_DATA_TS, 262144, DEFAULT);
}
void BM_AppendDoubleDetectFill(benchmark::State& state) {
  appendEvents<CoreDouble, QXDoubleDataTS>(state, QXVT_DOUBLE_DATA_TS, 262144, static_cast<PollFlags>(FILL | DETECT));
}

BENCHMARK(BM_MemcpyDemod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendDemodPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendDemodDetectFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendDoublePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendDoubleDetectFill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
