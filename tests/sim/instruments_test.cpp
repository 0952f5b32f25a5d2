#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/demod_records.h"
#include "sim/sim_core.h"

namespace tolva::sim {
namespace {

// Keeps the stamps and the raw records of one stream.
class RecordingSink : public StreamSink {
 public:
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue) return;
    ++batches;
    types.push_back(batch.type);
    auto const size = batch.count ? batch.data.size() / batch.count : 0;
    for (std::uint32_t i = 0; i < batch.count; ++i) {
      std::uint64_t stamp = 0;
      std::memcpy(&stamp, batch.data.data() + i * size, sizeof stamp);
      stamps.push_back(stamp);
    }
    last.assign(batch.data.begin(), batch.data.end());
  }
  int batches = 0;
  std::vector<NodeType> types;
  std::vector<std::uint64_t> stamps;
  std::vector<std::uint8_t> last;
};

struct StreamFixture : ::testing::Test {
  SimCore core{SimOptions{.devices = {parseDeviceSpec("dev1234:JVIA")}}};
  NodeStore& store = core.store();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  void subscribe(char const* path) { store.subscribe(SubscriberId::forSession(1), path, sink); }
};

TEST_F(StreamFixture, ADemodulatorEmitsExactlyTheSamplesDue) {
  ASSERT_EQ(core.instruments().clockbase("dev1234"), 60e6);
  store.write("/dev1234/demods/0/rate", 1000.0);
  subscribe("/dev1234/demods/0/sample");
  core.advance(60000000);
  ASSERT_EQ(sink->stamps.size(), 1000u);
  for (std::size_t k = 0; k < sink->stamps.size(); ++k) EXPECT_EQ(sink->stamps[k], 60000u * (k + 1)) << k;
  EXPECT_EQ(sink->types.front(), NodeType::demodSample);

  // The next second continues the same grid, one sample at a time or not.
  for (int i = 0; i < 60; ++i) core.advance(1000000);
  ASSERT_EQ(sink->stamps.size(), 2000u);
  EXPECT_EQ(sink->stamps.back(), 120000000u);

  QXDemodSample sample;
  std::memcpy(&sample, sink->last.data() + sink->last.size() - sizeof sample, sizeof sample);
  EXPECT_EQ(sample.frequency, std::get<double>(store.find("/dev1234/oscs/0/freq")->value));
  EXPECT_NEAR(std::hypot(sample.x, sample.y), 1e-3, 1e-9);
}

TEST_F(StreamFixture, AGapRemovesExactlyThatManyStamps) {
  store.write("/dev1234/demods/0/rate", 1000.0);
  subscribe("/dev1234/demods/0/sample");
  core.advance(600000);  // 10 samples
  core.instruments().addGap("/dev1234/demods/0/sample", 3);
  core.advance(600000);
  ASSERT_EQ(sink->stamps.size(), 17u);
  EXPECT_EQ(sink->stamps[9], 600000u);
  EXPECT_EQ(sink->stamps[10], 14u * 60000u);  // 11, 12 and 13 are missing
  EXPECT_EQ(sink->stamps.back(), 1200000u);
}

TEST_F(StreamFixture, AStreamHeldBackSendsItsSamplesLaterWithTheirStamps) {
  store.write("/dev1234/demods/0/rate", 1000.0);
  EXPECT_THROW(core.instruments().holdBack("/dev1234/demods/9/sample", 1), std::invalid_argument);
  subscribe("/dev1234/demods/0/sample");
  core.instruments().holdBack("/dev1234/demods/0/sample", 240000);  // 4 samples behind the clock
  core.advance(600000);
  ASSERT_EQ(sink->stamps.size(), 6u);
  EXPECT_EQ(sink->stamps.back(), 360000u);
  // Let go, the held ones come with the next step, an empty one too, and the stream is in step again.
  core.instruments().holdBack("/dev1234/demods/0/sample", 0);
  core.advance(0);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t k = 1; k <= 10; ++k) expected.push_back(k * 60000);
  EXPECT_EQ(sink->stamps, expected);
  core.advance(60000);
  EXPECT_EQ(sink->stamps.back(), 660000u);
}

