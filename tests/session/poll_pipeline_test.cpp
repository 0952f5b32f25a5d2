// The poll pipeline over a scripted connection: event processors and vector
// reassembly, loss detection per path, conversion into node containers,
// timestamps of untimed values, asynchronous replies and the poll commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/errors/client_exceptions.h"
#include "nodes/event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector_frames.h"
#include "session/client_session.h"
#include "session/converter_to_qx_node.h"
#include "session/missing_sample_handler.h"
#include "session/session_poll_node_data.h"
#include "session_fakes.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FrameSpec;
using testing::makeEvent;
using testing::vectorEvent;
using testing::wholeTransfer;

// Both streams belong to dev8, so their samples move the same device timestamp in the session.
constexpr char const* kDemod = "/dev8/demods/0/sample";
constexpr char const* kRhv = "/dev8/qachannels/0/demod/sample";

// Puts one record for each timestamp into a single event. A poll takes whole events, so the
// grouping of the timestamps decides what arrives together.
std::unique_ptr<QXEvent> demodEvent(std::string const& path, std::vector<std::uint64_t> const& timestamps) {
  std::vector<QXDemodSample> records;
  for (auto ts : timestamps) {
    QXDemodSample s{};
    s.timestamp = ts;
    s.x = 1.0;
    records.push_back(s);
  }
  return makeEvent(path, QXVT_DEMOD_SAMPLE, records);
}

// The record is a bare double without a time, so the timestamp seen in the tree has to come from
// the session.
std::unique_ptr<QXEvent> untimedEvent(std::string const& path, double value) {
  return makeEvent(path, QXVT_DOUBLE_DATA, std::vector<double>{value});
}

// An RHV demodulator vector in one frame: a version 1 device header (first
// timestamp, decimation, scaling) and the x/y pairs.
std::unique_ptr<QXEvent> rhvDemodEvent(std::string const& path, std::uint64_t t0, std::uint32_t decimation,
                                       float scaling, std::vector<std::int64_t> const& xy) {
  // The first timestamp sits at byte 0, the decimation at 8 and the scaling at 48; the other bytes
  // stay zero. The payload alternates x and y as 64-bit integers, so eight values make four
  // samples.
  std::vector<std::uint8_t> header(56, 0);
  std::memcpy(header.data(), &t0, 8);
  std::memcpy(header.data() + 8, &decimation, 4);
  std::memcpy(header.data() + 48, &scaling, 4);
  return vectorEvent(path, QXVT_RHV_DEMODULATOR_VECTOR_DATA,
                     {wholeTransfer(t0, header, testing::bytesOf(xy), SemVer(1, 0, 0), QXVET_UINT64)});
}

// Fixture with a session over a fake connection. The session owns the connection, while the test
// keeps its shared state, through which it queues events, sets device properties and counts polls.
struct Pipeline : ::testing::Test {
  Pipeline() {
    auto fake = std::make_unique<FakeConnection>();
    // Taken before `fake` is moved into the session, after which the pointer is gone.
    state = fake->state;
    // One tick per sample at the maximum rate: a decimation is the spacing.
    state->doubles["/dev8/system/properties/timebase"] = 0.5;
    // A timebase of 0.5 s means 2 ticks a second, and at a rate of 2.0 that is one tick a sample.
    // A decimation of 5 therefore puts the timestamps 5 apart.
    state->doubles["/dev8/system/properties/maxdemodrate"] = 2.0;
    state->doubles["/qx/clockbase"] = 60e6;
    session = std::make_unique<ClientSession>("127.0.0.1", 8004, std::move(fake), QX_API_VERSION_6);
  }

  void queue(std::unique_ptr<QXEvent> event) { state->events.push_back(std::move(event)); }

  // Each call returns a new tree holding just what this poll took, so nothing carries over between
  // calls but the session's own state.
  CoreNodeTree pollOnce(PollFlags flags = DEFAULT) { return poll(*session, Seconds(0), 0ms, flags); }

  // The reference points into a node of the tree, so the tree must outlive it. A missing path or
  // another sample type throws, which fails the test.
  template <class T>
  std::vector<T> const& samplesOf(CoreNodeTree const& tree, std::string const& path) {
    auto const& node = dynamic_cast<QxData<T> const&>(*tree.at(path));
    return node.getLastDataChunk().data;
  }

  std::shared_ptr<FakeConnection::State> state;
  std::unique_ptr<ClientSession> session;
};

// Two events are waiting, but a single poll takes only the first: the node holds 10 and 20, and
// the event with 30 stays queued until it is cleared below.
TEST_F(Pipeline, ARecordingTimeOfZeroPollsOnce) {
  queue(demodEvent(kDemod, {10, 20}));
  queue(demodEvent(kDemod, {30}));
  auto const tree = pollOnce();
  EXPECT_EQ(state->polls, 1u);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(samplesOf<CoreDemodSample>(tree, kDemod).size(), 2u);
  // Nothing polled: no node at all.
  state->events.clear();
  EXPECT_TRUE(pollOnce().empty());
}

