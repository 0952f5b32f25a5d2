// Streamed values through the fair queue: one million doubles over 100 paths
// pushed, then taken out again as poll events, beside the bare deep copy that
// every push makes, so that the queue's own cost shows; into a fresh queue
// each iteration (fresh memory for its rings and slabs), and through one queue
// that lives across the iterations (warm memory, as the copies have). The
// bare copy is timed freed at once (the same heap block, in the processor's
// nearest cache, serves every copy) and held until all million are made (as
// the queue holds them). faults_per_value counts the pages the process took
// fresh from the system while timed. And demodulator
// records of 4096 samples (64 KiB) on 8 paths in a steady stream, each path
// polled empty after every 4 MiB it took in, beside deep copies into memory
// of their own that live as long. And demodulator records of one sample each
// (a rate the records cannot express) on 8 paths, each path emptied after
// every 4096 records, beside deep copies (capnp::clone) of the same messages
// held as long; the queue and the copies live across the iterations, so both
// run on warm memory (the queue's slabs and ring, the allocator's free
// blocks).
//
// Goals, in CPU time of the benchmark's thread: pushAndPopulate at 0.5 of the
// rate of the bare copy freed at once (cloneOnly) or better, and the steady
// stream of one-sample records at 0.5 of the rate of their held copies or
// better.
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include "goals.h"
#include <kj/async.h>
#include <kj/timer.h>

#include "connection/fair_queue.h"

namespace {

constexpr std::size_t valueCount = 1000000;

// Minor page faults of the process so far: memory taken fresh from the system.
double pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}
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

// Pushes the values, then fills events until the queue is empty; returns the
// values the events carried.
std::size_t pushThenPopulate(tolva::FairQueue& queue, Values const& values, QXEvent& event,
                             kj::WaitScope& waitScope) {
  for (std::size_t i = 0; i < valueCount; ++i) {
    queue.push(values.readers[i % pathCount]);
  }
  std::size_t taken = 0;
  while (!queue.empty()) {
    queue.populate(event, std::chrono::milliseconds(0)).wait(waitScope).unwrap();
    taken += event.count;
  }
  return taken;
}

void pushAndPopulate(benchmark::State& state) {
  Values values;
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj::TimerImpl timer(kj::systemPreciseMonotonicClock().now());
  auto event = std::make_unique<QXEvent>();
  auto const faults = pageFaults();
  for (auto _ : state) {
    tolva::FairQueue queue(timer, std::make_unique<tolva::CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                           tolva::ReportStreamingError::yes);
    if (pushThenPopulate(queue, values, *event, waitScope) != valueCount) {
      state.SkipWithError("values were lost");
    }
  }
  state.counters["faults_per_value"] = (pageFaults() - faults) / static_cast<double>(state.iterations() * valueCount);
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

// The same clones held until all of them are made, then released together, as
// the queue holds its values from their push until the drain: the memory a
// clone lives in is not the block the clone before it just gave back. The
// vector of clones lives across the iterations, and the allocator's blocks
// are warm from the first iteration on, as the warm queue's are.
void cloneHeld(benchmark::State& state) {
  Values values;
  std::vector<kj::Own<tolva_capnp::AnnotatedValue::Reader>> held;
  held.reserve(valueCount);
  for (auto _ : state) {
    for (std::size_t i = 0; i < valueCount; ++i) {
      held.push_back(capnp::clone(values.readers[i % pathCount]));
    }
    held.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * valueCount));
}

constexpr std::size_t demodPaths = 8;
constexpr std::size_t demodSamples = 4096;
constexpr std::size_t demodBytes = 56 + 16 * demodSamples;
constexpr std::size_t recordsPerPoll = (std::size_t{4} << 20) / demodBytes;
constexpr std::size_t demodRounds = 2000;

