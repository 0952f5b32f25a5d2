// Subscriptions and polls into caller-owned event records, against the
// simulated data server.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "capi/event_operations.h"
#include "sim_fixture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

// Runs subscriptions, requested values and polls over three roads to the simulated server, then
// checks argument handling and log severities without a server. Each Poll test starts connected,
// with one event record that every poll fills anew. A test subscribes before it advances the
// server's clock, or asks for a value directly. pollOne then polls until the record holds
// something, and the test reads type, count, path and value from that same record, so it must do
// so before polling again.
constexpr char const* kDemod = "/dev1234/demods/0/sample";

// Hands the record back to the library that allocated it, since plain delete would not match
// qxAPIAllocateEventEx. unique_ptr skips the call when it holds null.
struct EventDeleter {
  void operator()(QXEvent* event) const { qxAPIDeallocateEventEx(event); }
};
using EventPtr = std::unique_ptr<QXEvent, EventDeleter>;

class Poll : public CapiOnSim {
 protected:
  void SetUp() override {
    ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
    ASSERT_NE(event, nullptr);
  }
  // Simulated time for `samples` samples of the first demodulator.
  void advanceSamples(double samples) {
    QXDoubleData clockbase = 0, rate = 0;
    ASSERT_EQ(qxAPIGetValueD(conn, "/dev1234/clockbase", &clockbase), QX_SUCCESS);
    ASSERT_EQ(qxAPIGetValueD(conn, "/dev1234/demods/0/rate", &rate), QX_SUCCESS);
    // Ticks are samples times clockbase over rate: with a clockbase of 1000 and a rate of 10, 50
    // samples take 5000 ticks. Rounding keeps a quotient just below a whole tick from losing that
    // tick.
    server.advance(static_cast<std::uint64_t>(std::llround(samples * clockbase / rate)));
  }
  // Polls until an event arrives; fails naming `what` when none comes.
  ::testing::AssertionResult pollOne(std::string const& what) {
    bool arrived = false;
    return waitUntil(what, [&] { return arrived; }, [&] {
      EXPECT_EQ(qxAPIPollDataEx(conn, event.get(), 100), QX_SUCCESS) << lastError(conn);
      // A poll that finds nothing also succeeds, so only the value type tells whether an event
      // came.
      arrived = event->valueType != QXVT_NONE;
    });
  }

  // Allocated while the fixture is constructed, so SetUp can already check it for null.
  EventPtr event{qxAPIAllocateEventEx()};
};

INSTANTIATE_TEST_SUITE_P(Roads, Poll, ::testing::Values(Road::binmsg, Road::capnp, Road::http), roadName);

TEST_P(Poll, ADemodulatorStreamArrivesInTheCallersRecord) {
  // The mixed case is deliberate: the event's path is compared with the lower-case kDemod below.
  ASSERT_EQ(qxAPISubscribe(conn, "/DEV1234/Demods/0/Sample"), QX_SUCCESS) << lastError(conn);
  advanceSamples(50);
  ASSERT_TRUE(pollOne(std::string("an event of ") + kDemod));
  if (GetParam() == Road::binmsg) {
    EXPECT_EQ(event->valueType, QXVT_DEMOD_SAMPLE);
    EXPECT_GT(event->count, 0u);
  } else {
    // Through the broker the kernel streams demodulator records, which reach the
    // caller as they are: one vector frame of x/y pairs (16 bytes each) per event.
    ASSERT_EQ(event->valueType, QXVT_RHV_DEMODULATOR_VECTOR_DATA);
    EXPECT_EQ(event->count, 1u);
    EXPECT_GT(event->value.vectorData->blockElements, 0u);
  }
  EXPECT_STREQ(event->path, kDemod);
  // The value pointer leads into the record's own data, so the caller has nothing further to free.
  EXPECT_EQ(event->value.untyped, static_cast<void*>(event->data));

  ASSERT_EQ(qxAPIUnSubscribe(conn, kDemod), QX_SUCCESS) << lastError(conn);
  advanceSamples(50);
  // The record still holds the first event, so the loop is entered; it drains what was queued and
  // stops at the first empty poll.
  for (int i = 0; i < 1000 && event->valueType != QXVT_NONE; ++i) {
    ASSERT_EQ(qxAPIPollDataEx(conn, event.get(), 50), QX_SUCCESS);
  }
  ASSERT_EQ(qxAPIPollDataEx(conn, event.get(), 0), QX_SUCCESS);
  EXPECT_EQ(event->valueType, QXVT_NONE);
  EXPECT_EQ(event->count, 0u);
}

TEST_P(Poll, AValueAskedForArrivesAsAnEvent) {
  ASSERT_EQ(qxAPISetValueD(conn, "/dev1234/oscs/0/freq", 4321.0), QX_SUCCESS);
  ASSERT_EQ(qxAPIGetValueAsPollData(conn, "/dev1234/oscs/0/freq"), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(pollOne("the value of /dev1234/oscs/0/freq"));
  EXPECT_STREQ(event->path, "/dev1234/oscs/0/freq");
  ASSERT_EQ(event->count, 1u);
  // Either double type is accepted, with or without a timestamp.
  if (event->valueType == QXVT_DOUBLE_DATA_TS) {
    EXPECT_EQ(event->value.doubleDataTS[0].value, 4321.0);
  } else {
    ASSERT_EQ(event->valueType, QXVT_DOUBLE_DATA);
    EXPECT_EQ(event->value.doubleData[0], 4321.0);
  }
}

TEST_P(Poll, TaggedRequestsReturnAtOnce) {
  EXPECT_EQ(qxAPIAsyncSubscribe(conn, kDemod, 11), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIAsyncGetValueAsPollData(conn, "/dev1234/oscs/0/freq", 12), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIAsyncUnSubscribe(conn, kDemod, 13), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPISync(conn), QX_SUCCESS) << lastError(conn);
}

TEST_P(Poll, AFailedSubscriptionNamesItsCause) {
  EXPECT_NE(qxAPISubscribe(conn, "/dev1234/no/such/stream"), QX_SUCCESS);
  EXPECT_NE(lastError(conn), "");
}

TEST(PollChecks, NullsAndInvalidHandles) {
  // With both arguments null the missing record decides the error; with a valid record, the null
  // connection does.
  EXPECT_EQ(qxAPIPollDataEx(nullptr, nullptr, 0), QX_ERROR_INVALID_ARGUMENT);
  EventPtr event{qxAPIAllocateEventEx()};
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(qxAPIPollDataEx(nullptr, event.get(), 0), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPISubscribe(nullptr, nullptr), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPISubscribe(nullptr, kDemod), QX_ERROR_CONNECTION);
  EXPECT_EQ(qxAPIAsyncSubscribe(nullptr, nullptr, 1), QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qxAPIGetValueAsPollData(nullptr, kDemod), QX_ERROR_CONNECTION);
  qxAPIDeallocateEventEx(nullptr);

  // A handle that never connected has nothing to poll.
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  EXPECT_EQ(qxAPIPollDataEx(conn, event.get(), 0), QX_ERROR_GENERAL);
  EXPECT_NE(lastError(conn), "");
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

TEST(EventOperations, LogSeverities) {
  // The valid range is 0 to 6 inclusive, so -1 and 7 are its nearest outsiders.
  for (int severity : {-1, 7, 1000, -1000}) EXPECT_FALSE(isValidLogSeverity(severity)) << severity;
  for (int severity = 0; severity <= 6; ++severity) EXPECT_TRUE(isValidLogSeverity(severity)) << severity;
}

}  // namespace
}  // namespace tolva::testing
