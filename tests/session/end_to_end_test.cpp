// A session from the connection factory against the simulated data server,
// in-process on 127.0.0.1, port 0: connecting, reads and writes, and polled
// streams whose spacing the server's clock sets.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/client_exceptions.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "session/client_session.h"
#include "session/main_client_connection_factory.h"
#include "session/missing_sample_handler.h"
#include "session_fakes.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

constexpr char const* kDemod = "/dev1234/demods/0/sample";

bool logged(testing::LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

struct BinmsgFront : ::testing::Test {
  BinmsgFront() : ports(server.start()) {}

  // Polls until `count` samples of the path have arrived.
  std::vector<CoreDemodSample> samples(ClientSession& session, std::size_t count) {
    std::vector<CoreDemodSample> out;
    EXPECT_TRUE(testing::waitUntil(
        std::to_string(count) + " samples of " + kDemod, [&] { return out.size() >= count; }, [&] {
          auto const tree = poll(session, Seconds(0), 1000ms, DETECT);
          if (auto found = tree.find(kDemod); found != tree.end()) {
            for (auto const& chunk : dynamic_cast<QxData<CoreDemodSample> const&>(*found->second)) {
              out.insert(out.end(), chunk->data.begin(), chunk->data.end());
            }
          }
        }));
    return out;
  }

  struct Polled {
    std::vector<CoreDemodSample> samples;
    // Polls whose node reported a loss, and the losses raised.
    int flagged = 0;
    std::vector<std::string> raised;
  };

  // Polls with `flags`, each poll into a tree of its own, until `count`
  // samples of the demodulator have arrived or a poll raised a loss.
  Polled pollSamples(ClientSession& session, std::size_t count, PollFlags flags) {
    Polled out;
    auto const step = [&] {
      std::optional<CoreNodeTree> tree;
      try {
        tree = poll(session, Seconds(0), 1000ms, flags);
      } catch (ApiSampleLossException const& e) {
        out.raised.emplace_back(e.what());
        return;
      }
      if (auto found = tree->find(kDemod); found != tree->end()) {
        auto const& node = dynamic_cast<QxData<CoreDemodSample> const&>(*found->second);
        out.flagged += node.dataLoss() ? 1 : 0;
        for (auto const& chunk : node) out.samples.insert(out.samples.end(), chunk->data.begin(), chunk->data.end());
      }
    };
    EXPECT_TRUE(testing::waitUntil(std::to_string(count) + " samples of " + std::string(kDemod) + " or a loss raised",
                                   [&] { return out.samples.size() >= count || !out.raised.empty(); }, step));
    return out;
  }

  sim::SimServer server;
  sim::SimPorts ports;
};

TEST_F(BinmsgFront, ASubscribedDemodulatorArrivesEvenlySpaced) {
  testing::LogCapture log;
  ClientSession session("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
  testing::RecordingSink sink;
  session.setApiCommandInfoSink(&sink);
  session.connect();
  ASSERT_TRUE(session.isConnected());
  EXPECT_FALSE(logged(log, "Attempting with the capnp protocol"));
  EXPECT_EQ(sink.kinds().front(), "connect server");

  double const clockbase = session.getDouble("/dev1234/clockbase");
  double const rate = session.getDouble("/dev1234/demods/0/rate");
  auto const dt = static_cast<std::uint64_t>(std::llround(clockbase / rate));
  EXPECT_DOUBLE_EQ(session.getTimeBase(kDemod), 1.0 / clockbase);

  session.subscribe(kDemod);
  server.advance(200 * dt);
  auto const got = samples(session, 200);
  ASSERT_GE(got.size(), 200u);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].timestamp - got[i - 1].timestamp, dt) << i;
  EXPECT_EQ(session.currentTimestamp("dev1234"), got.back().timestamp);

  // Unsubscribed, the stream stops and its poll state is gone.
  session.unsubscribe(kDemod);
  EXPECT_FALSE(session.commandProcessor().missingSampleHandler().contains(kDemod));
  server.advance(50 * dt);
  EXPECT_TRUE(poll(session, Seconds(0), 0ms, DEFAULT).empty());
}