TEST_F(Pipeline, NegativeAndNonFiniteRecordingTimesAreRefused) {
  // NaN compares false with everything, so a plain test for values below zero would let it
  // through. The poll count of 0 at the end shows that the refusal comes before the connection is
  // asked.
  for (double seconds : {-1.0, std::nan("")}) {
    try {
      poll(*session, Seconds(seconds), 0ms, DEFAULT);
      FAIL() << seconds;
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), "Recording time must be positive.");
    }
  }
  EXPECT_EQ(state->polls, 0u);
}

TEST_F(Pipeline, LaterDataOfAPathJoinsItsNode) {
  CoreNodeTree tree;
  queue(demodEvent(kDemod, {10, 20}));
  queue(demodEvent(kDemod, {30}));
  // The first call creates the node with DETECT and the second appends to it with DEFAULT. The
  // node keeps the flags it was created with, while its latest timestamp moves on to 30.
  pollAndAppend(*session, Seconds(0), 0ms, tree, DETECT);
  pollAndAppend(*session, Seconds(0), 0ms, tree, DEFAULT);
  ASSERT_EQ(tree.size(), 1u);
  auto const& node = *tree.at(kDemod);
  EXPECT_EQ(node.getPollFlags(), DETECT);
  EXPECT_EQ(node.getTimeBase(), 0.5);
  EXPECT_EQ(node.getLatestTimeStamp(), 30u);
  EXPECT_EQ(session->currentTimestamp("dev8"), 30u);
}

// Untimed values take the timestamp of their device's streams: one higher
// than their own newest when that equals it, the device's when they are ahead.
TEST_F(Pipeline, UntimedValuesAreStampedFromTheirDevice) {
  CoreNodeTree tree;
  // Polls one event into the shared tree, so the node of /dev8/a stays and its newest timestamp
  // counts for the next value.
  auto step = [&](std::unique_ptr<QXEvent> event) {
    queue(std::move(event));
    pollAndAppend(*session, Seconds(0), 0ms, tree, DEFAULT);
  };
  step(untimedEvent("/dev8/a", 1.0));
  EXPECT_EQ(tree.at("/dev8/a")->getLatestTimeStamp(), 1u);  // before any stream: 1
  step(demodEvent(kDemod, {100, 200}));
  // The value's own newest timestamp is 1 and the device stands at 200, so it takes 200.
  step(untimedEvent("/dev8/a", 2.0));
  EXPECT_EQ(tree.at("/dev8/a")->getLatestTimeStamp(), 200u);
  // Now its newest is 200, equal to the device's, so it gets 201. The device timestamp moves along
  // to 201.
  step(untimedEvent("/dev8/a", 3.0));
  EXPECT_EQ(tree.at("/dev8/a")->getLatestTimeStamp(), 201u);
  EXPECT_EQ(session->currentTimestamp("dev8"), 201u);

  testing::LogCapture log;
  // The device timestamp follows the latest stream even backwards, from 201 to 150. The next value
  // is stamped 150, behind its own 201, which is logged as an inversion.
  step(demodEvent(kDemod, {150}));
  step(untimedEvent("/dev8/a", 4.0));
  EXPECT_EQ(tree.at("/dev8/a")->getLatestTimeStamp(), 150u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Timestamp inversion on path /dev8/a"});
}

TEST_F(Pipeline, ServerValuesGetFakeServerMicroseconds) {
  queue(untimedEvent("/qx/a", 1.0));
  // The stamp is made during the poll, so clock readings before and after it bound the value
  // without a fixed number. Server paths leave no entry among the device timestamps.
  auto const before = fakeCurrentServerTimestamp();
  auto const tree = pollOnce();
  auto const after = fakeCurrentServerTimestamp();
  auto const stamp = tree.at("/qx/a")->getLatestTimeStamp();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(session->currentTimestamps().empty());
}

TEST_F(Pipeline, APathOfNoDeviceIsStampedOneWithoutAnEntry) {
  queue(untimedEvent("/session/x", 1.0));
  queue(untimedEvent("/session/x", 2.0));
  queue(untimedEvent("/errors/x", 2.0));
  CoreNodeTree tree;
  // One poll for each of the three events. The second value of /session/x is stamped 1 again; a
  // device's value would have moved on to 2.
  for (int i = 0; i < 3; ++i) pollAndAppend(*session, Seconds(0), 0ms, tree, DEFAULT);
  EXPECT_EQ(tree.at("/session/x")->getLatestTimeStamp(), 1u);
  EXPECT_EQ(tree.at("/errors/x")->getLatestTimeStamp(), 1u);
  EXPECT_TRUE(session->currentTimestamps().empty());
}

TEST_F(Pipeline, RepliesAreMatchedWithTrackedRequests) {
  // Uses up tags 1 and 2, so that the two requests below get 3 and 4 and a tag cannot be mistaken
  // for a position.
  session->nextAutoAsyncTag();
  session->nextAutoAsyncTag();
  session->asyncGetAsEvent("/dev8/a");  // tag 3, command 6
  session->asyncSubscribe("/dev8/b");   // tag 4, command 4
  ASSERT_EQ(session->asyncRequests().size(), 2u);
  // Tag 3 belongs to the get, whose command is 6, but the reply names command 4.
  QXAsyncReply mismatched{};
  mismatched.command = 4;
  mismatched.tag = 3;
  QXAsyncReply failed{};
  failed.command = 4;
  failed.tag = 4;
  // This is 32768, the error number in the expected log line.
  failed.resultcode = 0x8000 & 0xFFFF;
  QXAsyncReply untracked{};
  untracked.command = 5;
  untracked.tag = 99;
  // All three replies travel in one event, and the log lines follow the order of the records.
  queue(makeEvent("/dev8/replies", QXVT_ASYNC_REPLY, std::vector<QXAsyncReply>{mismatched, failed, untracked}));
  testing::LogCapture log;
  auto const tree = pollOnce();
  // A mismatched or failed reply also ends the tracking of its request, so neither request is left
  // over.
  EXPECT_TRUE(session->asyncRequests().empty());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "ASYNC: cmd=4 in reply with tag=3 does not match cmd=6 in the request with the same tag",
                "ASYNC: got error=32768 reply for request with tag=4, cmd=4, path=/dev8/b",
                "ASYNC: no request tracking with tag=99, cmd=5 on path '/dev8/replies'."}));
  // The replies themselves are polled data too.
  EXPECT_EQ(tree.size(), 1u);
}

