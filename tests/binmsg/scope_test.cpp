#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "binmsg/scope_frames_tracker.h"
#include "scripted_peer.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::Payload;

struct Shot {
  std::uint32_t sequence = 5;
  std::uint32_t totalFrames = 0;
  std::uint32_t length = 0;
  std::uint16_t control = 1;  // channel 1
  std::uint32_t dwords = 8;   // 16 samples of 16 bits per frame
  std::uint64_t triggerTS = 100;
  std::uint64_t lastTS = 100;
  std::int32_t preTrigger = 0;
};

// One frame of type 2 (16-bit samples, 52-byte header); sample k of frame f
// is 1000 * (f + 1) + k.
Payload frameBytes(Shot const& shot, std::uint32_t frameNumber, std::uint64_t lastTS) {
  Payload p;
  p.put(shot.sequence).put(shot.totalFrames | (std::uint32_t{shot.control} & 0xFF) << 24);
  p.put(frameNumber | (std::uint32_t{shot.control} >> 8) << 24);
  p.put(std::uint16_t{0}).put(std::uint16_t{0}).put(static_cast<std::uint32_t>(shot.triggerTS));
  p.put(shot.length).put(1.0f).put(1.0f).put(shot.preTrigger).put(shot.dwords);
  p.put(static_cast<std::uint32_t>(shot.triggerTS >> 32)).put(lastTS);
  for (std::uint32_t k = 0; k < shot.dwords * 2; ++k) {
    p.put(static_cast<std::int16_t>(1000 * (frameNumber + 1) + k));
  }
  return p;
}

std::vector<std::uint8_t> packet(Shot const& shot, std::vector<std::uint32_t> const& frames,
                                 std::uint64_t lastTS = 0) {
  auto p = testing::valuePayload(35, static_cast<std::uint32_t>(frames.size()), "/dev1/scopes/0/wave");
  p.put(std::uint16_t{2}).put(1e9).put(static_cast<std::uint16_t>(52 + shot.dwords * 4));
  for (auto f : frames) {
    p.raw(frameBytes(shot, f, lastTS ? lastTS + f : shot.lastTS).bytes());
  }
  return p.bytes();
}

class ScopeTracking : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(event.get(), 0, sizeof(QXEvent)); }

  // Queues a message and lets the tracker look at it as polling does;
  // returns the records delivered on the way.
  int feed(ScopeFramesTracker& tracker, std::vector<std::uint8_t> payload) {
    payloads.push_back(std::move(payload));
    auto const& p = payloads.back();
    queue.emplace_back(messageType(15), static_cast<std::uint32_t>(p.size()), 0, p.data(), "", 0, 0, serial++);
    int delivered = 0;
    pollIndex.adjust(queue);
    while (pollIndex < queue.size()) {
      ++pollIndex;
      if (tracker.process(*event, pollIndex)) {
        ++delivered;
        records.push_back(*event->value.scopeWaveEx);
      }
    }
    return delivered;
  }

  SessionRawQueue queue;
  std::deque<std::vector<std::uint8_t>> payloads;
  SessionRawSequenceQueueIndex pollIndex;
  std::uint64_t serial = 0;
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();
  std::vector<QXScopeWaveEx> records;
  std::shared_ptr<TimeTracker> clock = TimeTracker::makeShared();
};