TEST_F(StreamFixture, APeriodicLossRemovesThatManyStampsAtTheFirstStepDue) {
  store.write("/dev1234/demods/0/rate", 1000.0);
  EXPECT_THROW(core.instruments().setPeriodicLoss("/dev1234/demods/9/sample", 10, 2), std::invalid_argument);
  core.instruments().setPeriodicLoss("/dev1234/demods/0/sample", 10, 2);
  subscribe("/dev1234/demods/0/sample");
  // Steps of 3 samples: the steps that start at 12 and at 24 made samples
  // (10 or more since the last loss, or the start) lose their first two.
  for (int i = 0; i < 10; ++i) core.advance(180000);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t k = 1; k <= 30; ++k) {
    if (k != 13 && k != 14 && k != 25 && k != 26) expected.push_back(k * 60000);
  }
  EXPECT_EQ(sink->stamps, expected);

  // Switched off, nothing more goes.
  core.instruments().setPeriodicLoss("/dev1234/demods/0/sample", 0, 0);
  core.advance(60 * 60000);
  ASSERT_EQ(sink->stamps.size(), expected.size() + 60);
  EXPECT_EQ(sink->stamps.back(), 90u * 60000u);
}

TEST(StepBound, AStreamThatFallsBehindSkipsAheadToTheNewestRecords) {
  SimCore core{SimOptions{.devices = {parseDeviceSpec("dev1234:JVIA")}, .maxStepRecords = 100}};
  auto sink = std::make_shared<RecordingSink>();
  core.store().write("/dev1234/demods/0/rate", 1000.0);
  core.store().subscribe(SubscriberId::forSession(1), "/dev1234/demods/0/sample", sink);
  core.instruments().addGap("/dev1234/demods/0/sample", 950);
  core.advance(60000000);  // 1000 due: 900 skipped (and with them 900 of the gap), then 50 of the gap
  ASSERT_EQ(sink->stamps.size(), 50u);
  EXPECT_EQ(sink->stamps.front(), 951u * 60000u);
  EXPECT_EQ(sink->stamps.back(), 60000000u);

  // A step within the bound emits every record due, on the same grid.
  core.advance(6000000);
  ASSERT_EQ(sink->stamps.size(), 150u);
  EXPECT_EQ(sink->stamps[50], 1001u * 60000u);
  EXPECT_EQ(sink->stamps.back(), 66000000u);

  // Scope shots count as records too.
  auto scope = std::make_shared<RecordingSink>();
  SimCore lockin{SimOptions{.maxStepRecords = 2}};
  lockin.store().write("/dev1234/scopes/0/trigholdoff", 0.001);
  lockin.store().write("/dev1234/scopes/0/enable", std::int64_t{1});
  lockin.store().subscribe(SubscriberId::forSession(1), "/dev1234/scopes/0/wave", scope);
  lockin.advanceToSeconds(1.0);
  EXPECT_EQ(scope->batches, 2);
}

// Every batch of the streams it holds, in the order they come. A sink that
// takes demodulator records keeps those, one that does not the samples.
class LogSink : public StreamSink {
 public:
  explicit LogSink(bool records) : records_(records) {}
  bool takesDemodRecords(std::string_view) const override { return records_; }
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue) return;
    auto const& bytes = records_ && batch.encodedRecords > 0 ? batch.encoded : batch.data;
    log.emplace_back(std::string(batch.path), batch.timestamp, batch.count,
                     std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t, std::vector<std::uint8_t>>> log;

 private:
  bool records_;
};

// The samples of back-to-back demodulator records as a receiver reads them:
// time stamp, scaling, frequency and the pair.
using ReadSample = std::tuple<std::uint64_t, double, double, std::int64_t, std::int64_t>;
void readRecords(std::span<std::uint8_t const> bytes, std::uint64_t ticksPerSample, std::vector<ReadSample>& out,
                 std::size_t& records) {
  forEachAppendedDemodRecord(bytes, [&](std::uint64_t timestamp, std::span<std::uint8_t const> record) {
    std::uint32_t decimation = 0, count = 0;
    double scaling = 0, frequency = 0;
    std::memcpy(&decimation, record.data() + 8, 4);
    std::memcpy(&count, record.data() + 16, 4);
    std::memcpy(&scaling, record.data() + 32, 8);
    std::memcpy(&frequency, record.data() + 40, 8);
    for (std::uint32_t k = 0; k < count; ++k) {
      std::int64_t xy[2];
      std::memcpy(xy, record.data() + demodRecordHeaderBytes + 16 * k, 16);
      out.emplace_back(timestamp + std::uint64_t{k} * decimation * ticksPerSample, scaling, frequency, xy[0], xy[1]);
    }
    ++records;
  });
}