TEST_F(Pipeline, AMatchingReplyLogsNothing) {
  session->asyncSubscribe("/dev8/b");
  QXAsyncReply reply{};
  reply.command = 4;
  // The first tag a new session gives out is 1, so this reply answers the subscription above.
  reply.tag = 1;
  queue(makeEvent("/dev8/replies", QXVT_ASYNC_REPLY, std::vector<QXAsyncReply>{reply}));
  testing::LogCapture log;
  pollOnce();
  EXPECT_TRUE(session->asyncRequests().empty());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(Pipeline, ARecordOfTooManyRepliesIsRefused) {
  auto event = makeEvent("/dev8/replies", QXVT_ASYNC_REPLY, std::vector<QXAsyncReply>{QXAsyncReply{}});
  // Only the count is changed; the event still holds one record. The count has to be checked
  // before the records are read, or reading would run past the data area.
  event->count = QX_EVENT_DATA_SIZE;  // far more than the data area holds
  queue(std::move(event));
  EXPECT_THROW(pollOnce(), Exception);
}

TEST_F(Pipeline, RhvDemodulatorRecordsBecomeScaledSamples) {
  // With this setting RHV vectors arrive as plain demodulator samples; without it the tests below
  // get RhvDemodulatorVectorData. It must be executed before the poll that should use it.
  ConfigurePollNodeData configure(true);
  session->execute(configure);
  testing::LogCapture log;
  queue(rhvDemodEvent(kRhv, 100, 5, 0.5f, {2, 4, 6, 8, 10, 12, -14, 16}));
  auto const tree = pollOnce();
  auto const& samples = samplesOf<CoreDemodSample>(tree, kRhv);
  // Eight integers give four x/y pairs, at 100 + 5k for k from 0 to 3. With a scaling of 0.5 the
  // first pair (2, 4) becomes (1, 2), and the -14 of the fourth becomes -7.
  ASSERT_EQ(samples.size(), 4u);
  std::vector<std::uint64_t> stamps;
  for (auto const& s : samples) stamps.push_back(s.timestamp);
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{100, 105, 110, 115}));
  EXPECT_EQ(samples[0].x, 1.0);
  EXPECT_EQ(samples[0].y, 2.0);
  EXPECT_EQ(samples[3].x, -7.0);
  EXPECT_TRUE(std::isnan(samples[0].phase));
  // The server lacks the frequency scaling: a warning, and 0 is used.
  EXPECT_THAT(log.messages(), ::testing::Contains("Device property /dev8/system/properties/freqscaling not "
                                                  "available. Please upgrade the Meridan DataServer."));
  EXPECT_EQ(session->currentTimestamp("dev8"), 115u);
}

// A single polled event is converted afterwards, by the postprocessor.
TEST_F(Pipeline, PolledRhvEventsAreConvertedWithTheDeviceProperties) {
  queue(rhvDemodEvent(kRhv, 100, 5, 0.5f, {2, 4}));
  auto const node = session->pollEvent(0ms);
  auto const& records = dynamic_cast<QxData<RhvDemodulatorVectorData> const&>(*node).getLastDataChunk().data;
  ASSERT_EQ(records.size(), 1u);
  // The decimation of 5 times the one tick a sample set up in the fixture.
  EXPECT_EQ(records[0].extraHeader().dt, 5u);
  EXPECT_EQ(records[0].extraHeader().scaling, 0.5);

  // Without the maximum demodulator rate nothing can be converted.
  state->doubles.erase("/dev8/system/properties/maxdemodrate");
  // The second session shares the fake's state, so it meets the erased property and takes its
  // event from the same queue.
  auto fresh = std::make_unique<FakeConnection>(state);
  ClientSession other("h", 1, std::move(fresh), QX_API_VERSION_6);
  queue(rhvDemodEvent(kRhv, 100, 5, 0.5f, {2, 4}));
  EXPECT_THROW(poll(other, Seconds(0), 0ms, DEFAULT), ApiNotFoundException);
}

