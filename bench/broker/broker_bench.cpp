// The broker connection's own cost, each measurement beside its baseline in
// one run: zero-time-out polls through the blocking layer (the caller's thread
// hands each poll to the connection's loop thread and waits for it) beside the
// same hop made bare: the fair queue's own check run on a loop thread of the
// same kind, through the same kind of executor, one round trip a check (the
// least a poll from another thread needs; with nothing to take, a poll of the
// blocking layer makes two). The fair queue's check on its own loop, without a
// hop, shows what the check itself costs. Reads of one double over the broker
// beside the same reads over a bare kernel connection. The peer is the
// simulated data server, in-process on 127.0.0.1.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <kj/async.h>
#include <kj/timer.h>

#include "async/any_executor.h"
#include "async/execution_setup.h"
#include "async/io_provider.h"
#include "async/kj_io_context_thread.h"
#include "broker/blocking_wrappers.h"
#include "connection/fair_queue.h"
#include "sim/sim_server.h"

namespace {

using namespace tolva;

constexpr int pollCount = 100000;
constexpr int getCount = 10000;

struct NoHandler : threading::ExceptionHandler {
  void doHandleException(std::exception_ptr const&) override {}
};

// A simulated data server with one device and a blocking connection set up
// on a loop thread of its own.
struct Peer {
  Peer() {
    sim::SimOptions options;
    options.orchestrator.front = sim::Front::capnp;
    options.devices = {sim::parseDeviceSpec("dev8123:VTRLI")};
    server = std::make_unique<sim::SimServer>(options);
    server->store().add(sim::NodeSpec{"/dev8123/test/b", sim::NodeType::real,
                                      sim::propRead | sim::propWrite | sim::propSetting, 1.5});
    ports = server->start();
  }
  ~Peer() { server->stop(); }

  NoHandler handler;
  kj_asio::ExecutionSetup setup = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)};
  std::unique_ptr<sim::SimServer> server;
  sim::SimPorts ports;
};

void pollZeroThroughBroker(benchmark::State& state) {
  Peer peer;
  auto client = wrapBrokerInBlockingLayer(peer.setup, AdditionalSessionConfig{});
  client->connect("127.0.0.1", peer.ports.orchestrator, QX_API_VERSION_6);
  auto event = std::make_unique<QXEvent>();
  for (auto _ : state) {
    for (int i = 0; i < pollCount; ++i) client->poll(*event, std::chrono::milliseconds(0));
  }
  state.SetItemsProcessed(state.iterations() * pollCount);
}

void tryPopulateAcrossThreadHop(benchmark::State& state) {
  NoHandler handler;
  kj_asio::ExecutionSetup const setup = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)};
  auto executor = kj_asio::makeExecutor(setup);
  std::unique_ptr<FairQueue> queue;
  executor.run([&] {
    queue = std::make_unique<FairQueue>(kj_asio::getIoProviderOf(executor).timer(),
                                        std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                                        ReportStreamingError::no);
  });
  auto event = std::make_unique<QXEvent>();
  for (auto _ : state) {
    std::size_t filled = 0;
    for (int i = 0; i < pollCount; ++i) {
      executor.run([&] { filled += queue->tryPopulate(*event).unwrap() ? 1 : 0; });
    }
    benchmark::DoNotOptimize(filled);
  }
  executor.run([&] { queue.reset(); });
  state.SetItemsProcessed(state.iterations() * pollCount);
}

void tryPopulateOnLoop(benchmark::State& state) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj::TimerImpl timer(kj::systemPreciseMonotonicClock().now());
  FairQueue queue(timer, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                  ReportStreamingError::no);
  auto event = std::make_unique<QXEvent>();
  for (auto _ : state) {
    std::size_t filled = 0;
    for (int i = 0; i < pollCount; ++i) filled += queue.tryPopulate(*event).unwrap() ? 1 : 0;
    benchmark::DoNotOptimize(filled);
  }
  state.SetItemsProcessed(state.iterations() * pollCount);
}

void getDoubleThroughBroker(benchmark::State& state) {
  Peer peer;
  auto client = wrapBrokerInBlockingLayer(peer.setup, AdditionalSessionConfig{});
  client->connect("127.0.0.1", peer.ports.orchestrator, QX_API_VERSION_6);
  double sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < getCount; ++i) sum += client->getDoubleData("/dev8123/test/b");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * getCount);
}

void getDoubleOnBareKernel(benchmark::State& state) {
  Peer peer;
  struct Discard : Sink<tolva_capnp::AnnotatedValue::Reader> {
    void push(tolva_capnp::AnnotatedValue::Reader) override {}
  } sink;
  auto client = wrapCapnpInBlockingLayer(peer.setup, sink);
  client->connect("127.0.0.1", peer.ports.kernel("dev8123"), QX_API_VERSION_6);
  double sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < getCount; ++i) sum += client->getDoubleData("/dev8123/test/b");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * getCount);
  client.reset();
}

}  // namespace

BENCHMARK(pollZeroThroughBroker)->Unit(benchmark::kMillisecond);
BENCHMARK(tryPopulateAcrossThreadHop)->Unit(benchmark::kMillisecond);
BENCHMARK(tryPopulateOnLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(getDoubleThroughBroker)->Unit(benchmark::kMillisecond);
BENCHMARK(getDoubleOnBareKernel)->Unit(benchmark::kMillisecond);
