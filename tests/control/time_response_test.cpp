#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "base/errors/exception.h"
#include "control/time_response.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Poly = std::vector<double>;

const std::atomic<bool> kRunning{false};

StateSpace fromTf(Poly num, Poly den, TFProperties p = TFProperties()) { return StateSpace(TransferFn(num, den, p)); }

TEST(StepResponse, FirstOrderLagFollowsTheExponential) {
  const auto y = integrateStateSpace(fromTf({1}, {1, 1}), 0.0, 10.0, 250, 0.0, kRunning);
  ASSERT_EQ(y.size(), 250u);
  EXPECT_EQ(y.front(), (std::pair<double, double>(0.0, 0.0)));
  for (std::size_t k = 0; k < y.size(); ++k) {
    EXPECT_EQ(y[k].first, static_cast<double>(k) * (10.0 / 249.0) + 0.0);
    EXPECT_NEAR(y[k].second, 1.0 - std::exp(-y[k].first), 1e-4) << k;
  }
}

// The recorded output is the true step response C·x + D: feedthrough appears
// at once.
TEST(StepResponse, FeedthroughIsPartOfTheOutput) {
  const auto lead = integrateStateSpace(fromTf({1, 2}, {1, 1}), 0.0, 10.0, 250, 0.0, kRunning);
  EXPECT_DOUBLE_EQ(lead.front().second, 1.0);
  EXPECT_NEAR(lead.back().second, 2.0, 1e-4);
  for (const auto& [t, y] : lead) {
    EXPECT_NEAR(y, 2.0 - std::exp(-t), 1e-4);
  }

  const auto gain = integrateStateSpace(fromTf({3}, {1}), 0.0, 1.0, 5, 0.0, kRunning);
  ASSERT_EQ(gain.size(), 5u);
  for (const auto& point : gain) {
    EXPECT_EQ(point.second, 3.0);
  }
  const auto zero = integrateStateSpace(fromTf({0}, {1}), 0.0, 1.0, 3, 0.0, kRunning);
  EXPECT_THAT(zero, ElementsAre(std::pair(0.0, 0.0), std::pair(0.5, 0.0), std::pair(1.0, 0.0)));
}

TEST(StepResponse, StiffSecondOrderLoopAndInitialState) {
  // Poles at -1 and -1000: a stiff pair the fixed-step Rosenbrock method handles
  // with steps far longer than the fast time constant.
  const auto y = integrateStateSpace(fromTf({1000}, {1, 1001, 1000}), 0.0, 8.0, 100, 0.0, kRunning);
  for (const auto& [t, value] : y) {
    const double exact = 1.0 - (1000.0 * std::exp(-t) - std::exp(-1000.0 * t)) / 999.0;
    EXPECT_NEAR(value, exact, 2e-3) << t;
  }
  // Every state starts at the initial value: for 1/(s + 1) that is y(0) = 0.5.
  const auto shifted = integrateStateSpace(fromTf({1}, {1, 1}), 0.0, 5.0, 100, 0.5, kRunning);
  EXPECT_EQ(shifted.front().second, 0.5);
  EXPECT_NEAR(shifted.back().second, 1.0 - 0.5 * std::exp(-5.0), 1e-4);
}

TEST(StepResponse, PropertiesAreNotConsulted) {
  const auto plain = integrateStateSpace(fromTf({1}, {1, 1}), 0.0, 2.0, 20, 0.0, kRunning);
  const auto tagged =
      integrateStateSpace(fromTf({1}, {1, 1}, TFProperties(0.01, 3.0, "", "", "")), 0.0, 2.0, 20, 0.0, kRunning);
  EXPECT_EQ(plain, tagged);
}

TEST(StepResponse, TooFewPointsWarnAndGiveNothing) {
  testing::LogCapture log;
  const StateSpace m = fromTf({1}, {1, 1});
  EXPECT_THAT(integrateStateSpace(m, 0.0, 1.0, 0, 0.0, kRunning), IsEmpty());
  EXPECT_THAT(integrateStateSpace(m, 0.0, 1.0, 1, 0.0, kRunning), IsEmpty());
  EXPECT_THAT(integrateStateSpace(m, std::vector<double>{1.0}, 0.0, kRunning), IsEmpty());
  const auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.severity, logging::Severity::warning);
    EXPECT_EQ(r.message, "At least two time points needed to integrate state space..");
  }
  // Two points: one step over the whole interval.
  const auto two = integrateStateSpace(m, 0.0, 0.1, 2, 0.0, kRunning);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].first, 0.1);
  EXPECT_NEAR(two[1].second, 1.0 - std::exp(-0.1), 1e-6);
}