TEST_F(Pipeline, ALostRhvBlockThrowsOnceAndTheStreamGoesOn) {
  // Each call of `message` below polls one of these four events, in this order.
  queue(rhvDemodEvent(kRhv, 100, 5, 1.0f, {1, 1, 2, 2, 3, 3, 4, 4}));  // 100 .. 115
  queue(rhvDemodEvent(kRhv, 140, 5, 1.0f, {5, 5}));                   // 120 expected
  queue(rhvDemodEvent(kRhv, 145, 5, 1.0f, {6, 6}));
  // The block before ended at 145, so 150 would be next and this is a second loss.
  queue(rhvDemodEvent(kRhv, 200, 5, 1.0f, {7, 7}));
  auto const flags = static_cast<PollFlags>(DETECT | THROW);
  // Turns the outcome of one poll into text, so that the order of the expectations is the order of
  // the events.
  auto const message = [&] {
    try {
      pollOnce(flags);
    } catch (ApiSampleLossException const& e) {
      return std::string(e.what());
    }
    return std::string("no loss");
  };
  EXPECT_EQ(message(), "no loss");
  EXPECT_THAT(message(), ::testing::HasSubstr("Sample loss in '/dev8/qachannels/0/demod/sample' detected."));
  EXPECT_EQ(message(), "no loss");  // contiguous with the block that showed the loss
  EXPECT_THAT(message(), ::testing::HasSubstr("Sample loss in '"));
  // A stream that starts afresh has nothing to follow.
  state->unsubscribed = {kRhv};
  // Unsubscribing forgets where the stream stood. Otherwise 300 would be held against the expected
  // 205 and reported as a loss.
  session->unsubscribe(kRhv);
  queue(rhvDemodEvent(kRhv, 300, 5, 1.0f, {1, 1}));
  EXPECT_EQ(message(), "no loss");
}

