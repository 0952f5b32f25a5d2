// Snapshots of node values over a scripted connection: the server's own get,
// the value-by-value get with its limits, replies and server families, and
// both roads against the simulated data server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/errors/client_exceptions.h"
#include "cmdlog/api_commands_info.h"
#include "nodes/event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector_frames.h"
#include "session/client_session.h"
#include "session/main_client_connection_factory.h"
#include "session_fakes.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeConnection;
using testing::makeEvent;

// Several values in one event become several samples of one path. This value type carries no
// timestamps, so the session has to supply them.
std::unique_ptr<QXEvent> doubleEvent(std::string const& path, std::vector<double> const& values) {
  return makeEvent(path, QXVT_DOUBLE_DATA, values);
}

std::unique_ptr<QXEvent> replyEvent(std::string const& path, std::vector<QXAsyncReply> const& replies) {
  return makeEvent(path, QXVT_ASYNC_REPLY, replies);
}

// The defaults describe a successful answer to a value request: result 0, and command 6, which is
// the command the session logs for its own requests. Fields not set here are zero.
QXAsyncReply reply(std::uint32_t tag, std::uint16_t result = 0, std::uint16_t command = 6) {
  QXAsyncReply r{};
  r.tag = tag;
  r.command = command;
  r.resultcode = result;
  return r;
}

// One value of the server's get, handed out event by event.
class ScriptedValue final : public LazyNodeEvent {
 public:
  explicit ScriptedValue(std::vector<std::shared_ptr<QXEvent>> events) : events_(events.begin(), events.end()) {}
  // Takes the front event, so there must be one left: callers check hasMoreData first. The value
  // pointer is set to the receiver's array before the pop, which may free the scripted event.
  void populate(QXEvent& event) override {
    auto const& next = *events_.front();
    std::memcpy(&event, &next, offsetof(QXEvent, data));
    std::memcpy(event.data, next.data, sizeof(next.data));
    event.value.untyped = event.data;
    events_.pop_front();
  }
  bool hasMoreData() const override { return !events_.empty(); }

 private:
  // Shared pointers, because the tests build the list from a braced initializer, whose elements
  // can only be copied.
  std::deque<std::shared_ptr<QXEvent>> events_;
};

// Gathers the samples of all chunks in order, so values count the same whether they came in one
// event or several. A node of another sample type throws std::bad_cast.
std::vector<double> valuesOf(QxNode const& node) {
  std::vector<double> values;
  for (auto const& chunk : dynamic_cast<QxData<CoreDouble> const&>(node)) {
    for (auto const& sample : chunk->data) values.push_back(sample.value);
  }
  return values;
}

std::vector<std::string> namesOf(std::vector<std::unique_ptr<QxNode>> const& nodes) {
  std::vector<std::string> names;
  for (auto const& node : nodes) names.push_back(node->getName());
  return names;
}

// Compares severity and the whole message, so a test pins the exact wording.
bool logged(testing::LogCapture const& log, logging::Severity severity, std::string const& text) {
  for (auto const& record : log.records()) {
    if (record.severity == severity && record.message == text) return true;
  }
  return false;
}

struct Snapshot : ::testing::Test {
  Snapshot() {
    auto fake = std::make_unique<FakeConnection>();
    // The state is taken before the connection is moved into the session; afterwards the fixture
    // has no other way to reach it.
    state = fake->state;
    // Every reading of the session's clock moves it on by 10 ms, so that the
    // limits of the emulated get pass without waiting.
    auto now = std::make_shared<std::int64_t>(0);
    session = std::make_unique<ClientSession>("127.0.0.1", 8004, std::move(fake), QX_API_VERSION_6, [now] {
      *now += std::chrono::nanoseconds(10ms).count();
      return TimeTracker::TimePoint(std::chrono::nanoseconds(*now));
    });
    session->setApiCommandInfoSink(&sink);
    // The time base is read as a double from this path, and the fake throws for paths without an
    // entry.
    state->doubles["/dev8/system/properties/timebase"] = 0.25;
  }

  void queue(std::unique_ptr<QXEvent> event) { state->events.push_back(std::move(event)); }
  // The tags the session asked values under, by path.
  std::map<std::string, std::uint32_t> tags() const {
    // Built from all recorded calls, so a path asked for twice shows its last tag, and a test that
    // makes several calls must clear the record in between. The cast undoes the one made when the
    // tag was recorded.
    std::map<std::string, std::uint32_t> out;
    for (auto const& call : state->calls) {
      if (call.op == "asyncGetAsEvent") out[call.path] = static_cast<std::uint32_t>(call.mode);
    }
    return out;
  }
  std::vector<std::unique_ptr<QxNode>> emulated(NodePaths const& paths, std::uint32_t flags = 0) {
    // With a clock that gains 10 ms per reading, the 50 ms limit is used up after five readings
    // and the 1000 ms limit after a hundred.
    return session->getNodesOverPoll(paths, 1000ms, 50ms, flags);
  }

