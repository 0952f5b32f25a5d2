/*
 * Moves a clock by hand, so that time-outs of seconds pass without sleeping. The fixture gives
 * that clock and a 5 s time-out to a notice and captures the log. The tests alternate between
 * moving the clock and reporting a wait, then compare the text now shown with the warnings logged
 * so far. The check for silent signals is built in its own test and is handed the time and the
 * time-out with each call.
 */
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
    // Reads the member at each call, so adding to it ages a wait that is already running.
    notice.setClock([this] { return now; });
    notice.setTimeout(5s);
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (auto const& record : log.records()) {
      // Records of other severities are left out, so the counts in the tests are of warnings
      // alone.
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
  // The first call, at 0 s, starts the wait. Those at 2 s and 4 s must neither tell nor restart
  // it: the message due at 5 s counts from the first call.
  for (auto const step : {0s, 2s, 2s}) {
    now += step;
    notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  }
  EXPECT_EQ(notice.text(), "");
  now += 1s;
  notice.waitingFor("its trigger source /dev1234/demods/1/sample.x");
  EXPECT_EQ(notice.text(), told);
  // 15 s into the same wait the message is not logged a second time.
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
  // The old text goes with the first report of the new wait, although that wait's own message is
  // due only 5 s later.
  EXPECT_EQ(notice.text(), "");
  now += 5s;
  notice.waitingFor("its subscribed signals /dev1234/demods/1/sample");
  EXPECT_EQ(notice.text(), "The dataAcquisitionModule has received no data of its subscribed signals "
                           "/dev1234/demods/1/sample for 5 s. It goes on waiting.");
  EXPECT_EQ(warnings().size(), 2u);
}

// Demodulator 0 sends, demodulator 1 (not enabled) does not: what is recorded holds none of 1.
TEST_F(WaitNoticeTest, ASubscribedSignalThatSendsNothingWhileOthersSendIsTold) {
  std::string const d0 = "/dev1234/demods/0/sample", d1 = "/dev1234/demods/1/sample", d2 = "/dev1234/demods/2/sample";
  std::vector<std::string> const subscribed{d0, d1, d2};
  detail::SilentSignals silent("dataAcquisitionModule");
  silent.restart(now);
  auto const check = [&](bool completed = false) { silent.check(subscribed, completed, now, 5s); };
  // Nothing came at all: the wait notice's to tell, not this one, until the end.
  now += 6s;
  check();
  EXPECT_EQ(silent.text(), "");
  silent.heard(d0);
  silent.restart(now);  // a subscription changed: timed anew
  // A restart also forgets which signals were heard, so this one must be heard again to count as
  // sending.
  silent.heard(d0);
  now += 4s;
  check();
  EXPECT_EQ(silent.text(), "");
  // Timed from the restart at 6 s: the check at 10 s tells nothing, this one at 11 s does.
  now += 1s;
  check();
  std::string const running =
      "The dataAcquisitionModule has received no data of its subscribed signals /dev1234/demods/1/sample, "
      "/dev1234/demods/2/sample for 5 s while its other subscribed signals sent: what it records holds none of "
      "them until they send.";
  EXPECT_EQ(silent.text(), running);
  check();
  EXPECT_EQ(warnings(), std::vector<std::string>{running});
  silent.heard(d2);
  // Signal 2 has sent by now, so one name is left and the message takes its singular form.
  check(true);
  EXPECT_EQ(silent.text(),
            "The dataAcquisitionModule finished without data of its subscribed signal /dev1234/demods/1/sample: it "
            "sent nothing during the measurement.");
  EXPECT_EQ(warnings().size(), 2u);
  silent.heard(d1);
  check();
  EXPECT_EQ(silent.text(), "");
  EXPECT_TRUE(silent.allHeard());
  // Completed without any data of its subscriptions: told as well.
  silent.restart(now);
  // No time has passed since the restart and no signal was heard: completion waits for neither the
  // time-out nor another signal that sends.
  check(true);
  EXPECT_EQ(silent.text(),
            "The dataAcquisitionModule finished without data of its subscribed signals /dev1234/demods/0/sample, "
            "/dev1234/demods/1/sample, /dev1234/demods/2/sample: they sent nothing during the measurement.");
}

}  // namespace
}  // namespace tolva::testing
