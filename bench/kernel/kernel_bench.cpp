// The kernel connection end to end against qxsim on the loopback interface,
// each beside the bare Cap'n Proto decode of the same values, in one run:
//  - streaming: one million doubles on 100 subscribed leaves, pushed by the
//    server's sendValues calls into a fair queue (values per second);
//  - getNodes of 10,000 leaves, converted lazily into poll events.
// The references decode messages built beforehand from reused, warm memory.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/async-io.h>

#include "connection/fair_queue.h"
#include "kernel/capn_proto_connection.h"
#include "sim/sim_server.h"

namespace {

using tolva::sim::NodeSpec;
using tolva::sim::NodeType;

// Must be a multiple of leafCount times the 100 rounds of a producer turn, that is of 10,000. The
// divisions that derive the turn count round down, so any remainder would never be sent and the
// wait for valueCount values would not end.
constexpr std::size_t valueCount = 1000000;
constexpr std::size_t leafCount = 100;
constexpr std::size_t nodeCount = 10000;

// The two sets of leaves sit under separate parents, so subscribing to /dev1234/bench takes in
// none of the 10,000 nodes and getNodes on /dev1234/many returns exactly nodeCount of them.
std::string leafPath(std::size_t i) { return "/dev1234/bench/" + std::to_string(i); }
std::string nodePath(std::size_t i) { return "/dev1234/many/" + std::to_string(i); }

// Hands every value on to the fair queue and says when all have arrived.
class CountingSink final : public tolva::Sink<tolva_capnp::AnnotatedValue::Reader> {
 public:
  explicit CountingSink(tolva::FairQueue& queue) : queue_(queue) {}
  ~CountingSink() noexcept override {}
  void push(tolva_capnp::AnnotatedValue::Reader value) override {
    queue_.push(value);
    // The test is for equality, so the promise is fulfilled once, by the value that reaches the
    // target. Dropping the fulfiller afterwards leaves later values merely counted, as are those
    // that come before the first waitFor, when done_ is still null.
    if (++count == target_ && done_) {
      done_->fulfill();
      done_ = nullptr;
    }
  }
  // Does not reset count: the caller sets it to zero first. If count had already reached n, the
  // equality in push would not be met and the promise would stay pending.
  kj::Promise<void> waitFor(std::size_t n) {
    target_ = n;
    auto paf = kj::newPromiseAndFulfiller<void>();
    done_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
  }
  std::size_t count = 0;

 private:
  // Held by reference, so the queue has to outlive the sink; the benchmarks declare queue, sink
  // and client in that order, and they are destroyed in reverse.
  tolva::FairQueue& queue_;
  std::size_t target_ = 0;
  kj::Own<kj::PromiseFulfiller<void>> done_;
};

std::unique_ptr<tolva::sim::SimServer> makeServer() {
  tolva::sim::SimOptions options;
  options.streamQueueBytes = std::size_t{1} << 30;  // nothing dropped: the figure counts every value
  auto server = std::make_unique<tolva::sim::SimServer>(options);
  auto const props = tolva::sim::propRead | tolva::sim::propWrite | tolva::sim::propSetting;
  for (std::size_t i = 0; i < leafCount; ++i) {
    server->store().add(NodeSpec{leafPath(i), NodeType::real, props, 0.0});
  }
  for (std::size_t i = 0; i < nodeCount; ++i) {
    server->store().add(NodeSpec{nodePath(i), NodeType::real, props, 0.25 * static_cast<double>(i)});
  }
  return server;
}

// Runs the calling thread's KJ event loop until the promise settles, then takes the value out of
// the result it carries. The promise is used up by the wait.
template <class T>
T unwrap(tolva::kj_asio::Hopefully<T>&& promise, kj::WaitScope& waitScope) {
  if constexpr (std::is_void_v<T>) {
    std::move(promise).wait(waitScope).unwrap();
  } else {
    return std::move(promise).wait(waitScope).unwrap();
  }
}

void streamedValuesIntoFairQueue(benchmark::State& state) {
  auto server = makeServer();
  auto const port = server->start().kernel("dev1234");
  auto io = kj::setupAsyncIo();
  tolva::FairQueue queue(io.provider->getTimer(), std::make_unique<tolva::CapnpApiDeserializer>(QX_API_VERSION_6),
                         std::uint64_t{1} << 30, tolva::ReportStreamingError::no);
  CountingSink sink(queue);
  tolva::CapnProtoConnection client(io.provider->getNetwork(), io.provider->getTimer(), sink);
  unwrap(client.connect("127.0.0.1", port, QX_API_VERSION_6), io.waitScope);
  unwrap(client.subscribe(tolva::NodePath("/dev1234/bench")), io.waitScope);

  for (auto _ : state) {
    // Values pushed before this point must not count towards the target: a count left at 100 would
    // end the wait 100 values early.
    sink.count = 0;
    auto done = sink.waitFor(valueCount);
    auto const start = std::chrono::steady_clock::now();
    double producing = 0;
    // The server changes each leaf 100 times per turn of its loop, and
    // sends what a turn produced together.
    std::thread producer([&] {
      constexpr std::size_t roundsPerTurn = 100;
      // 1,000,000 / 100 / 100 gives 100 turns of 10,000 values each. The round number k runs on
      // across turns, so turn 3 writes 300 to 399 into every leaf.
      for (std::size_t turn = 0; turn < valueCount / leafCount / roundsPerTurn; ++turn) {
        server->onLoop([&] {
          // Timed inside the loop's callback, so waiting for the loop to take up the turn is left
          // out, while building a path string for each value is included.
          auto const begin = std::chrono::steady_clock::now();
          for (std::size_t k = turn * roundsPerTurn; k < (turn + 1) * roundsPerTurn; ++k) {
            for (std::size_t i = 0; i < leafCount; ++i) {
              server->store().set(leafPath(i), static_cast<double>(k));
            }
          }
          producing += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        });
      }
    });
    done.wait(io.waitScope);
    auto const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The join comes after the elapsed time is taken, so it adds nothing to the figure. It is
    // needed before the thread object goes out of scope, since destroying a joinable std::thread
    // terminates the program.
    producer.join();
    state.SetIterationTime(elapsed);
    // The server's own share: changing the nodes and queueing their batches.
    state.counters["server_s"] = producing;
  }
  // kIsRate divides the plain number by the time of all iterations together, so it relies on the
  // single iteration registered below: two iterations of 2 s each would show 250,000 values per
  // second instead of 500,000.
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(valueCount), benchmark::Counter::kIsRate);
  client.disconnect();
}