  std::shared_ptr<FakeConnection::State> state;
  testing::RecordingSink sink;
  // Declared after the sink it points to, so it is destroyed first.
  std::unique_ptr<ClientSession> session;
};

TEST_F(Snapshot, TheServersGetMakesOneNodePerRunOfAPath) {
  state->lazyNodes = [] {
    std::vector<std::unique_ptr<LazyNodeEvent>> values;
    // a in two events, then b, then a again.
    values.push_back(std::make_unique<ScriptedValue>(
        std::vector<std::shared_ptr<QXEvent>>{doubleEvent("/DEV8/A", {1.0}), doubleEvent("/dev8/a", {2.0})}));
    values.push_back(std::make_unique<ScriptedValue>(std::vector<std::shared_ptr<QXEvent>>{doubleEvent("/dev8/b", {3.0})}));
    values.push_back(std::make_unique<ScriptedValue>(std::vector<std::shared_ptr<QXEvent>>{doubleEvent("/dev8/a", {4.0})}));
    return values;
  };
  // Stored under a demodulator's path but expected on /dev8/a below: the timestamp is kept per
  // device, not per node.
  session->timestampManager().storeCurrentTimestamp(std::string("/dev8/demods/0/sample"), 900);

  auto const nodes = session->getNodes("/dev8/a,/dev8/b", 8);
  EXPECT_THAT(namesOf(nodes), ElementsAre("/dev8/a", "/dev8/b", "/dev8/a"));
  EXPECT_THAT(valuesOf(*nodes[0]), ElementsAre(1.0, 2.0));
  EXPECT_THAT(valuesOf(*nodes[1]), ElementsAre(3.0));
  EXPECT_THAT(valuesOf(*nodes[2]), ElementsAre(4.0));
  // Untimed values carry their device's current timestamp and time base.
  auto const& first = dynamic_cast<QxData<CoreDouble> const&>(*nodes[0]);
  EXPECT_EQ(first.getLastDataChunk().data.back().timestamp, 900u);
  EXPECT_EQ(nodes[0]->getTimeBase(), 0.25);

  EXPECT_EQ(sink.kinds().front(), "get");
  EXPECT_THAT(state->getFlags, ElementsAre(8u));
  // No poll shows that the values came through the server's get and not through the emulation.
  EXPECT_EQ(state->polls, 0u);
}

TEST_F(Snapshot, AValueThatNeverComesIsLoggedAndLeftOut) {
  // Three entries but two nodes, since paths are compared without regard to case. The session
  // therefore draws two tags: the first for x, the next for y.
  state->listings["/dev8/a"] = {"/DEV8/A/X", "/dev8/a/y", "/dev8/a/x"};
  // Tags are drawn in list order from the session's counter.
  auto const first = session->nextAutoAsyncTag() + 1;
  queue(doubleEvent("/dev8/a/x", {5.0}));
  queue(replyEvent("/dev8/a/x", {reply(first)}));
  testing::LogCapture log;
  auto const nodes = emulated("/dev8/a", 0x10);

  // Listed twice, placed once, at its first place.
  ASSERT_THAT(namesOf(nodes), ElementsAre("/dev8/a/x"));
  EXPECT_THAT(valuesOf(*nodes[0]), ElementsAre(5.0));
  EXPECT_TRUE(logged(log, logging::Severity::warning, "Unable to get node(s):\n/dev8/a/y"));
  // The listing is asked for with the caller's flags plus 0x07: 0x10 | 0x07 = 0x17.
  EXPECT_THAT(state->listingFlags, ElementsAre(0x17u));
  EXPECT_EQ(tags().size(), 2u);
  EXPECT_EQ(tags().at("/dev8/a/y"), first + 1);
}

TEST_F(Snapshot, AnErrorReplyEndsTheWaitForItsPath) {
  state->listings["/dev8/a"] = {"/dev8/a/x", "/dev8/a/y"};
  // Tags are drawn in list order from the session's counter.
  auto const first = session->nextAutoAsyncTag() + 1;
  // 0x4003 is the 16387 of the expected message. No value for x is queued, so only this reply can
  // end the wait for it.
  queue(replyEvent("/dev8/a/x", {reply(first, 0x4003)}));
  queue(doubleEvent("/dev8/a/y", {7.0}));
  queue(replyEvent("/dev8/a/y", {reply(first + 1)}));
  testing::LogCapture log;
  auto const nodes = emulated("/dev8/a");

  EXPECT_THAT(namesOf(nodes), ElementsAre("/dev8/a/y"));
  EXPECT_EQ(state->polls, 3u) << "the call ended with the last awaited event";
  EXPECT_TRUE(logged(log, logging::Severity::error,
                     "Get: got error=16387 reply for request with tag=" + std::to_string(first) +
                         ", cmd=6, path=/dev8/a/x"));
  for (auto const& message : log.messages()) EXPECT_THAT(message, ::testing::Not(HasSubstr("Unable to get")));
}

