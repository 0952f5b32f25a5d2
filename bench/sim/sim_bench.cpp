// The simulated server generating 1e6 demodulator samples (64-byte records)
// and encoding them as a protocol server would: each batch framed behind a
// block header and its path in one reused buffer. Beside it, a memcpy of the
// same 64 MB into a buffer that is warm (written before) and into fresh
// memory, in the same run. Items per second are samples.
//
// BM_KernelDemodStep: one 5 ms step of qxsim's loop with eight demodulator
// streams at the highest rate subscribed on the kernel front: making the
// samples, encoding them into demodulator records and building a sendValues
// message per stream of the joined records, as the kernel server's sinks do
// (holding the records where they were made, joining the large ones into
// reused memory that the message refers to), without the socket. The argument is the number of worker threads; the CPU
// time (and so items per second) is that of the thread driving the clocks.
#include <benchmark/benchmark.h>

#include <capnp/message.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/buffer_pool.h"
#include "sim/kernel/demod_records.h"
#include "sim/kernel/demod_values.h"
#include "sim/sim_core.h"
#include "tolva/io/protocol/capnp/streaming/streaming.capnp.h"

namespace {

using namespace tolva::sim;

constexpr std::int64_t kSamples = 1000000;
constexpr std::size_t kBytes = kSamples * sizeof(QXDemodSample);
// As the kernel server: joined records this large go outside the message.
constexpr std::size_t minReferencedBytes = std::size_t{64} << 10;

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

// Keeps the records of one stream's batches, encoded as they arrive, and
// sends them as one message per step: records that continue each other
// joined into one value.
struct HeldRecords {
  std::shared_ptr<void const> owner;
  std::span<std::uint8_t const> bytes;
  std::vector<std::uint8_t> data;
};
class KernelSink : public StreamSink {
 public:
  explicit KernelSink(std::uint64_t ticksPerSample) : ticksPerSample_(ticksPerSample) {}
  bool takesDemodRecords(std::string_view) const override { return true; }
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue || batch.type != NodeType::demodSample) return;
    HeldRecords held;
    if (batch.encodedRecords > 0 && batch.encodedTicksPerSample == ticksPerSample_ && batch.encodedOwner) {
      held.owner = batch.encodedOwner;
      held.bytes = batch.encoded;
    } else {
      if (!spare_.empty()) {
        held.data = std::move(spare_.back());
        spare_.pop_back();
      }
      held.data.clear();
      appendDemodRecords({reinterpret_cast<QXDemodSample const*>(batch.data.data()), batch.count}, ticksPerSample_,
                         held.data);
      held.bytes = held.data;
    }
    samples += batch.count;
    if (path_.empty()) path_ = batch.path;
    pending_.push_back(std::move(held));
  }

  void flush() {
    // The values: runs of records that continue each other.
    struct Item {
      std::size_t first = 0, records = 0;
      std::uint64_t samples = 0;
    };
    std::vector<std::span<std::uint8_t const>> records;
    std::vector<Item> items;
    for (auto const& held : pending_) {
      forEachAppendedDemodRecord(held.bytes, [&](std::uint64_t, std::span<std::uint8_t const> record) {
        std::uint64_t const n = (record.size() - demodRecordHeaderBytes) / 16;
        if (!items.empty()) {
          auto& last = items.back();
          if (last.samples + n <= maxJoinedDemodSamples &&
              continuesDemodRecords(records[last.first], last.samples, record, ticksPerSample_)) {
            records.push_back(record);
            ++last.records;
            last.samples += n;
            return;
          }
        }
        items.push_back(Item{records.size(), 1, n});
        records.push_back(record);
      });
    }
    // Large records are joined into reused memory that the message refers
    // to, the others into the message.
    std::uint64_t words = 16;
    std::size_t referencedBytes = 0;
    for (auto const& item : items) {
      auto const bytes = demodRecordBytes(item.samples);
      if (bytes >= minReferencedBytes) {
        referencedBytes += bytes;
        words += 32;
      } else {
        words += 32 + bytes / 8;
      }
    }
    auto const block = referencedBytes > 0 ? pool_->take(std::max(referencedBytes, std::size_t{4} << 20)) : nullptr;
    capnp::MallocMessageBuilder message(static_cast<unsigned>(words));
    auto values = message.initRoot<tolva_capnp::StreamingHandle::SendValuesParams>().initValues(
        static_cast<unsigned>(items.size()));
    unsigned i = 0;
    std::size_t at = 0;
    for (auto const& item : items) {
      auto const bytes = demodRecordBytes(item.samples);
      std::uint8_t* external = nullptr;
      if (bytes >= minReferencedBytes) {
        external = block->data() + at;
        at += bytes;
      }
      setJoinedDemodRecords(values[i++], path_, std::span(records).subspan(item.first, item.records), item.samples,
                            external);
    }
    benchmark::DoNotOptimize(message.getSegmentsForOutput().size());
    for (auto& held : pending_) {
      if (held.data.capacity() > 0) spare_.push_back(std::move(held.data));
    }
    pending_.clear();
  }

  std::int64_t samples = 0;

 private:
  std::uint64_t ticksPerSample_;
  std::string path_;
  std::deque<HeldRecords> pending_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::shared_ptr<BufferPool> pool_ = BufferPool::create(std::size_t{32} << 20);
};

void BM_KernelDemodStep(benchmark::State& state) {
  SimOptions options;
  options.devices = {parseDeviceSpec("dev1234:VTRLI")};
  options.streamThreads = static_cast<unsigned>(state.range(0));
  SimCore core(options);
  auto& store = core.store();
  double const rate = std::get<double>(store.find("/dev1234/system/properties/maxdemodrate")->value);
  double const clockbase = core.instruments().clockbase("dev1234");
  auto const ticksPerSample = demodTicksPerSample(rate, 1.0 / clockbase);
  std::vector<std::shared_ptr<KernelSink>> sinks;
  for (int d = 0; d < 8; ++d) {
    auto const base = "/dev1234/demods/" + std::to_string(d);
    store.write(base + "/rate", rate);
    store.write(base + "/enable", std::int64_t{1});
    sinks.push_back(std::make_shared<KernelSink>(ticksPerSample));
    store.subscribe(SubscriberId::forSession(1), base + "/sample", sinks.back());
  }
  auto const step = static_cast<std::uint64_t>(clockbase * 0.005);
  auto run = [&] {
    core.advance(step);
    std::int64_t samples = 0;
    for (auto const& sink : sinks) {
      sink->flush();
      samples += std::exchange(sink->samples, 0);
    }
    return samples;
  };
  run();  // the buffers are warm from here on
  std::int64_t samples = 0;
  for (auto _ : state) samples += run();
  state.SetItemsProcessed(samples);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_GenerateAndEncodeDemod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelDemodStep)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