// Every sample due is polled before the server loses some: the gap lies
// exactly between the last sample of one poll and the first of the next.
TEST_F(BinmsgFront, AGapBetweenTwoPollsIsFlaggedOrRaised) {
  ClientSession session("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  auto const dt = static_cast<std::uint64_t>(
      std::llround(session.getDouble("/dev1234/clockbase") / session.getDouble("/dev1234/demods/0/rate")));
  session.subscribe(kDemod);
  server.advance(20 * dt);
  auto const first = pollSamples(session, 20, DETECT);
  ASSERT_EQ(first.samples.size(), 20u);
  EXPECT_EQ(first.flagged, 0);

  server.addGap(kDemod, 5);
  server.advance(20 * dt);
  auto const flagged = pollSamples(session, 15, DETECT);
  ASSERT_EQ(flagged.samples.size(), 15u);
  EXPECT_EQ(flagged.samples.front().timestamp - first.samples.back().timestamp, 6 * dt);
  EXPECT_EQ(flagged.flagged, 1);

  auto const flags = static_cast<PollFlags>(DETECT | THROW);
  server.addGap(kDemod, 5);
  server.advance(20 * dt);
  auto const raised = pollSamples(session, 15, flags);
  ASSERT_EQ(raised.raised.size(), 1u);
  // The node container names the path as the server wrote it.
  EXPECT_TRUE(boost::icontains(raised.raised.front(), "Sample loss in '/dev1234/demods/0/sample' detected."))
      << raised.raised.front();
  EXPECT_TRUE(raised.samples.empty());
  // The stream goes on from the samples that revealed the loss.
  server.advance(10 * dt);
  auto const after = pollSamples(session, 10, flags);
  ASSERT_EQ(after.samples.size(), 10u);
  EXPECT_TRUE(after.raised.empty());
  EXPECT_EQ(after.samples.front().timestamp - flagged.samples.back().timestamp, 21 * dt);
}

// A stream that starts again later is no loss: unsubscribing and disconnecting
// forget where the path stood.
TEST_F(BinmsgFront, AStreamSubscribedAgainStartsAfresh) {
  ClientSession session("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  auto const dt = static_cast<std::uint64_t>(
      std::llround(session.getDouble("/dev1234/clockbase") / session.getDouble("/dev1234/demods/0/rate")));
  auto const restartAfter = [&](std::function<void()> const& pause) {
    session.subscribe(kDemod);
    server.advance(20 * dt);
    auto const before = pollSamples(session, 20, DETECT);
    pause();
    session.subscribe(kDemod);
    server.advance(20 * dt);
    auto const again = pollSamples(session, 20, DETECT);
    EXPECT_EQ(before.flagged + again.flagged, 0);
    EXPECT_TRUE(before.raised.empty() && again.raised.empty());
    EXPECT_GT(again.samples.at(0).timestamp - before.samples.at(19).timestamp, 100 * dt);
  };
  restartAfter([&] {
    session.unsubscribe(kDemod);
    server.advance(100 * dt);
  });
  restartAfter([&] {
    session.disconnect();
    // The server ends the connection's subscriptions once it sees it close.
    EXPECT_TRUE(testing::waitUntil("the server to end the closed connection's subscription",
                                   [&] { return !server.store().hasSubscribers(kDemod); }));
    server.advance(100 * dt);
    session.connect();
  });
}

TEST_F(BinmsgFront, ValuesAsEventsAndTrackedReplies) {
  ClientSession session("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  session.setDouble("/dev1234/demods/0/rate", 1000.0);
  EXPECT_EQ(session.getDouble("/dev1234/demods/0/rate"), 1000.0);
  session.asyncGetAsEvent("/dev1234/demods/0/rate");
  EXPECT_EQ(session.asyncRequests().size(), 1u);
  testing::LogCapture log;
  CoreNodeTree tree;
  EXPECT_TRUE(testing::waitUntil("the reply of the asynchronous get", [&] { return session.asyncRequests().empty(); },
                                 [&] { pollAndAppend(session, Seconds(0), 200ms, tree, DEFAULT); }));
  EXPECT_FALSE(logged(log, "ASYNC:"));
  EXPECT_TRUE(tree.contains("/dev1234/demods/0/rate"));
}

TEST_F(BinmsgFront, AStoppedServerGivesTheConnectionMessage) {
  server.stop();
  ClientSession session("127.0.0.1", ports.binmsg, makeClientConnection(DataServerKind::binmsg, {}),
                        QX_API_VERSION_6);
  try {
    session.connect();
    FAIL() << "connected";
  } catch (QXAPIException const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not connect to a Quenvar data server on host '127.0.0.1' and port " +
                                              std::to_string(ports.binmsg),
                                          0),
              0u)
        << e.what();
  }
  EXPECT_FALSE(session.isConnected());
}

}  // namespace
}  // namespace tolva