TEST_F(Snapshot, RepliesThatDoNotMatchARequest) {
  state->listings["/dev8/a"] = {"/dev8/a/x"};
  auto const tag = session->nextAutoAsyncTag() + 1;
  queue(replyEvent("/dev8/replies", {reply(9)}));
  // The tag is the right one, but command 4 is not the 6 it was drawn for, so this is logged as a
  // mismatch and not as an unknown tag. Neither reply stops the value behind them from being
  // placed.
  queue(replyEvent("/dev8/replies", {reply(tag, 0, 4)}));
  queue(doubleEvent("/dev8/a/x", {1.0}));
  testing::LogCapture log;
  auto const nodes = emulated("/dev8/a");

  EXPECT_THAT(namesOf(nodes), ElementsAre("/dev8/a/x"));
  EXPECT_TRUE(logged(log, logging::Severity::error,
                     "Get: no request tracking with tag=9, cmd=6 on path '/dev8/replies'."));
  EXPECT_TRUE(logged(log, logging::Severity::error,
                     "Get: cmd=4 in reply with tag=" + std::to_string(tag) +
                         " does not match cmd=6 in the request with the same tag"));
}

TEST_F(Snapshot, AReplyEventClaimingMoreRecordsThanItHoldsIsRefused) {
  state->listings["/dev8/a"] = {"/dev8/a/x"};
  auto event = replyEvent("/dev8/replies", {reply(1)});
  // The event was built with room for one record and now claims 4294967295. The count has to be
  // checked against what the event can hold before any record is read.
  event->count = 0xFFFFFFFFu;
  queue(std::move(event));
  EXPECT_THROW(emulated("/dev8/a"), QXAPIException);
}

TEST_F(Snapshot, TheOldestFamilyIsNotAskedForNodesThatNeverAnswer) {
  struct Case {
    bool kx4;
    std::uint32_t listingFlags;
    std::vector<std::string> asked;
  };
  // Both cases pass 0x18. The plain server is listed with 0x18 | 0x07 = 0x1F; for the oldest
  // family 0x10 is dropped as well, which leaves 0x0F, and the echowrite node is not asked for.
  for (auto const& c : {Case{true, 0xF, {"/dev8/demods/0/rate"}},
                        Case{false, 0x1F, {"/dev8/demods/0/rate", "/dev8/status/echowrite"}}}) {
    // tags() reads the whole call record, so the first case's requests would otherwise show up in
    // the second.
    state->calls.clear();
    state->kx4 = c.kx4;
    state->listings["/dev8"] = {"/dev8/status/echowrite", "/dev8/demods/0/rate"};
    state->listingFlags.clear();
    // Nothing answers: each call ends at its idle limit of 10 s.
    session->getNodes("/dev8", 0x18);
    std::vector<std::string> asked;
    for (auto const& [path, tag] : tags()) asked.push_back(path);
    // The paths come out of a map in alphabetical order, so demods stands before status although
    // the listing has them the other way round.
    EXPECT_EQ(asked, c.asked) << c.kx4;
    EXPECT_THAT(state->listingFlags, ElementsAre(c.listingFlags)) << c.kx4;
  }
}

TEST_F(Snapshot, TheFramesOfAVectorGatherInOneNode) {
  state->listings["/dev8/v"] = {"/dev8/v"};
  testing::FrameSpec frame;
  frame.timestamp = 600;
  // Four elements arrive in two frames of two: block 0 at offset 0 and block 1 at offset 2. They
  // share one timestamp and must end up as one sample of size 4, not as two samples.
  frame.total = 4;
  for (std::uint32_t block = 0; block < 2; ++block) {
    frame.block = block;
    frame.offset = 2 * block;
    frame.data = testing::bytesOf<std::uint32_t>({block, block});
    queue(testing::vectorEvent("/dev8/v", QXVT_VECTOR_DATA, {frame}));
  }
  testing::LogCapture log;
  auto const nodes = emulated("/dev8/v");
  ASSERT_EQ(nodes.size(), 1u);
  auto const& vector = dynamic_cast<QxData<CoreVectorData> const&>(*nodes[0]);
  ASSERT_EQ(vector.getLastDataChunk().data.size(), 1u);
  EXPECT_EQ(vector.getLastDataChunk().data[0].getSize(), 4u);
  for (auto const& message : log.messages()) EXPECT_THAT(message, ::testing::Not(HasSubstr("Unable to get")));
}