TEST_F(ScopeTracking, ContinuousStreamGoesOutBlockByBlock) {
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
  Shot const shot;  // one frame per shot: continuous
  EXPECT_EQ(feed(tracker, packet(shot, {0, 1}, 1000)), 0);
  ASSERT_TRUE(tracker.hasTimeoutExpired(*event));
  EXPECT_EQ(event->valueType, QXVT_SCOPE_WAVE_EX);
  EXPECT_STREQ(event->path, "/DEV1/SCOPES/0/WAVE");
  auto const* r = event->value.scopeWaveEx;
  EXPECT_EQ(r->datatransfermode, 3);
  EXPECT_EQ(r->blockmarker, 1);
  EXPECT_EQ(r->flags, 0);
  EXPECT_EQ(r->samplecount, 32u);
  EXPECT_EQ(r->timestamp, 1001u);
  EXPECT_EQ(r->wave.int16[0], 1000);
  EXPECT_EQ(reinterpret_cast<std::int16_t const*>(&r->wave)[16], 2000);
  EXPECT_FALSE(tracker.hasTimeoutExpired(*event));

  EXPECT_EQ(feed(tracker, packet(shot, {2}, 1000)), 0);
  ASSERT_TRUE(tracker.hasTimeoutExpired(*event));
  EXPECT_EQ(event->value.scopeWaveEx->samplecount, 16u);
  EXPECT_EQ(event->value.scopeWaveEx->wave.int16[0], 3000);
  for (auto const& m : queue) EXPECT_TRUE(m.isReleased());
}

TEST_F(ScopeTracking, LostFirstFrameIsFilledWithZeros) {
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(4));
  Shot shot;
  shot.totalFrames = 4;
  shot.length = 64;
  shot.lastTS = shot.triggerTS + 63;
  ASSERT_EQ(feed(tracker, packet(shot, {1, 2, 3})), 1);
  auto const* r = event->value.scopeWaveTS;
  EXPECT_EQ(event->valueType, QXVT_SCOPE_WAVE);
  EXPECT_EQ(r->flags, 1);
  EXPECT_EQ(r->samplecount, 64u);
  EXPECT_EQ(r->blockmarker, 1);
  EXPECT_EQ(r->datatransfermode, 0);
  auto const* samples = reinterpret_cast<std::int16_t const*>(&r->wave);
  for (int k = 0; k < 16; ++k) ASSERT_EQ(samples[k], 0) << k;
  EXPECT_EQ(samples[16], 2000);
  EXPECT_EQ(samples[63], 4015);
}

TEST_F(ScopeTracking, ShotOfTwoMessagesIsOneIntactBlock) {
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
  Shot shot;
  shot.totalFrames = 4;
  shot.length = 64;
  shot.lastTS = shot.triggerTS + 63;
  EXPECT_EQ(feed(tracker, packet(shot, {0, 1})), 0);
  ASSERT_EQ(feed(tracker, packet(shot, {2, 3})), 1);
  EXPECT_EQ(event->value.scopeWaveEx->flags, 0);
  EXPECT_EQ(event->value.scopeWaveEx->samplecount, 64u);
  EXPECT_EQ(event->value.scopeWaveEx->blockmarker, 1);
  EXPECT_EQ(event->value.scopeWaveEx->datatransfermode, 0);
}

TEST_F(ScopeTracking, OldRecordsCannotCarryASecondBlock) {
  testing::LogCapture log;
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(1));
  Shot shot;
  shot.dwords = 16000;  // 32000 samples a frame
  shot.totalFrames = 70;
  shot.length = 70 * 32000;  // more than the 2097140 samples one old record holds
  shot.lastTS = shot.triggerTS + shot.length - 1;
  int delivered = 0;
  for (std::uint32_t f = 0; f < shot.totalFrames; ++f) {
    delivered += feed(tracker, packet(shot, {f}));
  }
  EXPECT_EQ(delivered, 1);
  auto const messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "API v1 doesn't support block transfer, not fitting scope data discarded."),
            messages.end());
  EXPECT_EQ(records.size(), 1u);
}

TEST_F(ScopeTracking, FramesReachingPastTheirMessageAreIgnored) {
  testing::LogCapture log;
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
  Shot const shot;
  auto p = packet(shot, {0, 1});
  p.resize(p.size() - 10);
  EXPECT_EQ(feed(tracker, p), 0);
  EXPECT_FALSE(tracker.hasTimeoutExpired(*event));
  EXPECT_TRUE(queue.back().isReleased());
}

}  // namespace
}  // namespace tolva