TEST(WorkerThreads, StreamsMadeOnWorkersArriveAsIfMadeInTurn) {
  // Eight demodulators (one with a gap that spans batches, one off, two at
  // the highest rate, the others at paces that make a record of each sample)
  // and an auxiliary input stream after them, stepped by small steps (made
  // in turn) and large ones (made on the workers), past the step bound as
  // well.
  auto run = [](unsigned threads, bool records) {
    SimCore core{SimOptions{.devices = {parseDeviceSpec("dev1234:VTRLI")}, .maxStepRecords = 20000,
                            .streamThreads = threads}};
    auto& store = core.store();
    auto sink = std::make_shared<LogSink>(records);
    for (int d = 0; d < 8; ++d) {
      auto const base = "/dev1234/demods/" + std::to_string(d);
      store.write(base + "/rate", d < 6 ? 1e6 * (d + 1) : 14.06e6);
      store.write(base + "/enable", std::int64_t{d != 5});
      store.subscribe(SubscriberId::forSession(1), base + "/sample", sink);
    }
    store.write("/dev1234/auxins/0/rate", 1e5);
    store.subscribe(SubscriberId::forSession(1), "/dev1234/auxins/0/sample", sink);
    core.instruments().addGap("/dev1234/demods/2/sample", 7000);
    for (std::uint64_t ticks : {18000u, 1800000u, 900u, 9000000u, 36000000u, 1800000u}) core.advance(ticks);
    return std::move(sink->log);
  };
  // Made on the workers, encoded beside the samples: the samples of the
  // batches that the streams make in turn, in the same order, their records
  // joined where they continue each other, and a batch for all the records
  // that lie together (of one step, in one block of memory).
  auto const inTurn = run(0, false);
  auto const ahead = run(3, true);
  ASSERT_GT(inTurn.size(), 90u);
  auto const ticksPerSample = demodTicksPerSample(14.06e6, 1.0 / 1.8e9);
  std::map<std::string, std::vector<std::size_t>> byPath;  // each path's batches in turn
  for (std::size_t n = 0; n < inTurn.size(); ++n) byPath[std::get<0>(inTurn[n])].push_back(n);
  std::map<std::string, std::size_t> taken;  // of those, how many the batches ahead have covered
  std::map<std::string, std::size_t> aheadRecords;
  std::size_t joined = 0;
  for (std::size_t n = 0; n < ahead.size(); ++n) {
    auto const& [path, stamp, count, bytes] = ahead[n];
    SCOPED_TRACE(testing::Message() << n << " " << path);
    auto& next = taken[path];
    auto const& turns = byPath[path];
    if (path.ends_with("/auxins/0/sample")) {
      ASSERT_LT(next, turns.size());
      EXPECT_EQ(ahead[n], inTurn[turns[next++]]);
      continue;
    }
    // The batches in turn that this one covers, their records as the
    // instrument makes them beside the samples.
    std::vector<std::uint8_t> expectedBytes;
    std::uint32_t covered = 0;
    std::uint64_t lastStamp = 0;
    while (covered < count && next < turns.size()) {
      auto const& [p, s, c, samples] = inTurn[turns[next++]];
      appendDemodRecords({reinterpret_cast<QXDemodSample const*>(samples.data()), c}, ticksPerSample, expectedBytes);
      covered += c;
      lastStamp = s;
    }
    ASSERT_EQ(covered, count);
    EXPECT_EQ(stamp, lastStamp);
    std::vector<ReadSample> got, expected;
    std::size_t gotRecords = 0, expectedRecords = 0;
    readRecords(bytes, ticksPerSample, got, gotRecords);
    readRecords(expectedBytes, ticksPerSample, expected, expectedRecords);
    ASSERT_EQ(got.size(), count);
    ASSERT_TRUE(got == expected);
    EXPECT_LE(gotRecords, expectedRecords);
    aheadRecords[path] += gotRecords;
    if (gotRecords < expectedRecords) ++joined;
  }
  for (auto const& [path, turns] : byPath) EXPECT_EQ(taken[path], turns.size()) << path;
  EXPECT_GT(joined, 0u);
  // A full-rate stream's records: one a step (six), not one for each of its
  // batches of samples.
  EXPECT_LE(aheadRecords["/dev1234/demods/7/sample"], 6u);
  EXPECT_GT(byPath["/dev1234/demods/7/sample"].size(), 12u);
}

// Holds the records of every demodulator batch where the instrument made
// them, without copying them.
class HoldingSink : public StreamSink {
 public:
  bool takesDemodRecords(std::string_view) const override { return true; }
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue) return;
    held.emplace_back(batch.encodedOwner, batch.encoded);
  }
  std::vector<std::pair<std::shared_ptr<void const>, std::span<std::uint8_t const>>> held;
};