TEST_F(Snapshot, ValuesAreReadBetweenRequestsFromTheEleventhOn) {
  std::vector<std::string> leaves;
  for (int i = 0; i < 12; ++i) leaves.push_back("/dev8/a/n" + std::to_string(i));
  state->listings["/dev8/a"] = leaves;
  for (int i = 0; i < 12; ++i) queue(doubleEvent(leaves[i], {double(i)}));
  // Limits of no time: one value was read after each of the last two
  // requests, and one in the single wait before the limits are seen.
  testing::LogCapture log;
  // Ten requests go out without a read. The eleventh and twelfth are each followed by one poll,
  // which brings n0 and n1, and the one wait brings n2: three polls in all. The other nine values
  // stay queued and their nodes are reported as missing.
  auto const nodes = session->getNodesOverPoll("/dev8/a", 0ms, 0ms, 0);
  EXPECT_THAT(namesOf(nodes), ElementsAre("/dev8/a/n0", "/dev8/a/n1", "/dev8/a/n2"));
  EXPECT_EQ(state->polls, 3u);
  bool warned = false;
  // rfind with position 0 matches only at the start, so this tests for a prefix; the list of
  // missing nodes that follows is left open.
  for (auto const& message : log.messages()) warned = warned || message.rfind("Unable to get node(s):\n", 0) == 0;
  EXPECT_TRUE(warned);
}

// ---- against the simulated data server

TEST(SnapshotOverSim, TheServersGetOfASettingsSubTree) {
  sim::SimServer server;
  auto const ports = server.start();
  ClientSession session("127.0.0.1", ports.binmsg, makeClientConnection(DataServerKind::binmsg, {}), QX_API_VERSION_6);
  session.connect();
  // Without this check the test could pass through the emulated get and say nothing about the
  // server's own.
  ASSERT_TRUE(session.connection().hasNewGetSupport());
  session.setDouble("/dev1234/demods/0/rate", 1234.0);
  auto const nodes = session.getNodes("/dev1234/demods/0", 8);
  // An empty result would skip the loop and its checks; the rate flag likewise makes sure that the
  // written node was really among those returned.
  ASSERT_FALSE(nodes.empty());
  bool rate = false;
  for (auto const& node : nodes) {
    EXPECT_EQ(node->getName().rfind("/dev1234/demods/0/", 0), 0u) << node->getName();
    EXPECT_EQ(node->getName().find("sample"), std::string::npos) << "settings only";
    if (node->getName() == "/dev1234/demods/0/rate") {
      rate = true;
      EXPECT_EQ(node->toDouble(), 1234.0);
    }
  }
  EXPECT_TRUE(rate);
}

TEST(SnapshotOverSim, TheEmulatedGetOfServersWithoutTheirOwn) {
  struct Case {
    char const* what;
    sim::SimOptions options;
    QXAPIVersion_enum level;
    std::string device;
  };
  Case const cases[] = {
      {"a server before the high-level get", sim::SimOptions{.revision = 63299}, QX_API_VERSION_6, "dev1234"},
      {"the oldest family",
       sim::SimOptions{.devices = {sim::parseDeviceSpec("dev12:KX4LI")}, .revision = 40000, .olderServer = true},
       QX_API_VERSION_1, "dev12"},
  };
  for (auto const& c : cases) {
    sim::SimServer server(c.options);
    auto const ports = server.start();
    ClientSession session("127.0.0.1", ports.binmsg, makeClientConnection(DataServerKind::binmsg, {}), c.level);
    session.connect();
    // Guards the premise of both cases: getNodes must have no server get to use, so that it takes
    // the emulated road.
    ASSERT_FALSE(session.connection().hasNewGetSupport()) << c.what;
    // The trailing slash makes the prefix check below match children of this demodulator only. It
    // is cut off again for the request, so "/dev1234/demods/0/" is asked for as
    // "/dev1234/demods/0".
    std::string const root = "/" + c.device + "/demods/0/";
    session.setDouble(root + "rate", 4321.0);
    // Capturing starts after the rate is set, so only messages from the get onwards are examined.
    testing::LogCapture log;
    auto const nodes = session.getNodes(root.substr(0, root.size() - 1), 8);
    ASSERT_FALSE(nodes.empty()) << c.what;
    bool rate = false;
    for (auto const& node : nodes) {
      EXPECT_EQ(node->getName().rfind(root, 0), 0u) << node->getName();
      if (node->getName() == root + "rate") {
        rate = true;
        EXPECT_EQ(node->toDouble(), 4321.0) << c.what;
      }
    }
    EXPECT_TRUE(rate) << c.what;
    // Beyond the rate being right, no requested node may be left without an answer, in either
    // server family.
    for (auto const& message : log.messages()) EXPECT_THAT(message, ::testing::Not(HasSubstr("Unable to get")));
  }
}

}  // namespace
}  // namespace tolva
