// Streamed values through the fair queue: one million doubles over 100 paths
// pushed, then taken out again as poll events, beside the bare deep copy that
// every push makes, so that the queue's own cost shows.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <kj/async.h>
#include <kj/timer.h>

#include "connection/fair_queue.h"

namespace {

constexpr std::size_t valueCount = 1000000;
constexpr std::size_t pathCount = 100;

struct Values {
  Values() {
    for (std::size_t i = 0; i < pathCount; ++i) {
      auto& message = *messages.emplace_back(std::make_unique<capnp::MallocMessageBuilder>(64));
      auto root = message.initRoot<tolva_capnp::AnnotatedValue>();
      auto metadata = root.initMetadata();
      metadata.setPath("/dev1234/demods/" + std::to_string(i) + "/sample");
      metadata.setTimestamp(1000 + i);
      root.initValue().setDouble(0.5 * static_cast<double>(i));
      readers.push_back(root.asReader());
    }
  }
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  std::vector<tolva_capnp::AnnotatedValue::Reader> readers;
};

void pushAndPopulate(benchmark::State& state) {
  Values values;
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj::TimerImpl timer(kj::systemPreciseMonotonicClock().now());
  auto event = std::make_unique<QXEvent>();
  for (auto _ : state) {
    tolva::FairQueue queue(timer, std::make_unique<tolva::CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                           tolva::ReportStreamingError::yes);
    for (std::size_t i = 0; i < valueCount; ++i) {
      queue.push(values.readers[i % pathCount]);
    }
    std::size_t taken = 0;
    while (!queue.empty()) {
      queue.populate(*event, std::chrono::milliseconds(0)).wait(waitScope).unwrap();
      taken += event->count;
    }
    if (taken != valueCount) {
      state.SkipWithError("values were lost");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * valueCount));
}

void cloneOnly(benchmark::State& state) {
  Values values;
  for (auto _ : state) {
    for (std::size_t i = 0; i < valueCount; ++i) {
      auto copy = capnp::clone(values.readers[i % pathCount]);
      benchmark::DoNotOptimize(copy.get());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * valueCount));
}

}  // namespace

BENCHMARK(pushAndPopulate)->Unit(benchmark::kMillisecond);
BENCHMARK(cloneOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