// Raw demodulator events, one each poll, each poll into a tree of its own: the
// container is new every time, yet detection runs on across the polls.
TEST_F(Pipeline, LossDetectionOfRawEventsRunsOnAcrossPolls) {
  // One poll: the samples it brings, its flags, and whether its chunk must be marked with a loss.
  struct Step {
    std::vector<std::uint64_t> timestamps;
    PollFlags flags;
    bool loss;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the second case a lone 60 after 30 is not judged yet; the loss is marked when 70 and 80
  // arrive. In the last, the poll without detection still moves the last timestamp to 50, so 60
  // follows on.
  std::vector<Case> const cases = {
      {"gap between two polls", {{{10, 20, 30}, DETECT, false}, {{60, 70}, DETECT, true}, {{80, 90}, DETECT, false}}},
      {"gap decided a poll later", {{{10, 20, 30}, DETECT, false}, {{60}, DETECT, false}, {{70, 80}, DETECT, true}}},
      {"contiguous over a poll of one sample", {{{10, 20}, DETECT, false}, {{30}, DETECT, false}, {{40}, DETECT, false}}},
      {"a poll without detection keeps the last timestamp",
       {{{10, 20, 30}, DETECT, false}, {{40, 50}, DEFAULT, false}, {{60, 70}, DETECT, false}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own path, since the detection state is kept by path and would leak into
    // the next case.
    auto const path = "/dev8/demods/" + std::to_string(i) + "/sample";
    for (std::size_t k = 0; k < cases[i].steps.size(); ++k) {
      auto const& step = cases[i].steps[k];
      queue(demodEvent(path, step.timestamps));
      auto const tree = pollOnce(step.flags);
      auto const& node = dynamic_cast<QxData<CoreDemodSample> const&>(*tree.at(path));
      EXPECT_EQ(node.getLastDataChunk().continuousTime.dataLoss, step.loss) << cases[i].name << ", poll " << k;
      // A poll of a single sample has no distance of its own, so the 10 has to come from earlier
      // polls.
      EXPECT_EQ(node.getLastDataChunk().continuousTime.minDelta, 10u) << cases[i].name << ", poll " << k;
    }
  }
}

// Values the connection dropped (its queue of the path was full) leave no gap
// in the timestamps that follow; the connection says so of the event after
// them, and the poll reports it like any loss.
TEST_F(Pipeline, ValuesTheConnectionDroppedAreALoss) {
  // Raw and vector streams end in different container types, so each kind brings its own way to
  // build an event and to read the loss mark.
  struct Kind {
    char const* path;
    std::function<std::unique_ptr<QXEvent>(std::uint64_t)> event;
    std::function<bool(QxNode const&)> dataLoss;
  };
  // Either kind holds two samples 5 apart: an event at 100 covers 100 and 105, and one at 110
  // continues it without a gap.
  std::vector<Kind> const kinds{
      {kDemod, [](std::uint64_t t) { return demodEvent(kDemod, {t, t + 5}); },
       [](QxNode const& node) { return dynamic_cast<QxData<CoreDemodSample> const&>(node).dataLoss(); }},
      {kRhv, [](std::uint64_t t) { return rhvDemodEvent(kRhv, t, 5, 1.0f, {1, 1, 2, 2}); },
       [](QxNode const& node) { return dynamic_cast<QxData<RhvDemodulatorVectorData> const&>(node).dataLoss(); }},
  };
  for (auto const& kind : kinds) {
    for (auto flags : {DEFAULT, THROW, DETECT, static_cast<PollFlags>(DETECT | THROW)}) {
      SCOPED_TRACE(std::string(kind.path) + " flags " + std::to_string(flags));
      // A new session for each combination of flags starts without any history of the path. The
      // fake's state, and with it the queue, is shared.
      session = std::make_unique<ClientSession>("127.0.0.1", 8004, std::make_unique<FakeConnection>(state),
                                                QX_API_VERSION_6);
      queue(kind.event(100));
      auto afterDrop = kind.event(110);  // the timestamps run on
      // The event is recognised by its address, which must be noted before the pointer is moved
      // away. Moving the owner leaves the event itself where it is.
      state->afterLoss.insert(afterDrop.get());
      queue(std::move(afterDrop));
      CoreNodeTree tree;
      pollAndAppend(*session, Seconds(0), 0ms, tree, flags);
      ASSERT_FALSE(kind.dataLoss(*tree.at(kind.path)));
      bool const detect = (flags & DETECT) != 0;
      // THROW matters only together with DETECT. DETECT alone marks the data, both raise the
      // exception, and without DETECT the loss passes unmarked.
      bool const raise = detect && (flags & THROW) != 0;
      try {
        pollAndAppend(*session, Seconds(0), 0ms, tree, flags);
        EXPECT_FALSE(raise) << "no exception";
        EXPECT_EQ(kind.dataLoss(*tree.at(kind.path)), detect);
      } catch (ApiSampleLossException const& e) {
        EXPECT_TRUE(raise);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Sample loss in '" + std::string(kind.path) + "' detected."));
      }
      // The event is taken from the queue even when the poll throws.
      EXPECT_TRUE(state->events.empty());
    }
  }
}

TEST_F(Pipeline, AGapBetweenPollsOfRawEventsIsRaisedOnceAndTheStreamGoesOn) {
  auto const flags = static_cast<PollFlags>(DETECT | THROW);
  queue(demodEvent(kDemod, {10, 20, 30}));
  // After 30 with a spacing of 10 the stream should go on at 40. The third event starts at 80,
  // right after 70, and must not be blamed for this gap.
  queue(demodEvent(kDemod, {60, 70}));
  queue(demodEvent(kDemod, {80, 90}));
  EXPECT_NO_THROW(pollOnce(flags));
  try {
    pollOnce(flags);
    FAIL() << "the gap went unreported";
  } catch (ApiSampleLossException const& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Sample loss in '/dev8/demods/0/sample' detected."));
  }
  // The samples that revealed the loss were seen: the next ones follow them.
  EXPECT_NO_THROW(pollOnce(flags));
}

TEST_F(Pipeline, UnsubscribingOrDisconnectingStartsRawEventsAfresh) {
  session->connect();
  int stream = 0;
  // A stream that restarts much later, with `between` done in between.
  auto const lossAfter = [&](std::function<void(std::string const&)> const& between) {
    // Each call takes a path of its own, so the three runs below cannot influence one another.
    auto const path = "/dev8/demods/" + std::to_string(stream++) + "/sample";
    queue(demodEvent(path, {10, 20, 30}));
    pollOnce(DETECT);
    between(path);
    queue(demodEvent(path, {5000, 5010}));
    auto const tree = pollOnce(DETECT);
    return dynamic_cast<QxData<CoreDemodSample> const&>(*tree.at(path)).getLastDataChunk().continuousTime.dataLoss;
  };
  // The control run: with nothing done in between, the jump from 30 to 5000 is a loss. Only
  // against this do the two runs below show that the state was dropped.
  EXPECT_TRUE(lossAfter([](std::string const&) {}));
  EXPECT_FALSE(lossAfter([&](std::string const& path) {
    state->unsubscribed = {path};
    session->unsubscribe(path);
  }));
  EXPECT_FALSE(lossAfter([&](std::string const&) {
    session->disconnect();
    session->connect();
  }));
}

TEST_F(Pipeline, ThrowWithoutDetectFindsNothing) {
  queue(rhvDemodEvent(kRhv, 100, 5, 1.0f, {1, 1}));
  queue(rhvDemodEvent(kRhv, 140, 5, 1.0f, {5, 5}));
  CoreNodeTree tree;
  pollAndAppend(*session, Seconds(0), 0ms, tree, THROW);
  pollAndAppend(*session, Seconds(0), 0ms, tree, THROW);
  auto const& records = dynamic_cast<QxData<RhvDemodulatorVectorData> const&>(*tree.at(kRhv));
  // Both blocks end up in the same chunk, one record each, with the gap between them unmarked.
  EXPECT_EQ(records.getLastDataChunk().data.size(), 2u);
  EXPECT_FALSE(records.getLastDataChunk().continuousTime.dataLoss);
}

TEST_F(Pipeline, FillIsRefusedForDecodedData) {
  // Two samples, so that the stream has shown its spacing.
  queue(rhvDemodEvent(kRhv, 100, 5, 1.0f, {1, 1, 2, 2}));
  // The stream showed 100 and 105, so 110 was due. The gap is still detected and marked, although
  // FILL is turned down.
  queue(rhvDemodEvent(kRhv, 140, 5, 1.0f, {5, 5}));
  testing::LogCapture log;
  CoreNodeTree tree;
  pollAndAppend(*session, Seconds(0), 0ms, tree, static_cast<PollFlags>(FILL | DETECT));
  pollAndAppend(*session, Seconds(0), 0ms, tree, static_cast<PollFlags>(FILL | DETECT));
  std::string const warning =
      "'fill' poll flag for potentially missing sample data ignored: the feature is not supported for this device";
  auto const messages = log.messages();
  // The warning comes with each of the two polls, not once for the session.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 2);
  auto const& node = dynamic_cast<QxData<RhvDemodulatorVectorData> const&>(*tree.at(kRhv));
  EXPECT_EQ(node.getLastDataChunk().data.size(), 2u);  // nothing filled in
  EXPECT_TRUE(node.getLastDataChunk().continuousTime.dataLoss);
  EXPECT_FALSE(node.getLastDataChunk().continuousTime.fillHoles);
}

TEST_F(Pipeline, AVectorInThreeFramesArrivesWithTheThird) {
  FrameSpec frame;
  frame.timestamp = 600;
  frame.total = 6;
  std::vector<std::unique_ptr<QXEvent>> events;
  for (std::uint32_t block = 0; block < 3; ++block) {
    frame.block = block;
    // Offsets count elements, not bytes: the frames hold two 32-bit values each and start at 0, 2
    // and 4 of the 6 in total.
    frame.offset = 2 * block;
    frame.data = testing::bytesOf<std::uint32_t>({block, block});
    queue(vectorEvent("/dev8/awgs/0/waveform/data", QXVT_VECTOR_DATA, {frame}));
  }
  auto& stage = session->commandProcessor().sessionPollNodeData();
  // With no time to wait, a call polls once. A frame that does not complete the vector gives null,
  // which does not mean that the queue was empty.
  EXPECT_EQ(stage.execute(0ms), nullptr);
  EXPECT_EQ(stage.execute(0ms), nullptr);
  auto data = stage.execute(0ms);
  ASSERT_NE(data, nullptr);
  auto* holder = dynamic_cast<detail::NodeDataHolder<CoreVectorData>*>(data.get());
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->values().at(0).getSize(), 6u);
  EXPECT_EQ(state->polls, 3u);

  // With time to wait, one call polls through all three.
  for (std::uint32_t block = 0; block < 3; ++block) {
    frame.block = block;
    frame.offset = 2 * block;
    queue(vectorEvent("/dev8/awgs/0/waveform/data", QXVT_VECTOR_DATA, {frame}));
  }
  // The ten seconds are only an upper limit. All three frames are at hand, so the call polls three
  // times and returns with the whole vector.
  EXPECT_NE(stage.execute(10s), nullptr);
  EXPECT_EQ(state->polls, 6u);
}

TEST_F(Pipeline, APathKeepsTheProcessorOfItsFirstEvent) {
  // The plain double comes first and settles that events of this path are passed on as they are.
  // The vector frame after it is then not collected for reassembly.
  queue(untimedEvent("/dev8/awgs/0/waveform/data", 1.0));
  FrameSpec frame;
  frame.total = 4;
  frame.data = testing::bytesOf<std::uint32_t>({1, 2});
  queue(vectorEvent("/dev8/awgs/0/waveform/data", QXVT_VECTOR_DATA, {frame}));
  auto& stage = session->commandProcessor().sessionPollNodeData();
  EXPECT_NE(dynamic_cast<detail::QxEventHolder*>(stage.execute(0ms).get()), nullptr);
  // An incomplete vector frame: handed out raw.
  EXPECT_NE(dynamic_cast<detail::QxEventHolder*>(stage.execute(0ms).get()), nullptr);
}

TEST_F(Pipeline, ReleasingAPathMidVectorStartsANewAssembly) {
  FrameSpec frame;
  frame.total = 4;
  frame.data = testing::bytesOf<std::uint32_t>({1, 2});
  FrameSpec second = frame;
  // The second half: block 1 starts at element 2 and would complete the four elements if the first
  // half were still held.
  second.block = 1;
  second.offset = 2;
  auto& stage = session->commandProcessor().sessionPollNodeData();
  queue(vectorEvent("/dev8/v", QXVT_VECTOR_DATA, {frame}));
  EXPECT_EQ(stage.execute(0ms), nullptr);
  // Drops the half vector collected so far. If it were kept, the next frame would complete it.
  session->commandProcessor().releasePollBuffers({"/dev8/v"});
  queue(vectorEvent("/dev8/v", QXVT_VECTOR_DATA, {second}));
  EXPECT_EQ(stage.execute(0ms), nullptr);  // a second block without its first
  // A first block begins a new assembly even after the stray second one, and the frame after it
  // completes the vector.
  queue(vectorEvent("/dev8/v", QXVT_VECTOR_DATA, {frame}));
  queue(vectorEvent("/dev8/v", QXVT_VECTOR_DATA, {second}));
  EXPECT_EQ(stage.execute(0ms), nullptr);
  EXPECT_NE(stage.execute(0ms), nullptr);
}

TEST_F(Pipeline, CommandsCreateTheirStateOnFirstUse) {
  auto& processor = session->commandProcessor();
  // Releasing buffers when there are none must not create the poll state either.
  processor.releasePollBuffers();
  EXPECT_FALSE(processor.hasSessionPollNodeData());
  EXPECT_FALSE(processor.hasMissingSampleHandler());
  // The command alone sets up the polling stage; the handler for missing samples appears only with
  // the full poll below.
  PollNodeData pollData(0ms);
  session->execute(pollData);
  EXPECT_TRUE(processor.hasSessionPollNodeData());
  EXPECT_FALSE(processor.hasMissingSampleHandler());
  pollOnce();
  EXPECT_TRUE(processor.hasMissingSampleHandler());
}

TEST_F(Pipeline, PollsAreRecordedWhileASinkIsSet) {
  testing::RecordingSink sink;
  session->setApiCommandInfoSink(&sink);
  poll(*session, Seconds(0), 7ms, DEFAULT);
  // The session belongs to the fixture and outlives the local sink, so the pointer is taken back
  // before the sink goes. The poll after it must leave no entry.
  session->setApiCommandInfoSink(nullptr);
  pollOnce();
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].kind, "poll");
  EXPECT_EQ(sink.entries[0].value, "7");
}

