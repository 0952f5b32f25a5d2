#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "sim/kernel/demod_records.h"
#include "sim/sim_core.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"
#include "tolva/io/protocol/capnp/streaming/streaming.capnp.h"

namespace tolva::sim {
namespace {

// One demodulator sample as a client takes it from a record.
using Sample = std::tuple<std::uint64_t, double, double, std::int64_t, std::int64_t>;

// The samples of one record: time stamp, scaling, frequency and the pair.
void appendSamples(std::span<std::uint8_t const> record, std::uint64_t ticksPerSample, std::vector<Sample>& out) {
  ASSERT_GE(record.size(), demodRecordHeaderBytes);
  std::uint64_t timestamp = 0;
  std::uint32_t decimation = 0, count = 0;
  double scaling = 0, frequency = 0;
  std::memcpy(&timestamp, record.data(), 8);
  std::memcpy(&decimation, record.data() + 8, 4);
  std::memcpy(&count, record.data() + 16, 4);
  std::memcpy(&scaling, record.data() + 32, 8);
  std::memcpy(&frequency, record.data() + 40, 8);
  ASSERT_EQ(record.size(), demodRecordBytes(count));
  for (std::uint32_t k = 0; k < count; ++k) {
    std::int64_t xy[2];
    std::memcpy(xy, record.data() + demodRecordHeaderBytes + 16 * k, 16);
    out.emplace_back(timestamp + std::uint64_t{k} * decimation * ticksPerSample, scaling, frequency, xy[0], xy[1]);
  }
}

// What the client's ends of the subscriptions were sent: every record, by
// leaf, until so many samples have come.
struct Arrivals {
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> records;
  std::size_t samples = 0;
  std::size_t awaited = 0;
  kj::Own<kj::PromiseFulfiller<void>> done;

  void check() {
    if (done && samples >= awaited) done->fulfill();
  }
};

class Collector final : public tolva_capnp::StreamingHandle::Server {
 public:
  explicit Collector(Arrivals& arrivals) : arrivals_(arrivals) {}
  kj::Promise<void> sendValues(SendValuesContext context) override {
    for (auto const value : context.getParams().getValues()) {
      auto const data = value.getValue().getVectorData().getData();
      arrivals_.records[value.getMetadata().getPath().cStr()].emplace_back(data.begin(), data.end());
      if (data.size() >= demodRecordHeaderBytes) arrivals_.samples += (data.size() - demodRecordHeaderBytes) / 16;
    }
    arrivals_.check();
    return kj::READY_NOW;
  }

 private:
  Arrivals& arrivals_;
};

// Makes the same demodulator streams on a core of its own, batch by batch.
class SampleSink : public StreamSink {
 public:
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue) return;
    auto& samples = samples_[std::string(batch.path)];
    samples.insert(samples.end(), reinterpret_cast<QXDemodSample const*>(batch.data.data()),
                   reinterpret_cast<QXDemodSample const*>(batch.data.data()) + batch.count);
    batches_[std::string(batch.path)].push_back(batch.count);
  }
  std::map<std::string, std::vector<QXDemodSample>> samples_;
  std::map<std::string, std::vector<std::uint32_t>> batches_;
};

TEST(KernelFront, LargeRecordsArriveIntactWhileTheClientLagsBehind) {
  // Four demodulators at the highest rate, stepped several times while the
  // client reads nothing, so that calls wait to be written while the next
  // ones are made. What arrives, sample by sample, must be what a core of
  // its own makes from the same steps.
  constexpr int streams = 4;
  std::vector<std::uint64_t> const steps = {9000000, 9000000, 900, 18000000, 9000000, 27000000, 9000000};
  auto configure = [](NodeStore& store) {
    for (int d = 0; d < streams; ++d) {
      auto const base = "/dev1234/demods/" + std::to_string(d);
      store.write(base + "/rate", 14.06e6);
      store.write(base + "/enable", std::int64_t{1});
    }
  };
  SimOptions const options{.devices = {parseDeviceSpec("dev1234:VTRLI")}};
  SimServer server(options);
  auto const port = server.start().kernel("dev1234");
  server.onLoop([&] { configure(server.store()); });

  auto io = kj::setupAsyncIo();
  auto& ws = io.waitScope;
  auto stream = io.provider->getNetwork().parseAddress("127.0.0.1", port).wait(ws)->connect().wait(ws);
  kj::byte hello[256];
  ASSERT_EQ(stream->tryRead(hello, sizeof hello, sizeof hello).wait(ws), sizeof hello);
  capnp::TwoPartyClient client(*stream);
  auto session = client.bootstrap().castAs<tolva_capnp::Session>();
  Arrivals arrivals;
  std::uint8_t const subscriber[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int d = 0; d < streams; ++d) {
    auto request = session.subscribeRequest();
    auto subscription = request.initSubscription();
    subscription.setPath("/dev1234/demods/" + std::to_string(d) + "/sample");
    subscription.setStreamingHandle(kj::heap<Collector>(arrivals));
    subscription.setSubscriberId(capnp::Data::Reader(subscriber, sizeof subscriber));
    ASSERT_TRUE(request.send().wait(ws).getResult().isOk());
  }
  for (auto ticks : steps) server.advance(ticks);

  SimCore reference(options);
  configure(reference.store());
  auto sink = std::make_shared<SampleSink>();
  for (int d = 0; d < streams; ++d) {
    reference.store().subscribe(SubscriberId::forSession(1), "/dev1234/demods/" + std::to_string(d) + "/sample", sink);
  }
  for (auto ticks : steps) reference.advance(ticks);

  // The client reads everything now (and gives up after a generous deadline).
  for (auto const& [path, made] : sink->samples_) arrivals.awaited += made.size();
  auto paf = kj::newPromiseAndFulfiller<void>();
  arrivals.done = kj::mv(paf.fulfiller);
  arrivals.check();
  auto const patience = testing::kPatience.count() * kj::SECONDS;
  paf.promise.exclusiveJoin(io.provider->getTimer().afterDelay(patience)).wait(ws);
  ASSERT_EQ(arrivals.samples, arrivals.awaited);

  auto const ticksPerSample = demodTicksPerSample(14.06e6, 1.0 / 1.8e9);
  for (int d = 0; d < streams; ++d) {
    SCOPED_TRACE(d);
    auto const path = "/dev1234/demods/" + std::to_string(d) + "/sample";
    auto const& made = sink->samples_[path];
    ASSERT_GT(made.size(), 400000u);
    std::vector<Sample> expected;
    std::size_t at = 0;
    for (auto const count : sink->batches_[path]) {
      std::vector<std::uint8_t> bytes;
      appendDemodRecords({made.data() + at, count}, ticksPerSample, bytes);
      forEachAppendedDemodRecord(bytes, [&](std::uint64_t, std::span<std::uint8_t const> record) {
        appendSamples(record, ticksPerSample, expected);
      });
      at += count;
    }
    std::vector<Sample> arrived;
    for (auto const& record : arrivals.records[path]) appendSamples(record, ticksPerSample, arrived);
    ASSERT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected);
    // Joined into large records, as a client at full rate gets them.
    EXPECT_LT(arrivals.records[path].size(), sink->batches_[path].size() / 4);
  }
}

}  // namespace
}  // namespace tolva::sim
