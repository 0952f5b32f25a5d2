// qxAPIModGetChunk over every chunk of one module result node, 1,000 chunks of
// 1,000 demodulator samples (64 KB each), with one record reused throughout,
// beside a memcpy of the same bytes into one reused buffer, in the same run.
// The module is a minimal one of this program whose read serves the node; the
// session runs against the simulated server in-process (127.0.0.1).
//
// Both the record and the memcpy buffer are warm: written once before timing.
// "allocs/call" counts the heap allocations of the calling thread inside the
// timed calls (goal: none once the record exists). Goal: qxAPIModGetChunk at
// 0.5 of the memcpy's rate or better.
#include <benchmark/benchmark.h>

#include "goals.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_hook.h"
#include "modules/framework/basic_core_module.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "session/module_factory.h"
#include "sim/sim_server.h"
#include "tolva/qxapi.h"

namespace {

using namespace tolva;

// One pass covers 1,000,000 samples, 64 MB in all.
constexpr std::size_t kChunks = 1000;
constexpr std::size_t kSamples = 1000;

std::shared_ptr<QxNode> demodNode() {
  auto node = std::make_shared<QxData<CoreDemodSample>>(true);
  for (std::size_t c = 0; c < kChunks; ++c) {
    auto chunk = std::make_shared<QxDataChunk<CoreDemodSample>>();
    chunk->data.resize(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
      // Timestamps run on across chunks, so sample 5 of chunk 2 gets 2005. Writing to the samples
      // also touches their memory before any timing.
      chunk->data[i].timestamp = c * kSamples + i;
      chunk->data[i].x = static_cast<double>(i);
    }
    node->pushBackChunk(chunk);
  }
  return node;
}

// Reads serve the one node.
class NodeModule : public BasicCoreModule {
 public:
  // The node is built once per module, so a read costs no sample generation.
  NodeModule(threading::ExceptionCarrier& carrier, ClientSession& session)
      : BasicCoreModule("bench", carrier, session, "", ""), node_(demodNode()) {}
  void run() override {
    handleExternalRequests();
    sleepFor(std::chrono::milliseconds(1));
  }
  double doProgress() const override { return 0; }

 protected:
  // The requested path is ignored: whatever is read, the cache ends up holding this one node.
  // Clearing first drops what an earlier read left, and the shared pointer means that no samples
  // are copied here.
  void doReadAndCache(std::string const&) override {
    readCache.clear();
    readCache.insert("/bench/demod", node_);
    readCacheState = 1;
  }

 private:
  std::shared_ptr<QxNode> node_;
};

class NodeModuleFactory : public ModuleFactory {
 public:
  // Ignores the requested type and names, so the benchmark can ask for "sweep" and still get this
  // module. The module is started before it is handed back; no other code here starts it.
  std::shared_ptr<CoreModule> makeModule(CoreModuleType, threading::ExceptionCarrier& carrier, ClientSession& session,
                                         std::string const&, std::string const&) override {
    auto module = std::make_shared<NodeModule>(carrier, session);
    module->start();
    return module;
  }
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double, PollFlags,
                                                           std::string const& a, std::string const& b) override {
    return makeModule(CoreModuleType::Recorder, carrier, session, a, b);
  }
};

// Stops the program on the first failed call, since timing calls that return early with an error
// would give a meaningless rate.
void check(QXResult_enum code, char const* what) {
  if (code == QX_SUCCESS) return;
  std::fprintf(stderr, "%s failed (0x%x)\n", what, static_cast<unsigned>(code));
  std::abort();
}

