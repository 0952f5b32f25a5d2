// Tracking of requests sent without waiting: lookup by tag, expiry after 60 s
// on a clock the test advances.

#include <gtest/gtest.h>

#include "session/async_requests_container.h"
#include "session_fakes.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

struct Tracking : ::testing::Test {
  testing::ManualClock clock;
  std::shared_ptr<TimeTracker> tracker = std::make_shared<TimeTracker>(clock.function());
  AsyncRequestsContainer requests;
};

TEST_F(Tracking, UnknownTagsGiveThePlaceholder) {
  EXPECT_EQ(requests.getByTag(0).tag, 0u);
  requests.addRequest(tracker, ApiAsyncCommand{4}, "/dev8/a", 9);
  EXPECT_EQ(requests.getByTag(0).tag, 0u);
  EXPECT_EQ(requests.getByTag(10).tag, 0u);
  EXPECT_EQ(requests.getByTag(9).path, "/dev8/a");
  requests.eraseByTag(10);
  EXPECT_EQ(requests.size(), 1u);
  requests.eraseByTag(9);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(requests.getByTag(9).tag, 0u);
}

TEST_F(Tracking, AMissedLookupDoesNotHideALaterRequest) {
  EXPECT_EQ(requests.getByTag(5).tag, 0u);
  requests.addRequest(tracker, ApiAsyncCommand{6}, "/dev8/a", 5);
  requests.eraseByTag(5);
  EXPECT_TRUE(requests.empty());
}

TEST_F(Tracking, ATrackedTagKeepsItsFirstRequest) {
  requests.addRequest(tracker, ApiAsyncCommand{4}, "/dev8/a", 9);
  requests.addRequest(tracker, ApiAsyncCommand{6}, "/dev8/b", 9);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.getByTag(9).path, "/dev8/a");
  clock.advance(61s);
  requests.eraseExpired(tracker);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(requests.getByTag(9).tag, 0u);
}

TEST_F(Tracking, ExpiredRequestsGoOldestFirst) {
  for (std::uint32_t tag = 1; tag <= 3; ++tag) requests.addRequest(tracker, ApiAsyncCommand{5}, "/dev8/x", tag);
  clock.advance(30s);
  for (std::uint32_t tag = 4; tag <= 10; ++tag) requests.addRequest(tracker, ApiAsyncCommand{5}, "/dev8/x", tag);
  clock.advance(30s);
  requests.eraseExpired(tracker);
  EXPECT_EQ(requests.size(), 10u);  // exactly 60 s is not yet expired
  testing::LogCapture log;
  clock.advance(1s);
  requests.eraseExpired(tracker);
  EXPECT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests.getByTag(3).tag, 0u);
  EXPECT_EQ(requests.getByTag(4).tag, 4u);
  auto const messages = log.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "ASYNC: no reply for tag=1 within timeout=60s, cmd=5, path=/dev8/x - stop tracking");
  EXPECT_EQ(messages[2], "ASYNC: no reply for tag=3 within timeout=60s, cmd=5, path=/dev8/x - stop tracking");
}

TEST_F(Tracking, UnansweredValueRequestsOfStreamsExpireQuietly) {
  requests.addRequest(tracker, ApiAsyncCommand{6}, "/dev8/demods/0/sample", 1);
  requests.addRequest(tracker, ApiAsyncCommand{6}, "/dev8/sigouts/0/on", 2);
  requests.addRequest(tracker, ApiAsyncCommand{4}, "/dev8/demods/0/sample", 3);
  testing::LogCapture log;
  clock.advance(61s);
  requests.eraseExpired(tracker);
  EXPECT_TRUE(requests.empty());
  auto const records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, logging::Severity::error);
  EXPECT_NE(records[0].message.find("tag=2 "), std::string::npos);
  EXPECT_NE(records[1].message.find("tag=3 "), std::string::npos);
}

TEST(StreamingNodes, WholePathsWithCase) {
  EXPECT_TRUE(isStreamingNode("/dev8/demods/0/sample"));
  EXPECT_TRUE(isStreamingNode("/dev123/pids/2/stream/shift"));
  EXPECT_TRUE(isStreamingNode("/dev8/features/code"));
  EXPECT_FALSE(isStreamingNode("/DEV8/DEMODS/0/SAMPLE"));
  EXPECT_FALSE(isStreamingNode("/dev8/demods/0/sample/x"));
  EXPECT_FALSE(isStreamingNode("/dev8/demods/0/rate"));
}

}  // namespace
}  // namespace tolva
