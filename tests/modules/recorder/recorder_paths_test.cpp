// What the recording paths keep between the cuts, driven by hand through
// polled events: the low-pass copy of the trigger signal, the level finder's
// hand-back to the parameters, aligning the paths' fronts and the hole flags.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths/node_path.h"
#include "recorder_fixture.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

constexpr char kPathStream[] = "/dev1234/demods/0/sample";
constexpr char kOtherStream[] = "/dev1234/demods/1/sample";
constexpr char kLowpassPath[] = "/dev1234/trigger/0/lowpass";

QXDemodSample demodAt(std::uint64_t t, double x) {
  QXDemodSample s{};
  s.timestamp = t;
  s.x = x;
  return s;
}

// Samples every `step` ticks over [from, until) with x given by `value(t)`.
template <class Value>
std::vector<QXDemodSample> demodRecords(std::uint64_t from, std::uint64_t until, std::uint64_t step, Value&& value) {
  std::vector<QXDemodSample> out;
  for (std::uint64_t t = from; t < until; t += step) out.push_back(demodAt(t, value(t)));
  return out;
}

struct RecorderPaths : RecorderFixture {
  RecorderPaths() {
    in.running();
    in.setString("device", "dev1234");
    in.setDouble("0/holdoff/time", 0.0);
    ticksPerSecond = static_cast<std::uint64_t>(std::llround(1.0 / session.getTimeBase(kPathStream)));
  }

  template <class N>
  std::shared_ptr<N> node(CoreNodeTree& tree, std::string const& path) {
    auto const found = tree.find(path);
    return found == tree.end() ? nullptr : std::dynamic_pointer_cast<N>(found->second);
  }
  std::uint64_t ticks(double seconds) const {
    return static_cast<std::uint64_t>(seconds * static_cast<double>(ticksPerSecond));
  }

  std::shared_ptr<RecorderModule> module =
      RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, "/tmp", "");
  RecorderInspector in{*module};
  std::uint64_t ticksPerSecond = 0;
};

TEST_F(RecorderPaths, TheLowPassCopyHoldsTheTriggerSignalAndIsCutLikeAnyPath) {
  in.setString("0/triggernode", std::string(kPathStream) + ".x");
  // Low before 0.02 s, high after: one rising edge.
  std::uint64_t const step = ticks(0.0005);
  std::uint64_t const edge = ticks(0.02);
  auto const square = [edge](std::uint64_t t) { return t < edge ? -1.0 : 1.0; };
  auto const first = demodRecords(step, edge / 2, step, square);
  auto const second = demodRecords(edge / 2, ticks(0.04), step, square);
  in.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, first);
  in.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, second);
  ASSERT_EQ(in.triggerTimes().size(), 1u);
  ASSERT_TRUE(in.lowpassNode().second);

  in.endPeriod();
  // Without a bandwidth the copy passes every sample of the trigger signal
  // through: the frame of the low-pass path is the frame of x.
  auto const frame = node<QxData<CoreDemodSample>>(in.historyTree(), kPathStream);
  auto const lowpass = node<QxData<CoreDouble>>(in.historyTree(), kLowpassPath);
  ASSERT_TRUE(frame && lowpass);
  ASSERT_EQ(frame->size(), 1u);
  ASSERT_EQ(lowpass->size(), 1u);
  auto const& xs = frame->back()->data;
  auto const& copy = lowpass->back()->data;
  ASSERT_GE(copy.size(), 20u);
  ASSERT_EQ(copy.size(), xs.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(copy[i].timestamp, xs[i].timestamp) << i;
    EXPECT_EQ(copy[i].value, xs[i].x) << i;
  }
  // The ring of the low-pass path turned with the others: the period's copy is
  // in its older chunk, the newer one is empty.
  auto const ring = node<QxData<CoreDouble>>(in.recordingTree(), kLowpassPath);
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring->begin())->data.size(), first.size() + second.size());
  EXPECT_TRUE(ring->getLastDataChunk().data.empty());
}

TEST_F(RecorderPaths, WithABandwidthTheCopyIsTheFilteredSignal) {
  in.setString("0/triggernode", std::string(kPathStream) + ".x");
  in.setDouble("0/bandwidth", 100.0);
  std::uint64_t const step = ticks(0.0005);
  std::uint64_t const edge = ticks(0.05);
  in.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE,
                         demodRecords(step, ticks(0.1), step,
                                      [edge](std::uint64_t t) { return t < edge ? -1.0 : 1.0; }));
  in.endPeriod();
  auto const ring = node<QxData<CoreDouble>>(in.recordingTree(), kLowpassPath);
  ASSERT_TRUE(ring);
  auto const& copy = (*ring->begin())->data;
  ASSERT_FALSE(copy.empty());
  // Once the filter has settled the step is smoothed: values between the two
  // levels near the edge, the levels themselves (within the few per cent a
  // second-order Butterworth overshoots) away from it.
  int between = 0;
  for (auto const& s : copy) {
    if (s.timestamp < ticks(0.03)) continue;
    if (s.timestamp < edge) {
      EXPECT_NEAR(s.value, -1.0, 0.1) << s.timestamp;
    } else if (s.timestamp > edge + ticks(0.02)) {
      EXPECT_NEAR(s.value, 1.0, 0.1) << s.timestamp;
    }
    between += std::abs(s.value) < 0.9 ? 1 : 0;
  }
  EXPECT_GE(between, 2);
}