TEST(WorkerThreads, RecordsASinkHoldsStayAsTheyWereWhileLaterStepsAreMade) {
  // A sink that holds the records where they were made, beside one that
  // copies them as they come. The holder lets go of some steps' records at
  // once (their memory is made into records again) and keeps the others
  // for the rest of the run: those must not change.
  for (unsigned threads : {0u, 3u}) {
    SCOPED_TRACE(threads);
    SimCore core{SimOptions{.devices = {parseDeviceSpec("dev1234:VTRLI")}, .maxStepRecords = 20000,
                            .streamThreads = threads}};
    auto& store = core.store();
    auto copies = std::make_shared<LogSink>(true);
    auto holder = std::make_shared<HoldingSink>();
    for (int d = 0; d < 8; ++d) {
      auto const base = "/dev1234/demods/" + std::to_string(d);
      store.write(base + "/rate", 1e6 * (d + 1));
      store.write(base + "/enable", std::int64_t{1});
      store.subscribe(SubscriberId::forSession(1), base + "/sample", copies);
      store.subscribe(SubscriberId::forSession(2), base + "/sample", holder);
    }
    std::vector<std::size_t> kept;
    auto check = [&](std::size_t n) {
      auto const& [owner, bytes] = holder->held[n];
      ASSERT_NE(owner, nullptr) << n;
      auto const& expected = std::get<3>(copies->log[n]);
      ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end())) << n;
    };
    int step = 0;
    for (std::uint64_t ticks : {1800000u, 9000000u, 900u, 1800000u, 9000000u, 1800000u, 9000000u}) {
      auto const before = holder->held.size();
      core.advance(ticks);
      ASSERT_EQ(holder->held.size(), copies->log.size());
      for (auto n = before; n < holder->held.size(); ++n) {
        check(n);
        if (step % 2 == 0) {
          kept.push_back(n);
        } else {
          holder->held[n] = {};
        }
      }
      ++step;
    }
    // Fewer batches on the workers, where a step's records lie in one.
    ASSERT_GT(kept.size(), 30u);
    for (auto n : kept) check(n);
  }
}

TEST_F(StreamFixture, StreamsRunOnlyWhileEnabledAndSubscribed) {
  store.write("/dev1234/demods/1/rate", 1000.0);
  core.advance(600000);
  subscribe("/dev1234/demods/1/sample");
  core.advance(600000);
  EXPECT_TRUE(sink->stamps.empty());  // demodulator 1 is off

  store.write("/dev1234/demods/1/enable", std::int64_t{1});
  core.advance(600000);
  ASSERT_EQ(sink->stamps.size(), 10u);
  // The stream started at the time of the advance that found it on.
  EXPECT_EQ(sink->stamps.front(), 1200000u + 60000u);

  store.unsubscribe(SubscriberId::forSession(1), "/dev1234/demods/1/sample");
  core.advance(600000);
  EXPECT_EQ(sink->stamps.size(), 10u);
}

TEST_F(StreamFixture, UnusableRatesEmitNothingAndRecover) {
  subscribe("/dev1234/demods/0/sample");
  // A rate can only be written finite; the simulation may still hold 0.
  store.set("/dev1234/demods/0/rate", 0.0);
  core.advance(60000000);
  EXPECT_TRUE(sink->stamps.empty());
  store.write("/dev1234/demods/0/rate", 10.0);
  core.advance(60000000);
  ASSERT_EQ(sink->stamps.size(), 10u);
  EXPECT_EQ(sink->stamps.front(), 60000000u + 6000000u);
}