// Demodulator records of `bytes` bytes (the header and the samples), one
// message per path.
struct DemodRecords {
  explicit DemodRecords(std::size_t bytes) {
    for (std::size_t i = 0; i < demodPaths; ++i) {
      auto& message = *messages.emplace_back(std::make_unique<capnp::MallocMessageBuilder>(bytes / 8 + 64));
      auto root = message.initRoot<tolva_capnp::AnnotatedValue>();
      auto metadata = root.initMetadata();
      metadata.setPath("/dev1234/demods/" + std::to_string(i) + "/sample");
      metadata.setTimestamp(1000 + i);
      auto vector = root.initValue().initVectorData();
      vector.setValueType(72);
      vector.setVectorElementType(3);
      vector.setExtraHeaderInfo(14 | (2 << 16));
      auto data = vector.initData(static_cast<unsigned>(bytes));
      for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<capnp::byte>(b * 7 + i);
      readers.push_back(root.asReader());
    }
  }
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  std::vector<tolva_capnp::AnnotatedValue::Reader> readers;
};

// `rounds` rounds of one record of each path handed to `take`, `emptied`
// called after every `perPoll` rounds.
template <class Take, class Emptied>
void streamRounds(DemodRecords const& records, std::size_t rounds, std::size_t perPoll, Take&& take,
                  Emptied&& emptied) {
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < demodPaths; ++p) {
      take(records.readers[p]);
    }
    if ((round + 1) % perPoll == 0) emptied();
  }
}

using Reader = tolva_capnp::AnnotatedValue::Reader;

void consumeAll(tolva::FairQueue& queue) {
  queue.visit("", [](tolva::FairQueue::PathQueue& path) { path.consume(path.size()); }, true);
}

void demodRecordsSteadyStream(benchmark::State& state) {
  DemodRecords records(demodBytes);
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj::TimerImpl timer(kj::systemPreciseMonotonicClock().now());
  for (auto _ : state) {
    tolva::FairQueue queue(timer, std::make_unique<tolva::CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                           tolva::ReportStreamingError::yes);
    streamRounds(
        records, demodRounds, recordsPerPoll, [&](Reader value) { queue.push(value); }, [&] { consumeAll(queue); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * demodRounds * demodPaths * demodSamples));
}

void demodRecordsClonedOnly(benchmark::State& state) {
  DemodRecords records(demodBytes);
  for (auto _ : state) {
    std::vector<kj::Own<Reader>> held;
    streamRounds(
        records, demodRounds, recordsPerPoll, [&](Reader value) { held.push_back(capnp::clone(value)); },
        [&] { held.clear(); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * demodRounds * demodPaths * demodSamples));
}

constexpr std::size_t oneSampleBytes = 56 + 16;
constexpr std::size_t oneSampleRecordsPerPoll = 4096;
constexpr std::size_t oneSampleRounds = 16 * oneSampleRecordsPerPoll;

// A fair queue of the broker's cap on an event loop of its own, living across
// the iterations.
struct QueueOnALoop {
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  kj::TimerImpl timer{kj::systemPreciseMonotonicClock().now()};
  tolva::FairQueue queue{timer, std::make_unique<tolva::CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
                         tolva::ReportStreamingError::yes};
};

// pushAndPopulate through one queue that lives across the iterations, as a
// connection's queue lives across polls: its ring and slabs are warm memory,
// as the clones' memory is.
void pushAndPopulateWarmQueue(benchmark::State& state) {
  Values values;
  QueueOnALoop on;
  auto event = std::make_unique<QXEvent>();
  // One round untimed: the queue's memory is warm from the first timed one on.
  pushThenPopulate(on.queue, values, *event, on.waitScope);
  auto const faults = pageFaults();
  for (auto _ : state) {
    if (pushThenPopulate(on.queue, values, *event, on.waitScope) != valueCount) {
      state.SkipWithError("values were lost");
    }
  }
  state.counters["faults_per_value"] = (pageFaults() - faults) / static_cast<double>(state.iterations() * valueCount);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * valueCount));
}

