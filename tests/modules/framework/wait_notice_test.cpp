#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/framework/wait_notice.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

struct WaitNoticeTest : ::testing::Test {
  WaitNoticeTest() {
    notice.setClock([this] { return now; });
    notice.setTimeout(5s);
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (auto const& record : log.records()) {
      if (record.severity == logging::Severity::warning) out.push_back(record.message);
    }
    return out;
  }

  LogCapture log;
  std::chrono::steady_clock::time_point now{};
  detail::WaitNotice notice{"dataAcquisitionModule"};
};

TEST_F(WaitNoticeTest, ASilentSourceIsToldOnceItsWaitLastedTheTimeOutAndOnlyOnce) {
  std::string const told =
      "The dataAcquisitionModule has received no data of its trigger source /dev1234/demods/1/sample.x for 5 s. It "
      "goes on waiting.";
  for (auto const step : {0s, 2s, 2s}) {
    now += step;
    notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  }
  EXPECT_EQ(notice.text(), "");
  now += 1s;
  notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  EXPECT_EQ(notice.text(), told);
  now += 10s;
  notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  EXPECT_EQ(warnings(), std::vector<std::string>{told});
  // Data came: the wait is over, and a new one is timed from its own start.
  notice.clear();
  EXPECT_EQ(notice.text(), "");
  notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  now += 4s;
  notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  EXPECT_EQ(notice.text(), "");
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(WaitNoticeTest, NothingToMeasureIsToldAtOnceAndAnotherWaitReplacesIt) {
  notice.nothingToMeasure("The sweep has nothing to measure: no signal is subscribed. It goes on waiting.");
  notice.nothingToMeasure("The sweep has nothing to measure: no signal is subscribed. It goes on waiting.");
  EXPECT_EQ(notice.text(), "The sweep has nothing to measure: no signal is subscribed. It goes on waiting.");
  EXPECT_EQ(warnings().size(), 1u);
  // A subscription came: now its source is waited for, from now.
  notice.waitingFor("its subscribed signals /dev1234/demods/1/sample");
  EXPECT_EQ(notice.text(), "");
  now += 5s;
  notice.waitingFor("its subscribed signals /dev1234/demods/1/sample");
  EXPECT_EQ(notice.text(), "The dataAcquisitionModule has received no data of its subscribed signals "
                           "/dev1234/demods/1/sample for 5 s. It goes on waiting.");
  EXPECT_EQ(warnings().size(), 2u);
}

}  // namespace
}  // namespace tolva::testing