TEST_F(StreamFixture, EveryStreamKindArrivesInItsRecordLayout) {
  struct Case {
    char const* enable;
    char const* stream;
    NodeType type;
    std::size_t recordSize;
  };
  Case const cases[] = {
      {"/dev1234/imps/0/enable", "/dev1234/imps/0/sample", NodeType::impedanceSample, sizeof(QXImpedanceSample)},
      {nullptr, "/dev1234/auxins/0/sample", NodeType::auxinSample, sizeof(QXAuxInSample)},
      {nullptr, "/dev1234/dios/0/input", NodeType::dioSample, sizeof(QXDIOSample)},
  };
  for (auto const& c : cases) {
    SimCore fresh{SimOptions{.devices = {parseDeviceSpec("dev1234:JVIA")}}};
    auto recorder = std::make_shared<RecordingSink>();
    if (c.enable) fresh.store().write(c.enable, std::int64_t{1});
    fresh.store().subscribe(SubscriberId::forSession(1), c.stream, recorder);
    fresh.advance(60000000);
    ASSERT_FALSE(recorder->stamps.empty()) << c.stream;
    EXPECT_EQ(recorder->types.front(), c.type) << c.stream;
    EXPECT_EQ(recorder->last.size() % c.recordSize, 0u) << c.stream;
  }

  SimCore lockin{SimOptions{}};
  auto recorder = std::make_shared<RecordingSink>();
  lockin.store().write("/dev1234/cnts/2/enable", std::int64_t{1});
  lockin.store().write("/dev1234/triggers/streams/0/enable", std::int64_t{1});
  lockin.store().subscribe(SubscriberId::forSession(1), "/dev1234/cnts/2/sample", recorder);
  lockin.store().subscribe(SubscriberId::forSession(1), "/dev1234/triggers/streams/0/sample", recorder);
  lockin.advance(1800000000);  // one second at 1.8 GHz
  EXPECT_EQ(recorder->stamps.size(), 10u + 100u);
}

TEST_F(StreamFixture, ScopeShotsCarryTheirLengthAndHoldOff) {
  store.write("/dev1234/scopes/0/enable", std::int64_t{1});
  store.write("/dev1234/scopes/0/length", std::int64_t{1000});
  store.write("/dev1234/scopes/0/channel", std::int64_t{3});
  subscribe("/dev1234/scopes/0/wave");
  core.advance(60000000);  // one second, hold-off 0.1 s
  ASSERT_EQ(sink->batches, 10);
  QXScopeWave header;
  ASSERT_EQ(sink->last.size(), offsetof(QXScopeWave, wave) + 2 * 1000 * sizeof(std::int16_t));
  std::memcpy(&header, sink->last.data(), offsetof(QXScopeWave, wave));
  EXPECT_EQ(header.samplecount, 1000u);
  EXPECT_EQ(header.timestamp, 60000000u);
  EXPECT_EQ(header.channelenable[0] + header.channelenable[1], 2);
  EXPECT_DOUBLE_EQ(header.dt, 1.0 / 60e6);
}

TEST_F(StreamFixture, ScopeShapeSplitsShotsIntoSegments) {
  store.write("/dev1234/scopes/0/enable", std::int64_t{1});
  store.write("/dev1234/scopes/0/length", std::int64_t{64});
  store.write("/dev1234/scopes/0/channel", std::int64_t{3});
  store.write("/dev1234/scopes/0/trigholdoff", 0.0);
  core.instruments().setScopeShape(2, 3);
  subscribe("/dev1234/scopes/0/wave");
  core.advance(3 * 64);  // one shot of three segments of 64 samples
  ASSERT_EQ(sink->batches, 3);
  EXPECT_EQ(sink->stamps, (std::vector<std::uint64_t>{64, 128, 192}));
  QXScopeWave header;
  ASSERT_EQ(sink->last.size(), offsetof(QXScopeWave, wave) + 2 * 64 * sizeof(std::int16_t));
  std::memcpy(&header, sink->last.data(), offsetof(QXScopeWave, wave));
  EXPECT_EQ(header.segmentnumber, 2u);
  EXPECT_EQ(header.sequencenumber, 1u);
  EXPECT_EQ(header.totalsamples, 64u);
  // Channel 1 has a period of 64 samples, channel 2 of 32.
  std::vector<std::int16_t> samples(2 * 64);
  std::memcpy(samples.data(), sink->last.data() + offsetof(QXScopeWave, wave), samples.size() * sizeof(std::int16_t));
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(samples[i], static_cast<std::int16_t>(16000.0 * std::sin(2 * std::numbers::pi * i / 64.0))) << i;
    EXPECT_EQ(samples[64 + i], static_cast<std::int16_t>(16000.0 * std::sin(2 * std::numbers::pi * i / 32.0))) << i;
  }
}

TEST_F(StreamFixture, TheSyncNodeReadsTheDeviceTime) {
  core.advance(777);
  EXPECT_EQ(std::get<std::int64_t>(store.find("/dev1234/raw/stats/sync")->value), 777);
  EXPECT_EQ(core.instruments().now("qx"), 777u);
  core.advanceToSeconds(0.5);
  EXPECT_EQ(core.instruments().now("dev1234"), 30000000u);
}

}  // namespace
}  // namespace tolva::sim
