// Appending polled events to node containers: 100 events of 65,536 demodulator
// samples or 262,144 doubles, with hole detection and filling off and on, into
// a new node per iteration, beside a memcpy of the same bytes into a buffer
// sized and written once before timing, then reused. Both write into warm
// memory: the process keeps the memory it frees (no block is handed back to
// the system, none is mapped afresh), and one untimed iteration comes first,
// so a new node grows into pages the process already holds. In fresh memory
// the figure is not that of the node but of the system's page faults: here
// (a virtual machine) a fault of a 4 KiB page costs tens of microseconds, and
// whether a buffer advised onto huge pages gets them depends on what the other
// processes left of the memory, so the same append ran 0.2 to 25 times the
// copy's time from one run to the next. All repeat for the same minimum time,
// and each names its memory in its label. Bytes per second are reported for
// each. A last benchmark records a stream into a ring of chunks that turns.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "warm_memory.h"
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
  bench::keepFreedMemory();
  auto const events = makeEvents<Record>(valueType, perEvent);
  auto const appendAll = [&] {
    QxData<T> node(true);
    node.resize(1);
    node.setEquiSampled(true);
    node.setPollFlags(flags);
    for (auto const& event : events) {
      node.appendData(*event);
    }
    benchmark::DoNotOptimize(node.getLastDataChunk().data.data());
  };
  appendAll();
  for (auto _ : state) appendAll();
  state.SetLabel("new node per iteration, warm memory");
  state.SetBytesProcessed(state.iterations() * kEvents * perEvent * static_cast<std::int64_t>(sizeof(Record)));
}

template <class Record>
void copyEvents(benchmark::State& state, std::uint32_t valueType, std::uint32_t perEvent) {
  bench::keepFreedMemory();
  auto const events = makeEvents<Record>(valueType, perEvent);
  std::size_t const bytes = perEvent * sizeof(Record);
  std::vector<unsigned char> buffer(kEvents * bytes, 1);
  auto const copyAll = [&] {
    for (std::size_t e = 0; e < events.size(); ++e) std::memcpy(buffer.data() + e * bytes, events[e]->data, bytes);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  };
  copyAll();
  for (auto _ : state) copyAll();
  state.SetLabel("warm memory, buffer reused");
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

// A stream recorded into a ring of three chunks, as the modules keep their
// recent data: events of 4096 demodulator samples with hole detection and
// filling on, and a turn of the ring (shiftBuffer) after each period. The
// periods bring 0 to 105 events (seeded), as a module's recording periods do
// when the data arrives in bursts; the ring persists over the iterations, so
// this is the steady state of a long recording.
void BM_RingDemodDetectFill(benchmark::State& state) {
  bench::keepFreedMemory();
  constexpr std::uint32_t kPerEvent = 4096;
  constexpr int kPeriods = 60;
  auto const events = makeEvents<QXDemodSample>(QXVT_DEMOD_SAMPLE, kPerEvent);
  std::vector<int> periods;
  std::uint64_t seed = 12345;
  for (int p = 0; p < kPeriods; ++p) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    periods.push_back(static_cast<int>((seed >> 33) % 4) * 35);
  }
  // The timestamps go on from event to event, over the iterations too.
  std::uint64_t ts = 1000;
  auto event = std::make_unique<QXEvent>(*events.front());
  auto* records = reinterpret_cast<QXDemodSample*>(event->data);
  QxData<CoreDemodSample> node(true);
  node.resize(3);
  node.setEquiSampled(true);
  node.setPollFlags(static_cast<PollFlags>(FILL | DETECT));
  std::int64_t samples = 0;
  for (auto _ : state) {
    for (int const period : periods) {
      for (int e = 0; e < period; ++e) {
        for (std::uint32_t i = 0; i < kPerEvent; ++i) {
          records[i].timestamp = ts;
          ts += 16;
        }
        node.appendData(*event);
      }
      samples += period * kPerEvent;
      node.shiftBuffer();
    }
    benchmark::DoNotOptimize(node.getLastDataChunk().data.data());
  }
  state.SetLabel("ring of 3 chunks, periods of 0-105 events");
  state.SetBytesProcessed(samples * static_cast<std::int64_t>(sizeof(QXDemodSample)));
}

constexpr double kMinSeconds = 2.0;

BENCHMARK(BM_MemcpyDemod)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_AppendDemodPlain)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_AppendDemodDetectFill)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_RingDemodDetectFill)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_MemcpyDouble)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_AppendDoublePlain)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_AppendDoubleDetectFill)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);

}  // namespace

BENCHMARK_MAIN();