// Pushed, and each path emptied as a poll would take it.
void oneSampleRecordsSteadyStream(benchmark::State& state) {
  DemodRecords records(oneSampleBytes);
  QueueOnALoop on;
  auto& queue = on.queue;
  for (auto _ : state) {
    streamRounds(
        records, oneSampleRounds, oneSampleRecordsPerPoll, [&](Reader value) { queue.push(value); },
        [&] { consumeAll(queue); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * oneSampleRounds * demodPaths));
}

// Pushed, and each record delivered in a poll event of its own, as polls take
// them (in one trip to the queue, then filled on the polling thread).
void oneSampleRecordsThroughEvents(benchmark::State& state) {
  DemodRecords records(oneSampleBytes);
  QueueOnALoop on;
  auto& queue = on.queue;
  auto event = std::make_unique<QXEvent>();
  tolva::TakenStreamValues taken;
  for (auto _ : state) {
    std::size_t delivered = 0;
    streamRounds(
        records, oneSampleRounds, oneSampleRecordsPerPoll, [&](Reader value) { queue.push(value); },
        [&] {
          while (queue.take(taken, std::uint64_t{64} << 20)) {
            while (taken.fill(*event)) delivered += event->count;
          }
        });
    if (delivered != oneSampleRounds * demodPaths) state.SkipWithError("records were lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * oneSampleRounds * demodPaths));
}

void oneSampleRecordsClonedOnly(benchmark::State& state) {
  DemodRecords records(oneSampleBytes);
  std::vector<kj::Own<Reader>> held;
  held.reserve(oneSampleRecordsPerPoll * demodPaths);
  for (auto _ : state) {
    streamRounds(
        records, oneSampleRounds, oneSampleRecordsPerPoll, [&](Reader value) { held.push_back(capnp::clone(value)); },
        [&] { held.clear(); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * oneSampleRounds * demodPaths));
}

}  // namespace

BENCHMARK(oneSampleRecordsSteadyStream)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(oneSampleRecordsThroughEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(oneSampleRecordsClonedOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(demodRecordsSteadyStream)->Unit(benchmark::kMillisecond);
BENCHMARK(demodRecordsClonedOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(pushAndPopulate)->Unit(benchmark::kMillisecond);
BENCHMARK(pushAndPopulateWarmQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(cloneOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(cloneHeld)->Unit(benchmark::kMillisecond);

namespace {

// Subject and reference carry the same items per iteration; `more` adds to
// the detail.
void ratioGoal(tolva::bench::Runs const& runs, std::string const& what, std::string const& subject,
               std::string const& reference, double itemsPerIteration, char const* unit,
               std::string const& more = {}) {
  if (!runs.has(subject) || !runs.has(reference)) return;  // filtered out
  double const s = runs.cpuSeconds(subject);
  double const r = runs.cpuSeconds(reference);
  tolva::bench::goal(what, r / s, ">=", 0.5,
                     tolva::bench::si(itemsPerIteration / s, unit) + " beside " +
                         tolva::bench::si(itemsPerIteration / r, unit) + " " + reference + more);
}

void goals(tolva::bench::Runs const& runs) {
  // The fresh queue pays the first touches of its ring and slabs in every
  // iteration; the warm queue's rate is shown beside.
  std::string warm;
  if (runs.has("pushAndPopulateWarmQueue")) {
    warm = "; warm queue " + tolva::bench::si(valueCount / runs.cpuSeconds("pushAndPopulateWarmQueue"), "values/s");
  }
  ratioGoal(runs, "fair queue, 1e6 doubles pushed and polled, fresh queue / capnp::clone", "pushAndPopulate",
            "cloneOnly", valueCount, "values/s", warm);
  ratioGoal(runs, "fair queue, one-sample records in a steady stream / capnp::clone held",
            "oneSampleRecordsSteadyStream", "oneSampleRecordsClonedOnly", oneSampleRounds * demodPaths, "records/s");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)
