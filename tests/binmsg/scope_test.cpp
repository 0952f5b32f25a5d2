/*
 * Drives a ScopeFramesTracker with hand-made messages and checks which wave records come out,
 * where zeros fill gaps and which frames are refused. A Shot describes the header fields, packet()
 * joins chosen frame numbers of it into one message, and feed() queues that message and steps the
 * poll index over it. Records reach a test by two routes: process() delivers them during feed(),
 * as for a completed shot, while hasTimeoutExpired() hands out what a continuous stream has
 * gathered. Queue, index and event belong to the fixture, so successive feeds continue one another
 * and the event shows only the latest record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "binmsg/scope_frames_tracker.h"
#include "scripted_peer.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::Payload;

// Matches a whole message, not a part of one, so frame counts inside the text are checked too.
bool logged(testing::LogCapture const& log, std::string const& text) {
  auto const messages = log.messages();
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// Header values shared by all frames of a shot. The defaults give a continuous stream (totalFrames
// 0); a test for a shot of several frames sets totalFrames, length and lastTS together, e.g. 4
// frames of 16 samples, length 64, lastTS = triggerTS + 63.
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
  // The frame counts have 24 bits each: the top byte of this word carries the low half of control,
  // the top byte of the next one its high half. Hence 0xFFFFFF is the largest totalFrames that
  // leaves control intact.
  p.put(shot.sequence).put(shot.totalFrames | (std::uint32_t{shot.control} & 0xFF) << 24);
  p.put(frameNumber | (std::uint32_t{shot.control} >> 8) << 24);
  p.put(std::uint16_t{0}).put(std::uint16_t{0}).put(static_cast<std::uint32_t>(shot.triggerTS));
  p.put(shot.length).put(1.0f).put(1.0f).put(shot.preTrigger).put(shot.dwords);
  p.put(static_cast<std::uint32_t>(shot.triggerTS >> 32)).put(lastTS);
  for (std::uint32_t k = 0; k < shot.dwords * 2; ++k) {
    // Narrowed to 16 bits, so the pattern reads back as written only for low frame numbers: with
    // 16 samples a frame, frame 31 ends at 32015 and frame 32 would already start at 33000.
    p.put(static_cast<std::int16_t>(1000 * (frameNumber + 1) + k));
  }
  return p;
}

std::vector<std::uint8_t> packet(Shot const& shot, std::vector<std::uint32_t> const& frames,
                                 std::uint64_t lastTS = 0) {
  // The count is the number of frames, not of samples. With a nonzero lastTS frame f is stamped
  // lastTS + f, so {0, 1} with 1000 gives 1000 and 1001; with zero every frame carries the shot's
  // own lastTS.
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
    // The message gets a pointer into this payload. The deque keeps its elements in place when it
    // grows, so the pointers of earlier messages stay valid as well.
    payloads.push_back(std::move(payload));
    auto const& p = payloads.back();
    queue.emplace_back(messageType(15), static_cast<std::uint32_t>(p.size()), 0, p.data(), "", 0, 0, serial++);
    int delivered = 0;
    int passes = 0;
    pollIndex.adjust(queue);
    while (pollIndex < queue.size()) {
      // Far more looks than any message here needs: a tracker that keeps
      // stepping back fails instead of hanging.
      if (++passes > 100) {
        ADD_FAILURE() << "the tracker keeps looking at the same message";
        break;
      }
      // The index moves on before the tracker looks, so process() sees it one past the message.
      // The tracker may step it back to have the same message looked at again, which is how one
      // message can yield several records.
      ++pollIndex;
      if (tracker.process(*event, pollIndex)) {
        ++delivered;
        // Copies the fixed part of the record only. Samples that lie behind it have to be read
        // through the event, before the next delivery overwrites them.
        records.push_back(*event->value.scopeWaveEx);
      }
    }
    return delivered;
  }

  SessionRawQueue queue;
  std::deque<std::vector<std::uint8_t>> payloads;
  // Kept between feeds, so each feed goes on behind the messages already looked at.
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
  // A continuous stream has no last frame that would complete a record, so process() delivered
  // nothing and both frames, 2 * 16 = 32 samples, come out here. The timestamp 1001 is that of the
  // later frame.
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
  // The block was handed out whole, so a second call has nothing left; the next message starts a
  // new block instead of adding to the 32 samples.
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
  // Frame 3 is the last of 4 and completes the shot although frame 0 never came. Frame 1 still
  // lands at sample 16, behind the zeros, and sample 63 is the last one of frame 3: 4000 + 15.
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
  // 65 frames make 2080000 samples and fit; the 66th would make 2112000. The overflow thus comes
  // in mid-shot, and the frames behind it must not open a second record.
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
  // Each frame takes 52 + 32 = 84 bytes, so only the second one is cut. The first, though
  // complete, is not delivered either: the message is dropped as a whole.
  p.resize(p.size() - 10);
  EXPECT_EQ(feed(tracker, p), 0);
  EXPECT_FALSE(tracker.hasTimeoutExpired(*event));
  EXPECT_TRUE(queue.back().isReleased());
}

// Zeros stand in for samples that no frame carries; how many a message can
// cause is bounded by the shot's length, and that length by the longest shot
// taken, however the header's counts are set.
TEST_F(ScopeTracking, AShotLongerThanTakenIsRefusedAndTheNextShotComesThrough) {
  testing::LogCapture log;
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
  Shot shot;
  shot.totalFrames = 4;
  // One above 1 << 24, a length that still passes this check: the test of packets that never fit
  // uses it and gets a different log message.
  shot.length = (1u << 24) + 1;
  shot.lastTS = shot.triggerTS + shot.length - 1;  // the trigger lies far before the first sample
  EXPECT_EQ(feed(tracker, packet(shot, {0, 1})), 0);
  EXPECT_TRUE(queue.back().isReleased());
  EXPECT_TRUE(logged(log, "Detected invalid scope frame. 2 frames will be ignored."));
  EXPECT_FALSE(tracker.hasTimeoutExpired(*event));

  // A new sequence number makes this another shot. It has to come out intact, with flags 0, to
  // show that the refused one left no state in the tracker.
  shot.sequence = 6;
  shot.length = 64;
  shot.lastTS = shot.triggerTS + 63;
  EXPECT_EQ(feed(tracker, packet(shot, {0, 1})), 0);
  ASSERT_EQ(feed(tracker, packet(shot, {2, 3})), 1);
  EXPECT_EQ(records.back().sequencenumber, 6u);
  EXPECT_EQ(records.back().samplecount, 64u);
  EXPECT_EQ(records.back().flags, 0);
}

TEST_F(ScopeTracking, FramesMissingPastTheShotLengthAddNoBlocks) {
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
  Shot shot;
  shot.dwords = 16000;  // 32000 samples a frame
  // At 32000 samples a frame the gap before the only frame sent amounts to over 5 * 10^11 samples.
  // The shot length of 16 has to cap the zeros, so a single small block comes out.
  shot.totalFrames = 0xFFFFFF;
  shot.length = 16;
  shot.lastTS = shot.triggerTS + 15;
  // Frame 0xFFFFFE follows none: all frames before it are missing.
  ASSERT_EQ(feed(tracker, packet(shot, {0xFFFFFE})), 1);
  auto const& r = records.back();
  EXPECT_EQ(r.samplecount, 16u);
  EXPECT_EQ(r.flags, 1);
  EXPECT_EQ(r.blockmarker, 1);
  EXPECT_EQ(r.wave.int16[0], 0);
  EXPECT_TRUE(queue.back().isReleased());
}

TEST_F(ScopeTracking, ATriggerFarBeforeTheLastSampleOnlyPadsTheShot) {
  ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
  Shot shot;
  shot.totalFrames = 4;
  shot.length = 64;
  shot.triggerTS = 0;
  shot.lastTS = (std::uint64_t{1} << 63) - 2;  // the trigger window ends at 2^63 samples
  shot.preTrigger = 1;
  ASSERT_EQ(feed(tracker, packet(shot, {0, 1, 2, 3})), 1);
  auto const* r = event->value.scopeWaveEx;
  EXPECT_EQ(r->samplecount, 64u);
  // All four frames arrived, yet flags is 1 and every sample is zero: the padding for the distant
  // trigger takes up all 64 samples and leaves no place for the frames' own.
  EXPECT_EQ(r->flags, 1);
  auto const* samples = reinterpret_cast<std::int16_t const*>(&r->wave);
  EXPECT_TRUE(std::all_of(samples, samples + 64, [](std::int16_t v) { return v == 0; }));
}

TEST_F(ScopeTracking, APacketThatCanNeverFitIsIgnored) {
  struct Case {
    char const* what;
    std::uint32_t totalFrames;
    std::uint32_t length;
    std::int32_t preTrigger;
    std::uint32_t farFrame;
    std::size_t records;
  };
  // In the first two cases the gap is 0x100000 * 16 = 16777216 samples and no record comes out. In
  // the third the frames are adjacent, and the one record expected is the block of pre-trigger
  // zeros.
  Case const cases[] = {
      // Two frames a million frame numbers apart: the samples between them
      // are more than one block holds.
      {"continuous, frames far apart", 0, 1u << 24, 0, 0x100000, 0},
      {"several frames, far apart", 0x200000, 1u << 24, 0, 0x100000, 0},
      // Zeros for the pre-trigger leave no room for the frames, and every
      // new shot from the same message would start with them again.
      {"continuous, behind pre-trigger zeros", 0, 2096960, 2096960, 1, 1},
  };
  // Each case has its own tracker and log, so the message must stem from this case, while queue
  // and poll index run on. A tracker that restarted the shot endlessly would hit the limit of
  // passes in feed().
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    records.clear();
    ScopeFramesTracker tracker(queue, clock, "/dev1/scopes/0/wave", static_cast<QXAPIVersion_enum>(6));
    Shot shot;
    shot.totalFrames = c.totalFrames;
    shot.length = c.length;
    shot.preTrigger = c.preTrigger;
    shot.lastTS = shot.triggerTS + shot.length - 1;
    feed(tracker, packet(shot, {0, c.farFrame}));
    EXPECT_EQ(records.size(), c.records);
    EXPECT_TRUE(queue.back().isReleased());
    EXPECT_TRUE(logged(log, "Packet is not fitting to the block. 2 frames will be ignored."));
  }
}

}  // namespace
}  // namespace tolva