TEST_F(RecorderPaths, TheFoundLevelIsHandedBackToTheParametersAndThenTriggers) {
  in.setString("0/triggernode", std::string(kPathStream) + ".x");
  in.setInt("0/findlevel", 1);
  std::uint64_t const step = ticks(0.001);
  // Between -1 and 3 over more than the finder's 0.1 s window.
  in.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE,
                         demodRecords(step, ticks(0.05), step, [](auto) { return -1.0; }));
  EXPECT_EQ(in.getInt("0/findlevel"), 1);
  in.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE,
                         demodRecords(ticks(0.05), ticks(0.15), step, [&](std::uint64_t t) {
                           return t >= ticks(0.06) && t < ticks(0.08) ? 3.0 : -1.0;
                         }));
  EXPECT_EQ(in.getInt("0/findlevel"), 0);
  EXPECT_DOUBLE_EQ(in.getDouble("0/level"), 1.0);
  EXPECT_NEAR(in.getDouble("0/hysteresis"), 0.4, 1e-12);
  EXPECT_FALSE(in.setting().findLevel);
  EXPECT_DOUBLE_EQ(in.setting().level, 1.0);
  // While searching levels nothing triggered.
  EXPECT_TRUE(in.triggerTimes().empty());

  // The next crossing of the found level is a trigger.
  in.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE,
                         demodRecords(ticks(0.15), ticks(0.3), step,
                                       [&](std::uint64_t t) { return t < ticks(0.2) ? -1.0 : 3.0; }));
  ASSERT_EQ(in.triggerTimes().size(), 1u);
  EXPECT_NEAR(static_cast<double>(in.triggerTimes().front().timestamp), static_cast<double>(ticks(0.2)),
              static_cast<double>(step));
}

// Poll flags: bit 1 aligns the fronts of the recorded paths once, bit 0 fills
// holes with placeholders, bit 3 only detects them.
TEST_F(RecorderPaths, TheAlignFlagStartsThePathsTogether) {
  for (long flags : {1L, 3L}) {
    SCOPED_TRACE(flags);
    auto fresh = RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, "/tmp", "");
    RecorderInspector r{*fresh};
    r.running();
    r.setInt("flags", flags);
    r.setInt("0/type", 0);
    r.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, demodRecords(100, 1100, 100, [](auto) { return 0.0; }));
    r.feed<QXDemodSample>(kOtherStream, QXVT_DEMOD_SAMPLE, demodRecords(600, 1200, 100, [](auto) { return 0.0; }));
    auto const a = node<QxData<CoreDemodSample>>(r.recordingTree(), kPathStream);
    auto const b = node<QxData<CoreDemodSample>>(r.recordingTree(), kOtherStream);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getLastDataChunk().data.front().timestamp, flags == 3 ? 600u : 100u);
    EXPECT_EQ(b->getLastDataChunk().data.front().timestamp, 600u);
    // Aligned once: later data of the earlier path is kept whole.
    r.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, demodRecords(1100, 1500, 100, [](auto) { return 0.0; }));
    EXPECT_EQ(a->getLastDataChunk().data.front().timestamp, flags == 3 ? 600u : 100u);
    EXPECT_EQ(a->getLastDataChunk().data.back().timestamp, 1400u);
  }
}

TEST_F(RecorderPaths, TheHoleFlagsFillOrOnlyDetectAGap) {
  struct Case {
    long flags;
    std::size_t samples;
    bool loss;
  };
  // 100 ... 300, then 600 ... 800: 400 and 500 are missing.
  for (auto const& c : {Case{0, 6, false}, Case{1, 8, true}, Case{8, 6, true}}) {
    SCOPED_TRACE(c.flags);
    auto fresh = RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, "/tmp", "");
    RecorderInspector r{*fresh};
    r.running();
    r.setInt("flags", c.flags);
    r.setInt("0/type", 0);
    r.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, demodRecords(100, 400, 100, [](auto) { return 1.0; }));
    r.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, demodRecords(600, 900, 100, [](auto) { return 1.0; }));
    auto const a = node<QxData<CoreDemodSample>>(r.recordingTree(), kPathStream);
    ASSERT_TRUE(a);
    auto const& chunk = a->getLastDataChunk();
    ASSERT_EQ(chunk.data.size(), c.samples);
    EXPECT_EQ(chunk.continuousTime.dataLoss, c.loss);
    if (c.samples == 8) {
      EXPECT_EQ(chunk.data[3].timestamp, 400u);
      EXPECT_TRUE(std::isnan(chunk.data[3].x));
      EXPECT_EQ(chunk.data[4].timestamp, 500u);
    }
    // The next period's chunk keeps the flags: a gap there is treated alike.
    r.endPeriod();
    r.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, demodRecords(900, 1100, 100, [](auto) { return 1.0; }));
    r.feed<QXDemodSample>(kPathStream, QXVT_DEMOD_SAMPLE, demodRecords(1300, 1500, 100, [](auto) { return 1.0; }));
    EXPECT_EQ(a->getLastDataChunk().data.size(), c.flags == 1 ? 6u : 4u);
  }
}