// The same values as a server sends them, 100 per sendValues call, decoded
// without RPC, queue or event: reading path, time stamp and value.
void bareDecodeOfBatches(benchmark::State& state) {
  constexpr std::size_t perBatch = 100;
  std::vector<kj::Array<capnp::word>> batches;
  // Makes 10,000 messages. Batch b carries each of the 100 leaves once, with b as both time stamp
  // and value, like one round of the producer.
  for (std::size_t b = 0; b < valueCount / perBatch; ++b) {
    capnp::MallocMessageBuilder message;
    auto values = message.initRoot<tolva_capnp::StreamingHandle::SendValuesParams>().initValues(perBatch);
    for (std::size_t i = 0; i < perBatch; ++i) {
      values[i].getMetadata().setPath(leafPath(i));
      values[i].getMetadata().setTimestamp(b);
      values[i].initValue().setDouble(static_cast<double>(b));
    }
    // Copies the message into one flat array that the vector owns, so the builder can go at the
    // end of each pass.
    batches.push_back(capnp::messageToFlatArray(message));
  }
  for (auto _ : state) {
    double sum = 0;
    std::size_t bytes = 0;
    for (auto const& batch : batches) {
      capnp::FlatArrayMessageReader reader(batch);
      for (auto const value : reader.getRoot<tolva_capnp::StreamingHandle::SendValuesParams>().getValues()) {
        // The sums give every field read a use, so that the compiler cannot drop the decoding;
        // batch 3 adds 100 times 3 + 3, or 600.
        bytes += value.getMetadata().getPath().size();
        sum += value.getValue().getDouble() + static_cast<double>(value.getMetadata().getTimestamp());
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(valueCount), benchmark::Counter::kIsIterationInvariantRate);
}

void getNodesLazily(benchmark::State& state) {
  auto server = makeServer();
  auto const port = server->start().kernel("dev1234");
  auto io = kj::setupAsyncIo();
  tolva::FairQueue queue(io.provider->getTimer(), std::make_unique<tolva::CapnpApiDeserializer>(QX_API_VERSION_6),
                         std::uint64_t{1} << 20, tolva::ReportStreamingError::no);
  CountingSink sink(queue);
  tolva::CapnProtoConnection client(io.provider->getNetwork(), io.provider->getTimer(), sink);
  unwrap(client.connect("127.0.0.1", port, QX_API_VERSION_6), io.waitScope);
  auto event = std::make_unique<QXEvent>();
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    auto events = unwrap(client.getNodes(tolva::NodePaths(std::string("/dev1234/many")), 0), io.waitScope);
    double sum = 0;
    // Part of the timed span, because populate does the conversion. One event is reused for all
    // nodes, so its value has to be read before the next populate overwrites it.
    for (auto& node : events) {
      node->populate(*event);
      sum += event->value.doubleDataTS[0].value;
    }
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Checked after the time is recorded; a short reply would otherwise pass for a faster one.
    if (events.size() != nodeCount) state.SkipWithError("nodes were lost");
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodeCount), benchmark::Counter::kIsRate);
  client.disconnect();
}

// The reply of that getNodes built beforehand, decoded without RPC or events.
void bareDecodeOfGetNodesReply(benchmark::State& state) {
  capnp::MallocMessageBuilder message;
  auto results = message.initRoot<tolva_capnp::Session::GetValueResults>().initResult(nodeCount);
  for (std::size_t i = 0; i < nodeCount; ++i) {
    auto ok = results[i].initOk();
    ok.getMetadata().setPath(nodePath(i));
    ok.getMetadata().setTimestamp(i);
    ok.initValue().setDouble(0.25 * static_cast<double>(i));
  }
  auto const words = capnp::messageToFlatArray(message);
  for (auto _ : state) {
    // A new reader for each iteration: Cap'n Proto counts what is read against a reader's
    // traversal limit, repeats included, so a shared one would use it up over many iterations.
    capnp::FlatArrayMessageReader reader(words);
    double sum = 0;
    for (auto const element : reader.getRoot<tolva_capnp::Session::GetValueResults>().getResult()) {
      auto const value = element.getOk();
      sum += value.getValue().getDouble() + static_cast<double>(value.getMetadata().getPath().size());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(nodeCount), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The manual time is wall-clock time, which includes waiting for the server's thread; the bare
// decodes run on one thread and keep the library's default, where rates come from CPU time.
BENCHMARK(streamedValuesIntoFairQueue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bareDecodeOfBatches)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(getNodesLazily)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bareDecodeOfGetNodesReply)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