// A window of no length: no time passes, so every point holds the output of the starting state (a step of
// 0 s made the stepper's error estimate NaN).
TEST(StepResponse, AWindowOfNoLengthHoldsTheStartingOutput) {
  const StateSpace lead = fromTf({1, 2}, {1, 1});
  for (const auto& y : {integrateStateSpace(lead, 0.5, 0.5, 4, 0.0, kRunning),
                        integrateStateSpace(lead, std::vector<double>{0.5, 0.5, 0.5, 0.5}, 0.0, kRunning)}) {
    ASSERT_EQ(y.size(), 4u);
    for (const auto& [t, value] : y) {
      EXPECT_EQ(t, 0.5);
      EXPECT_DOUBLE_EQ(value, 1.0);
    }
  }
  const auto shifted = integrateStateSpace(fromTf({1}, {1, 1}), 0.0, 0.0, 3, 0.5, kRunning);
  ASSERT_EQ(shifted.size(), 3u);
  EXPECT_DOUBLE_EQ(shifted.back().second, 0.5);
}

TEST(StepResponse, GivenTimePoints) {
  const StateSpace m = fromTf({1}, {1, 1});
  const auto y = integrateStateSpace(m, std::vector<double>{0.0, 0.1, 0.35}, 0.0, kRunning);
  ASSERT_EQ(y.size(), 3u);
  EXPECT_EQ(y[0].first, 0.0);
  EXPECT_EQ(y[1].first, 0.1);
  EXPECT_EQ(y[2].first, 0.35);
  for (const auto& [t, value] : y) {
    EXPECT_NEAR(value, 1.0 - std::exp(-t), 1e-5);
  }
  // Descending points integrate backwards in time.
  const auto back = integrateStateSpace(m, std::vector<double>{1.0, 0.5, 0.0}, 1.0 - std::exp(-1.0), kRunning);
  EXPECT_NEAR(back.back().second, 0.0, 1e-4);

  EXPECT_THROW(integrateStateSpace(m, std::vector<double>{0.0, 1.0, 0.0}, 0.0, kRunning), Exception);
  // Non-finite time points pass every order test; they are refused instead of
  // coming back as times in the result.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& times : {std::vector<double>{0.0, nan, 1.0}, std::vector<double>{nan, 1.0},
                            std::vector<double>{0.0, inf}, std::vector<double>{-inf, 0.0}}) {
    EXPECT_THROW(integrateStateSpace(m, times, 0.0, kRunning), Exception);
  }
  EXPECT_THROW(integrateStateSpace(m, nan, 1.0, 10, 0.0, kRunning), Exception);
  EXPECT_THROW(integrateStateSpace(m, 0.0, inf, 10, 0.0, kRunning), Exception);
}

TEST(StepResponse, CancellingStopsTheIntegration) {
  const std::atomic<bool> cancelled{true};
  const StateSpace m = fromTf({1}, {1, 1});
  EXPECT_THROW(integrateStateSpace(m, 0.0, 1.0, 10, 0.0, cancelled), QXInterruptException);
  EXPECT_THROW(integrateStateSpace(m, std::vector<double>{0.0, 1.0}, 0.0, cancelled), QXInterruptException);
  // Fewer than two points never start an integration.
  EXPECT_THAT(integrateStateSpace(m, 0.0, 1.0, 1, 0.0, cancelled), IsEmpty());

  // Raised from another thread once a long integration is seen running: its thread has spent 10 ms of
  // processor time in the call.
  std::atomic<bool> flag{false};
  std::atomic<bool> calling{false};
  clockid_t clock{};
  ASSERT_EQ(::pthread_getcpuclockid(::pthread_self(), &clock), 0);
  auto const used = [clock] {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  std::chrono::nanoseconds atCall{};
  std::thread stopper([&] {
    EXPECT_TRUE(testing::waitUntil(
        "the integration running", [&] { return calling && used() - atCall > std::chrono::milliseconds(10); },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
    flag = true;
  });
  TransferFn slow({1}, {1, 1}, TFProperties());
  slow.pow(40);
  StateSpace const model(slow);
  atCall = used();
  calling = true;
  EXPECT_THROW(integrateStateSpace(model, 0.0, 1e3, 1000000, 0.0, flag), QXInterruptException);
  stopper.join();
}

}  // namespace
}  // namespace tolva::control