// The recording periods run on the module's clock: however much device time the
// data cover, a pass ends a period only once that clock is past the period's end.
TEST_F(RecorderPaths, ARecordingPeriodEndsOnTheModulesClock) {
  testing::ManualClock clock;
  module->setSteadyClock(clock.function());
  session.setDouble("/dev1234/demods/0/rate", 2000.0);
  session.subscribe(NodePath(kPathStream));
  in.setString("0/triggernode", std::string(kPathStream) + ".x");
  server.advance(ticks(3.0));  // three periods of 1 s
  ASSERT_TRUE(tolva::testing::waitUntil(
      "the samples", [&] { return in.lastTimestamp() + ticks(0.01) > server.core().instruments().now("dev1234"); },
      [&] { in.pass(); }));
  EXPECT_EQ(in.bufferEndTimestamp(), 1u) << "a period ended on a clock that stood";
  clock.advance(std::chrono::milliseconds(999));
  in.pass();
  EXPECT_EQ(in.bufferEndTimestamp(), 1u) << "a period ended before its end";
  clock.advance(std::chrono::milliseconds(2));
  in.pass();
  EXPECT_EQ(in.bufferEndTimestamp(), in.lastTimestamp());
}

// A forced trigger on the module's own passes over qxsim's stream (the clock
// moved by hand): "forcetrigger" reads back 0, and the pass after it adds one
// instant, at the newest timestamp recorded, which the cut frame carries.
TEST_F(RecorderPaths, AForcedTriggerIsOneInstantAtTheNewestTimestamp) {
  session.setDouble("/dev1234/demods/0/rate", 2000.0);
  session.subscribe(NodePath(kPathStream));
  in.setString("0/triggernode", std::string(kPathStream) + ".x");
  in.setDouble("0/level", 1.0);  // the beat of 1e-3 never reaches it
  in.setDouble("0/duration", 0.05);
  in.setDouble("0/delay", -0.01);
  // Periods end only by hand.
  in.setDouble("buffersize", 100.0);
  ASSERT_EQ(in.getDouble("buffersize"), 100.0);
  auto const clock = [&] { return server.core().instruments().now("dev1234"); };
  auto const recorded = [&] { return node<QxData<CoreDemodSample>>(in.recordingTree(), kPathStream); };
  // Passes until the module holds every sample up to the clock: its newest one
  // is less than one sample step behind.
  auto const catchUp = [&] {
    return tolva::testing::waitUntil("the module's newest sample", [&] {
      auto const node = recorded();
      if (!node || node->getLastDataChunk().data.size() < 2) return false;
      auto const& data = node->getLastDataChunk().data;
      std::uint64_t const dt = data.back().timestamp - data[data.size() - 2].timestamp;
      return data.back().timestamp + dt > clock();
    }, [&] { in.pass(); });
  };
  for (int k = 0; k < 10; ++k) server.advance(ticks(0.01));
  ASSERT_TRUE(catchUp());
  ASSERT_TRUE(in.triggerTimes().empty());
  std::uint64_t const newest = recorded()->getLastDataChunk().data.back().timestamp;
  EXPECT_EQ(in.lastTimestamp(), newest);

  in.setInt("forcetrigger", 1);
  EXPECT_EQ(in.getInt("forcetrigger"), 0);
  in.pass();  // the clock stands: the poll brings nothing
  ASSERT_EQ(in.triggerTimes().size(), 1u);
  EXPECT_EQ(in.triggerTimes().front().timestamp, newest);
  EXPECT_EQ(in.triggerTimes().front().trigger, 0u);
  EXPECT_FALSE(in.forcePending());

  // The frame's data comes; two periods later it is cut around the instant.
  for (int k = 0; k < 6; ++k) server.advance(ticks(0.01));
  ASSERT_TRUE(catchUp());
  in.endPeriod();
  in.endPeriod();
  auto const frame = node<QxData<CoreDemodSample>>(in.historyTree(), kPathStream);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 1u);
  EXPECT_EQ(frame->back()->continuousTime.trigger, newest);
  // The frame starts "0/delay" before the instant, in the module's own tick count.
  auto const delayTicks = static_cast<std::uint64_t>(0.01 / session.getTimeBase(kPathStream));
  EXPECT_EQ(frame->back()->header->createdTimestamp, newest - delayTicks);
  EXPECT_TRUE(in.triggerTimes().empty());
}

}  // namespace
}  // namespace tolva