void BM_ModGetChunk(benchmark::State& state) {
  // Declared first, so the server outlives the session, which is destroyed at the end of the
  // function.
  sim::SimServer server;
  sim::SimPorts const ports = server.start();
  QXConnectionProxy* conn = nullptr;
  check(qxAPIInit(&conn), "qxAPIInit");
  // Must precede qxAPIModCreate, which is to get its module from this factory.
  installModuleFactory(std::make_shared<NodeModuleFactory>());
  check(qxAPIConnectEx(conn, "127.0.0.1", ports.binmsg, QX_API_VERSION_6, "qxAPI_Core"), "qxAPIConnectEx");
  QXModuleHandle module = 0;
  check(qxAPIModCreate(conn, &module, "sweep"), "qxAPIModCreate");
  check(qxAPIModRead(conn, module, ""), "qxAPIModRead");
  char path[256];
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  // Comes after the read, which puts the node in place, and fills in the chunk count that bounds
  // the timed loop.
  check(qxAPIModNextNode(conn, module, path, sizeof path, &type, &chunks), "qxAPIModNextNode");
  // Starts as null; the first call supplies the record, and its address is passed again in each
  // later call so that the record can be reused.
  QXModuleEvent* event = nullptr;
  check(qxAPIModGetChunk(conn, module, 0, &event), "first qxAPIModGetChunk");
  // Writes to the sample area that follows the event header, 1,000 samples of 64 bytes. This
  // relies on the first call having made the record large enough for a full chunk.
  std::memset(reinterpret_cast<unsigned char*>(event) + sizeof(QXModuleEvent), 0, kSamples * sizeof(QXDemodSample));

  std::uint64_t calls = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // Counting is on only around the calls, which keeps the benchmark library's own allocations
    // out. The total is never reset, hence the difference from its earlier value.
    bench::countThisThread(true);
    std::uint64_t const before = bench::allocationsOnThisThread();
    for (std::uint64_t c = 0; c < chunks; ++c) check(qxAPIModGetChunk(conn, module, c, &event), "qxAPIModGetChunk");
    allocations += bench::allocationsOnThisThread() - before;
    bench::countThisThread(false);
    calls += chunks;
    benchmark::DoNotOptimize(event);
  }
  // Assumes that each chunk holds kSamples samples, as demodNode builds them. With 20 iterations
  // of 1,000 calls this comes to 1.28 GB.
  double const bytes = static_cast<double>(calls * kSamples * sizeof(QXDemodSample));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["allocs/call"] = calls ? static_cast<double>(allocations) / static_cast<double>(calls) : 0.0;
  // Needs the connection and the module handle, so it has to come before qxAPIDestroy.
  check(qxAPIModEventDeallocate(conn, module, event), "qxAPIModEventDeallocate");
  qxAPIDestroy(conn);
}

void BM_MemcpySameBytes(benchmark::State& state) {
  auto node = demodNode();
  // The cast is unchecked and holds because demodNode makes exactly this type. The two must change
  // together.
  auto const& data = static_cast<QxData<CoreDemodSample> const&>(*node);
  std::vector<unsigned char> buffer(kSamples * sizeof(QXDemodSample));
  std::memset(buffer.data(), 0, buffer.size());
  std::uint64_t copies = 0;
  for (auto _ : state) {
    for (auto const& chunk : data) {
      // The length comes from QXDemodSample but the source holds CoreDemodSample, so the latter
      // must not be the smaller of the two, or the copy would read past the chunk.
      std::memcpy(buffer.data(), chunk->data.data(), buffer.size());
      // Makes the compiler assume the buffer is read. Without it, copies that the next one
      // overwrites could be dropped.
      benchmark::ClobberMemory();
    }
    copies += kChunks;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(copies * buffer.size()));
}

}  // namespace

// Both run the same number of passes and are rated by wall time, so work that a call leaves to
// another thread still counts against it.
BENCHMARK(BM_ModGetChunk)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

void goals(bench::Runs const& runs) {
  if (!runs.has("BM_ModGetChunk") || !runs.has("BM_MemcpySameBytes")) return;  // filtered out
  // This counter comes from SetBytesProcessed. Both runs move the same bytes per pass, so the
  // ratio compares speed alone: 5 GB/s beside 10 GB/s gives 0.5, which just meets the goal.
  double const chunkBytesPerSecond = runs.counter("BM_ModGetChunk", "bytes_per_second");
  double const memcpyBytesPerSecond = runs.counter("BM_MemcpySameBytes", "bytes_per_second");
  double const ratio = chunkBytesPerSecond / memcpyBytesPerSecond;
  std::printf("\nqxAPIModGetChunk %.1f MB/s beside memcpy %.1f MB/s of the same bytes (warm): ratio %.3f (goal 0.5)\n",
              chunkBytesPerSecond / 1e6, memcpyBytesPerSecond / 1e6, ratio);
  bench::goal("qxAPIModGetChunk, 1,000 chunks of 64 KB: rate / memcpy", ratio, ">=", 0.5,
              bench::si(chunkBytesPerSecond, "B/s") + " beside " + bench::si(memcpyBytesPerSecond, "B/s") + " memcpy");
  // An average over 20,000 calls, held to a limit of zero: a single allocation gives 0.00005 and
  // already exceeds it.
  double const allocations = runs.counter("BM_ModGetChunk", "allocs/call");
  char detail[96];
  std::snprintf(detail, sizeof detail, "a count, no reference: %.3g per call after the first", allocations);
  bench::goal("qxAPIModGetChunk: heap allocations of the calling thread per call", allocations, "<=", 0, detail);
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