TEST_F(Pipeline, PollEventGivesOneNodeOrAnEmptyOne) {
  // Finding nothing gives a QxNodeNone, never a null pointer, so a caller may use the result
  // without a null check.
  auto const none = session->pollEvent(0ms);
  ASSERT_NE(none, nullptr);
  EXPECT_NE(dynamic_cast<QxNodeNone*>(none.get()), nullptr);
  queue(demodEvent(kDemod, {40, 50}));
  auto const node = session->pollEvent(0ms);
  EXPECT_EQ(node->getName(), kDemod);
  EXPECT_EQ(node->getLatestTimeStamp(), 50u);
  EXPECT_EQ(session->currentTimestamp("dev8"), 50u);
  queue(untimedEvent("/dev8/a", 1.0));
  // An untimed value polled this way also takes the device's timestamp, here the 50 left by the
  // stream.
  EXPECT_EQ(session->pollEvent(0ms)->getLatestTimeStamp(), 50u);
}

// A vector polled event by event comes whole, with its last frame: a call that finds only the first frames at hand
// keeps them for the next and gives nothing, an event of another path between the frames comes on its own, and an
// unsubscribe drops the frames kept.
TEST_F(Pipeline, PollEventGivesAVectorWholeWithItsLastFrame) {
  constexpr char const* kVector = "/dev8/awgs/0/waveform/data";
  FrameSpec frame;
  frame.timestamp = 600;
  frame.total = 6;
  auto queueFrame = [&](std::uint32_t block) {
    frame.block = block;
    frame.offset = 2 * block;
    // No value occurs twice in the vector, so frames put together in the wrong order or place
    // would show in the bytes compared below.
    frame.data = testing::bytesOf<std::uint32_t>({block, 10 + block});
    queue(vectorEvent(kVector, QXVT_VECTOR_DATA, {frame}));
  };
  queueFrame(0);
  EXPECT_NE(dynamic_cast<QxNodeNone*>(session->pollEvent(0ms).get()), nullptr);
  queueFrame(1);
  queue(untimedEvent("/dev8/a", 1.0));
  queueFrame(2);
  // Even without waiting time the call goes on past frame 1, which gives nothing yet, to the next
  // event at hand. Frame 2 stays queued for the next call.
  EXPECT_EQ(session->pollEvent(0ms)->getName(), "/dev8/a");
  auto const node = session->pollEvent(0ms);
  ASSERT_EQ(node->getName(), kVector);
  auto const& vectors = dynamic_cast<QxData<CoreVectorData> const&>(*node).getLastDataChunk().data;
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_TRUE(vectors[0].receivedValidData());
  EXPECT_EQ(*vectors[0].vectorData(), testing::bytesOf<std::uint32_t>({0, 10, 1, 11, 2, 12}));
  EXPECT_NE(dynamic_cast<QxNodeNone*>(session->pollEvent(0ms).get()), nullptr);

  // Frames kept for a path that is unsubscribed go with the subscription.
  queueFrame(0);
  EXPECT_NE(dynamic_cast<QxNodeNone*>(session->pollEvent(0ms).get()), nullptr);
  state->unsubscribed = {kVector};
  session->unsubscribe(NodePath(kVector));
  // Blocks 1 and 2 would complete the vector if block 0 had been kept. As it went with the
  // subscription, both are used up without a result.
  queueFrame(1);
  queueFrame(2);
  EXPECT_NE(dynamic_cast<QxNodeNone*>(session->pollEvent(0ms).get()), nullptr);
}

