/*
 * Tests that an operation is cut off at its deadline with an error naming it and the time allowed,
 * and that what settles earlier is not reported as a time-out. Each test hands a promise to
 * preciseTimeoutAfter with a hand-driven timer; failureText turns an outcome into a short text to
 * compare.
 */
#include "connection/precise_timeout.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <kj/debug.h>

namespace tolva {
namespace {

using utils::ts::ExceptionOr;

// A timer moved by hand to any point of the precise monotonic clock.
class PreciseTimeoutTest : public ::testing::Test {
 protected:
  std::unique_ptr<kj::EventLoop> loop = std::make_unique<kj::EventLoop>();
  std::unique_ptr<kj::WaitScope> waitScope = std::make_unique<kj::WaitScope>(*loop);
  std::unique_ptr<kj::TimerImpl> timer =
      std::make_unique<kj::TimerImpl>(kj::systemPreciseMonotonicClock().now());

  void TearDown() override {
    timer.reset();
    waitScope.reset();
  }
  void advance(kj::Duration by) {
    // Counted from the real clock, not from the timer's last value. That clock has not gone back
    // since the timer was made, so moving by more than the time allowed reaches the deadline.
    timer->advanceTo(kj::systemPreciseMonotonicClock().now() + by);
    waitScope->poll();
  }
  template <class T>
  std::string failureText(kj_asio::Hopefully<T>& timed) {
    // Leaves a pending promise usable, so a test may ask again; once settled, the wait below
    // consumes it.
    if (!timed.poll(*waitScope)) return "pending";
    auto record = std::move(timed).wait(*waitScope);
    try {
      record.unwrap();
    } catch (QXTimeoutException const& e) {
      return std::string("timeout: ") + e.what();
    } catch (QXIOConnectionResetException const& e) {
      return std::string("reset: ") + e.what();
    }
    return "value";
  }
};

TEST_F(PreciseTimeoutTest, DeadlineCancelsTheOperationAndNamesIt) {
  struct Case {
    long long milliseconds;
    std::string expected;
  };
  // The text gives whole seconds, cut and not rounded: 1500 ms reads as 1 and 999 ms as 0.
  for (auto const& c : std::vector<Case>{{20000, "20"}, {1500, "1"}, {999, "0"}}) {
    // A fresh timer, because the last case moved the old one ahead of the real clock and a timer
    // cannot go back.
    timer = std::make_unique<kj::TimerImpl>(kj::systemPreciseMonotonicClock().now());
    auto paf = kj::newPromiseAndFulfiller<ExceptionOr<double>>();
    auto timed = preciseTimeoutAfter(*timer, std::chrono::milliseconds(c.milliseconds),
                                     kj_asio::Hopefully<double>(kj::mv(paf.promise)), "getDoubleData");
    EXPECT_EQ(failureText(timed), "pending");
    advance((c.milliseconds + 1) * kj::MILLISECONDS);
    EXPECT_EQ(failureText(timed),
              "timeout: Execution of getDoubleData took longer than " + c.expected + " seconds.");
    EXPECT_FALSE(paf.fulfiller->isWaiting());  // the operation was dropped
  }
}

TEST_F(PreciseTimeoutTest, ResultsBeforeTheDeadlinePassUnchanged) {
  auto const failure = std::make_exception_ptr(QXIOException("device said no"));
  auto timed = preciseTimeoutAfter(*timer, std::chrono::milliseconds(20000),
                                   kj_asio::Hopefully<int>(utils::ts::ExceptionOr<void>(failure)), "getIntegerData");
  // The same exception object comes out, not a copy or a wrapper.
  EXPECT_EQ(std::move(timed).wait(*waitScope).exception(), failure);

  auto value = preciseTimeoutAfter(*timer, std::chrono::milliseconds(20000),
                                   kj_asio::Hopefully<int>(kj::Promise<ExceptionOr<int>>(ExceptionOr<int>(7))), "x");
  EXPECT_EQ(std::move(value).wait(*waitScope).unwrap(), 7);
}

TEST_F(PreciseTimeoutTest, ALostConnectionIsNoTimeout) {
  // The promise itself fails here, rather than settling with a stored exception.
  auto timed = preciseTimeoutAfter(
      *timer, std::chrono::milliseconds(20000),
      kj_asio::Hopefully<void>(kj::Promise<ExceptionOr<void>>(KJ_EXCEPTION(DISCONNECTED, "peer disconnected"))),
      "getDoubleData");
  EXPECT_EQ(failureText(timed), "reset: Issues connecting to the server: peer disconnected");
}

}  // namespace
}  // namespace tolva
