/*
 * Checks how coroutines returning Hopefully deliver values, failures and cancellation on a kj
 * event loop. Small coroutines each show one behaviour, and the tests drive them with wait or poll
 * on the fixture's waitScope. Failures of the body are expected inside the resulting record, not
 * as a rejection of the promise.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/debug.h>

#include "async/hopefully.h"
#include "event_loop_fixture.h"
#include "base/errors/qx_io_exceptions.h"

namespace tolva::kj_asio {
namespace {

using utils::ts::ExceptionOr;

using CoroutineTest = testing::EventLoopTest;

// evalLater delivers the value on a later turn of the loop, so awaiting it makes the coroutine
// suspend.
Hopefully<double> later(double value) {
  return Hopefully<double>(kj::evalLater([value]() { return ExceptionOr<double>(value); }));
}

// 1.5 is greater than 1, so the body always throws, and does so only after it has been resumed.
Hopefully<int> throwsAfterAwait() {
  double v = co_await later(1.5);
  if (v > 1) {
    throw QXIOException("body failed");
  }
  co_return 1;
}

// The awaited object holds a failure as its result; its promise is not rejected.
Hopefully<int> awaitsFailure(std::exception_ptr stored) {
  double v = co_await Hopefully<double>(ExceptionOr<void>(stored));
  co_return static_cast<int>(v);
}

// Mixes Hopefully with plain promises, one of them void: 1 + 2 + 3 + 100 gives 106.
Hopefully<int> sumsSteps() {
  double total = 0;
  for (int i = 1; i <= 3; ++i) {
    total += co_await later(i);
  }
  int plain = co_await kj::evalLater([]() { return 100; });
  co_await kj::evalLater([]() {});
  co_return static_cast<int>(total) + plain;
}

Hopefully<std::string> catchesRejection() {
  try {
    co_await kj::Promise<int>(KJ_EXCEPTION(DISCONNECTED, "peer gone"));
  } catch (kj::Exception const& e) {
    co_return std::string("caught: ") + e.getDescription().cStr();
  }
  co_return std::string("not reached");
}

Hopefully<void> awaitsRejection() { co_await kj::Promise<void>(KJ_EXCEPTION(FAILED, "rejected")); }

// Has no co_return, so reaching the end must count as success. The caller's bool has to outlive
// the coroutine.
Hopefully<void> runsOffTheEnd(bool& ran) {
  co_await later(0);
  ran = true;
}

TEST_F(CoroutineTest, ThrowingBodyCompletesWithItsFailure) {
  auto record = throwsAfterAwait().wait(waitScope);  // a rejection would throw here
  ASSERT_TRUE(record.hasException());
  EXPECT_THROW(record.unwrap(), QXIOException);
}

TEST_F(CoroutineTest, AwaitingAFailedHopefullyRethrowsTheStoredException) {
  auto const stored = std::make_exception_ptr(QXTimeoutException("stored"));
  auto record = awaitsFailure(stored).wait(waitScope);
  // Equal exception pointers refer to the same exception object, so this also rules out a copy.
  EXPECT_EQ(record.exception(), stored);
}

TEST_F(CoroutineTest, AwaitsValuesAcrossLoopTurns) {
  EXPECT_EQ(sumsSteps().wait(waitScope).unwrap(), 106);
  bool ran = false;
  EXPECT_TRUE(runsOffTheEnd(ran).wait(waitScope).hasValue());
  EXPECT_TRUE(ran);
}

TEST_F(CoroutineTest, RejectionsOfPlainPromisesAreThrownAtTheAwait) {
  EXPECT_EQ(catchesRejection().wait(waitScope).unwrap(), "caught: peer gone");
  auto record = awaitsRejection().wait(waitScope);
  ASSERT_TRUE(record.hasException());
  EXPECT_THROW(record.unwrap(), kj::Exception);
}

// As a local of a coroutine, it reports when the body ends or its suspended frame is destroyed.
struct Flag {
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};

Hopefully<int> waitsForever(kj::Promise<int> awaited, bool* frameGone) {
  Flag flag{frameGone};
  int v = co_await std::move(awaited);
  co_return v;
}

TEST_F(CoroutineTest, DroppingTheHopefullyCancelsTheCoroutine) {
  auto paf = kj::newPromiseAndFulfiller<int>();
  bool frameGone = false;
  {
    auto pending = waitsForever(kj::mv(paf.promise), &frameGone);
    // Polling runs the loop without blocking, which brings the body to its await.
    EXPECT_FALSE(pending.poll(waitScope));
    EXPECT_TRUE(paf.fulfiller->isWaiting());
  }
  EXPECT_TRUE(frameGone);
  EXPECT_FALSE(paf.fulfiller->isWaiting());  // the awaited promise was dropped with the frame
}

TEST_F(CoroutineTest, ResumesWhenTheAwaitedPromiseIsFulfilled) {
  auto paf = kj::newPromiseAndFulfiller<int>();
  bool frameGone = false;
  auto pending = waitsForever(kj::mv(paf.promise), &frameGone);
  EXPECT_FALSE(pending.poll(waitScope));
  paf.fulfiller->fulfill(7);
  EXPECT_EQ(std::move(pending).wait(waitScope).unwrap(), 7);
  EXPECT_TRUE(frameGone);
}

}  // namespace
}  // namespace tolva::kj_asio
