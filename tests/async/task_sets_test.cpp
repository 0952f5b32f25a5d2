/*
 * Contrasts two ways of handling failed background tasks: LoggingTaskSet writes a record and drops
 * the task, while ThrowingTaskSet lets the failure escape from the event loop. Tasks make progress
 * only while a test waits on the fixture's loop.
 */
#include "async/task_sets.h"

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "base/errors/qx_io_exceptions.h"
#include "event_loop_fixture.h"
#include "support/log_capture.h"

namespace tolva::kj_asio {
namespace {

using TaskSetTest = testing::EventLoopTest;

TEST_F(TaskSetTest, FailedTasksAreLoggedOnceAndDropped) {
  testing::LogCapture capture;
  LoggingTaskSet tasks;
  QXIOException failure("write failed");
  // Without a description the record speaks of "an unknown task"; the second task below passes
  // one.
  auto const expected = "An exception occurred when executing an unknown task: " + failure.info();
  tasks.fireAndForget(Hopefully<void>(utils::ts::wrapException(failure)));
  tasks.fireAndForget(kj::Promise<void>(KJ_EXCEPTION(FAILED, "rejected")), "the subscription");
  // A task that succeeds leaves no record, hence two records for three tasks.
  tasks.fireAndForget(Hopefully<void>(kj::evalLater([] { return utils::ts::ok(); })));
  EXPECT_FALSE(tasks.isEmpty());
  tasks.onEmpty().wait(waitScope);
  EXPECT_TRUE(tasks.isEmpty());

  auto const records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, logging::Severity::debug);
  EXPECT_EQ(records[0].message, expected);
  EXPECT_EQ(records[1].message, "An exception occurred when executing the subscription: rejected");
}

TEST_F(TaskSetTest, DestroyingASetCancelsPendingTasksSilently) {
  testing::LogCapture capture;
  auto paf = kj::newPromiseAndFulfiller<void>();
  {
    LoggingTaskSet tasks;
    tasks.fireAndForget(kj::mv(paf.promise));
  }
  // The set destroyed its promise on leaving the block, so nobody waits for the fulfiller any
  // more.
  EXPECT_FALSE(paf.fulfiller->isWaiting());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TaskSetTest, ThrowingSetLetsTheFailureLeaveTheLoop) {
  ThrowingTaskSet tasks;
  tasks.add(kj::evalLater([]() -> kj::Promise<void> { return KJ_EXCEPTION(FAILED, "fatal"); }));
  try {
    // This wait takes several turns of the loop, which lets the failing task run before the wait
    // can finish.
    kj::evalLater([] {}).then([] { return kj::evalLater([] {}); }).wait(waitScope);
    FAIL() << "the task's failure did not leave the loop";
  } catch (kj::Exception const& e) {
    EXPECT_EQ(std::string(e.getDescription().cStr()), "fatal");
  }
}

}  // namespace
}  // namespace tolva::kj_asio