// The processor converts with the level the session was built with; a later
// connect at another level does not reach it.
TEST(Conversion, TheLevelOfConstructionChoosesTheContainer) {
  auto fake = std::make_unique<FakeConnection>();
  auto state = fake->state;
  state->doubles["/dev8/system/properties/timebase"] = 1e-9;
  ClientSession session("h", 1, std::move(fake), QX_API_VERSION_5);
  session.connect("h", 1, QX_API_VERSION_6);
  QXByteArrayTS text{};
  text.timestamp = 5;
  text.length = 2;
  text.bytes[0] = 'o';
  text.bytes[1] = 'k';
  state->events.push_back(makeEvent("/dev8/text", QXVT_BYTE_ARRAY_TS, std::vector<QXByteArrayTS>{text}));
  auto const tree = poll(session, Seconds(0), 0ms, DEFAULT);
  ASSERT_EQ(tree.size(), 1u);
  // A string container is the level 5 form of this value, so the level 6 given to `connect` had no
  // effect on the conversion.
  EXPECT_NE(dynamic_cast<QxData<std::string> const*>(tree.at("/dev8/text").get()), nullptr);
}

TEST(Conversion, PidAndBoxcarNodesAreEquisampled) {
  auto fake = std::make_unique<FakeConnection>();
  fake->state->doubles["/dev1234/system/properties/timebase"] = 1e-9;
  ClientSession session("h", 1, std::move(fake), QX_API_VERSION_6);
  ContinuousTime const time;
  // The converter is driven directly, without a poll; the session serves to look up the device's
  // timebase, which reaches the node as 1e-9.
  detail::ConverterToQxNode converter(session, DEFAULT, QX_API_VERSION_6, time);
  struct Case {
    std::string path;
    bool equisampled;
  };
  // The sample type is the same throughout, so the path alone decides. Case does not matter, and
  // being below /pids/ is not enough: /stream/other is not equisampled.
  for (auto const& c : std::vector<Case>{{"/dev1234/pids/0/stream/shift", true},
                                         {"/DEV1234/BOXCARS/1/SAMPLE", true},
                                         {"/dev1234/pids/0/stream/other", false},
                                         {"/dev1234/demods/0/sample", false}}) {
    detail::NodeDataHolder<CoreDemodSample> data(c.path, {CoreDemodSample{}});
    auto const node = converter.convert(data);
    EXPECT_EQ(node->isEquiSampled(), c.equisampled) << c.path;
    EXPECT_EQ(node->size(), 1u);
    EXPECT_EQ(node->getTimeBase(), 1e-9);
  }
}

TEST(Conversion, UnknownEventTypesCreateNothing) {
  auto fake = std::make_unique<FakeConnection>();
  ClientSession session("h", 1, std::move(fake), QX_API_VERSION_6);
  ContinuousTime const time;
  detail::ConverterToQxNode converter(session, DEFAULT, QX_API_VERSION_6, time);
  // 250 is an event type the converter has no container for. It must throw here rather than return
  // an empty node.
  auto event = makeEvent("/dev8/x", 250, std::vector<double>{1.0});
  detail::QxEventHolder data("/dev8/x", *event);
  EXPECT_THROW(converter.convert(data), Exception);
}

TEST(Alignment, EmptyAndSingleTrees) {
  CoreNodeTree tree;
  // Nothing to align counts as success, and so does a single node, which has no other to be
  // aligned with.
  EXPECT_TRUE(alignTimestamp(tree));
  auto node = std::make_shared<QxData<CoreDemodSample>>(true);
  node->resize(1);
  CoreDemodSample s;
  s.timestamp = 10;
  node->pushBackChunk(s);
  tree.insert("/dev8/demods/0/sample", node);
  EXPECT_TRUE(alignTimestamp(tree));
}

}  // namespace
}  // namespace tolva
