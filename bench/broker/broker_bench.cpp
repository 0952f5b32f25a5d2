// The broker connection's own cost, each measurement beside its baseline in
// one run: zero-time-out polls through the blocking layer (the caller's thread
// hands each poll to the connection's loop thread and waits for it) beside the
// same hop made bare, in turn within one benchmark: the fair queue's own check
// run on a loop thread of the same kind, through the same kind of executor,
// one round trip a check (the least a poll from another thread needs; with
// nothing to take, a poll of the blocking layer makes two). The fair queue's
// check on its own loop, without a hop, shows what the check itself costs. Reads of one double over the broker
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
    options.devices = {sim::parseDeviceSpec("dev8123:VTRLI:capnp")};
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

// A fair queue on a loop thread of its own, made and ended there, and a
// caller that runs its check on that thread and waits for it: the hop a poll
// through the blocking layer makes, with nothing else around it.
class HopToLoop {
 public:
  HopToLoop() {
    executor_.run([&] {
      queue_ = std::make_unique<FairQueue>(kj_asio::getIoProviderOf(executor_).timer(),
                                           std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                                           ReportStreamingError::no);
    });
  }
  ~HopToLoop() {
    executor_.run([&] { queue_.reset(); });
  }
  bool check(QXEvent& event) {
    bool filled = false;
    executor_.run([&] { filled = queue_->tryPopulate(event).unwrap(); });
    return filled;
  }

 private:
  NoHandler handler_;
  kj_asio::ExecutionSetup const setup_ = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler_)};
  kj_asio::AnyExecutor executor_ = kj_asio::makeExecutor(setup_);
  std::unique_ptr<FairQueue> queue_;
};

// The polls through the broker and the bare hops in turn, batches of a
// thousand each, so that a load that comes and goes weighs on both alike;
// the time shown is the polls', the counters hold the mean time of a poll and
// of a hop and their ratio.
void pollZeroThroughBroker(benchmark::State& state) {
  constexpr int batch = 1000;
  using Clock = std::chrono::steady_clock;
  Peer peer;
  auto client = wrapBrokerInBlockingLayer(peer.setup, AdditionalSessionConfig{});
  client->connect("127.0.0.1", peer.ports.orchestrator, QX_API_VERSION_6);
  HopToLoop hop;
  auto event = std::make_unique<QXEvent>();
  double polls = 0;
  double hops = 0;
  std::size_t filled = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (int done = 0; done < pollCount; done += batch) {
      auto const start = Clock::now();
      for (int i = 0; i < batch; ++i) client->poll(*event, std::chrono::milliseconds(0));
      auto const polled = Clock::now();
      for (int i = 0; i < batch; ++i) filled += hop.check(*event) ? 1 : 0;
      seconds += std::chrono::duration<double>(polled - start).count();
      hops += std::chrono::duration<double>(Clock::now() - polled).count();
    }
    polls += seconds;
    state.SetIterationTime(seconds);
  }
  benchmark::DoNotOptimize(filled);
  auto const n = static_cast<double>(state.iterations()) * pollCount;
  state.counters["poll_us"] = polls / n * 1e6;
  state.counters["hop_us"] = hops / n * 1e6;
  state.counters["poll/hop"] = polls / hops;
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

BENCHMARK(pollZeroThroughBroker)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(tryPopulateOnLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(getDoubleThroughBroker)->Unit(benchmark::kMillisecond);
BENCHMARK(getDoubleOnBareKernel)->Unit(benchmark::kMillisecond);
