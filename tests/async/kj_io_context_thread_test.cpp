/*
 * Starts real event-loop threads and checks startup, work handed in from outside, launch failures
 * and shutdown. The test thread reaches the loop through an executor: execute blocks until the
 * work is done, and executeAsync returns a promise that the test thread's own kj context waits on.
 * Errors take different routes: those of an operation return to its caller, while a launch failure
 * goes to whoever waits for startup and, if propagated, to the exception handler as well. Stopping
 * joins the thread, after which its effects can be read.
 */
#include "async/kj_io_context_thread.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <kj/debug.h>

#include "async/dedicated_thread_executor.h"
#include "async/execution_setup.h"
#include "async/rpc_client.h"
#include "async/stream.h"
#include "async/thread_local_execution_context.h"
#include "self_kernel_orchestrator.h"
#include "support/log_capture.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva::kj_asio {
namespace {

// Collects what the loop thread reports. The mutex is needed because the test may read while the
// loop still runs, and exceptions() returns a copy so that no reference outlives the lock.
class RecordingHandler : public threading::ExceptionHandler {
 public:
  std::vector<std::exception_ptr> exceptions() {
    std::lock_guard lock(mutex_);
    return exceptions_;
  }

 private:
  void doHandleException(std::exception_ptr const& exception) override {
    std::lock_guard lock(mutex_);
    exceptions_.push_back(exception);
  }
  std::mutex mutex_;
  std::vector<std::exception_ptr> exceptions_;
};

TEST(KjIoContextThread, SpawnReturnsOnceTheContextIsPublished) {
  RecordingHandler handler;
  auto thread = spawnKjThread("capnp_conn", handler);
  auto& context = thread->waitStartup();
  EXPECT_NE(context.ioProvider, nullptr);
  EXPECT_EQ(thread->name(), "capnp_conn");

  auto executor = makeExecutor(RunInSeparateThread{thread});
  EXPECT_EQ(executor.asyncBehavior(), AsyncBehavior::Deferred);
  std::thread::id loopThread;
  // No atomic is needed for loopThread, since execute returns after the operation has run on the
  // loop.
  executor.execute([&] { loopThread = std::this_thread::get_id(); });
  EXPECT_NE(loopThread, std::this_thread::get_id());
  // The thread object is itself the IoProvider that the executor hands out.
  EXPECT_EQ(&getIoProviderOf(executor), thread.get());

  auto local = ThreadLocalExecutionContext::getThreadLocal();
  // Startup is long over here, so this shows that a late waiter on another thread's loop is still
  // resolved.
  thread->onStartup().wait(local->waitScope());
  std::thread::id asyncThread;
  auto ran = executor.executeAsync([&] { asyncThread = std::this_thread::get_id(); });
  EXPECT_TRUE(std::move(ran).wait(local->waitScope()).hasValue());
  EXPECT_EQ(asyncThread, loopThread);
  auto failed = executor.executeAsync([] { throw std::runtime_error("on the loop"); });
  EXPECT_THROW(std::move(failed).wait(local->waitScope()).unwrap(), std::runtime_error);
  EXPECT_TRUE(handler.exceptions().empty());
}

// Server, client and call all live on the loop thread, inside one operation.
Hopefully<int> rpcRoundTrip(IoProvider& io) {
  // Port 0 lets the system choose a free one, which the client then reads back from the receiver.
  auto receiver = (co_await io.network().parseAddress("127.0.0.1", 0))->listen();
  // Accepting starts before the connect but is awaited after it. Awaiting it here would suspend
  // for good, as the only client connects further down in this same coroutine.
  auto accepted = receiver->accept();
  auto stream = co_await connect(io.network(), "127.0.0.1", static_cast<std::uint16_t>(receiver->getPort()));
  auto serverStream = co_await kj::mv(accepted);
  // The server keeps a reference to the stream, so it is declared after it and destroyed before
  // it.
  capnp::TwoPartyClient server(*serverStream, kj::heap<testing::SelfKernelOrchestrator>(),
                               capnp::rpc::twoparty::Side::SERVER);
  RpcClient client(kj::mv(stream), capnp::ReaderOptions());
  auto response = co_await client.getMain().castAs<tolva_capnp::Orchestrator>().getSelfKernelInfoRequest().send();
  co_return static_cast<int>(response.getResult().getOk().getPort());
}

TEST(KjIoContextThread, RpcRoundTripOnTheLoopThread) {
  RecordingHandler handler;
  auto executor = makeExecutor(RunInSeparateThread{spawnKjThread("capnp_conn", handler)});
  auto& io = getIoProviderOf(executor);
  // The operation returns a promise, and execute blocks this thread until the whole coroutine has
  // finished on the loop, so the reference to io stays valid throughout.
  EXPECT_EQ(executor.execute([&io] { return rpcRoundTrip(io); }).unwrap(), 8004);
}

// Keeps the loop's queue of ready events from running empty, as a stream that
// arrives as fast as it is read does, until `stop` is set.
kj::Promise<void> keepBusy(std::atomic<bool>& stop) {
  // Each turn checks the flag and otherwise queues the next one, so a ready event is always
  // waiting while stop is false.
  if (stop.load()) return kj::READY_NOW;
  return kj::evalLater([&stop] { return keepBusy(stop); });
}

TEST(KjIoContextThread, WorkFromAnotherThreadRunsWhileTheLoopIsBusy) {
  RecordingHandler handler;
  auto executor = makeExecutor(RunInSeparateThread{spawnKjThread("capnp_conn", handler)});
  std::atomic<bool> stop{false};
  std::atomic<bool> busy{false};
  executor.execute([&] {
    // Detached so that execute can return while the chain goes on; a returned promise would keep
    // it blocked until stop is set.
    keepBusy(stop).detach([](kj::Exception&&) {});
    busy = true;
  });
  ASSERT_TRUE(busy.load());
  auto local = ThreadLocalExecutionContext::getThreadLocal();
  // Would wait for good without the loop looking up from its ready events; the
  // guard turns that into a failure.
  int answer = 0;
  auto handed = executor.executeAsync([&answer] { answer = 42; }).promise();
  // Whichever side settles first wins. If the loop never took the work, the timer of this thread's
  // own loop ends the wait after 60 seconds with a failed record, which unwrap throws.
  auto guarded = std::move(handed).exclusiveJoin(
      local->timer().afterDelay(60 * kj::SECONDS).then([]() -> utils::ts::ExceptionOr<void> {
        return utils::ts::wrapException(std::runtime_error("the busy loop never ran the work"));
      }));
  EXPECT_NO_THROW(std::move(guarded).wait(local->waitScope()).unwrap());
  EXPECT_EQ(answer, 42);
  stop = true;
  EXPECT_TRUE(handler.exceptions().empty());
}

TEST(KjIoContextThread, StopBeforeTheFirstTurnEndsTheLoop) {
  RecordingHandler handler;
  // The last argument chooses whether a launch failure is propagated: true passes it to the
  // handler, false only logs it, as the tests below show.
  auto thread = std::make_shared<KjIoContextThread>("early stop", handler, true);
  thread->start();
  thread->requestStop();
  thread->stop();  // a join time-out would throw
  EXPECT_TRUE(handler.exceptions().empty());
}

class FailingLaunch : public KjIoContextThread {
 public:
  using KjIoContextThread::KjIoContextThread;

 protected:
  // Fails through a rejected promise and not by throwing, so the error arrives in the way of an
  // asynchronous launch.
  kj::Promise<AnyMovable> doLaunchIo(IoProvider&) override { return KJ_EXCEPTION(FAILED, "no process"); }
};

TEST(KjIoContextThread, SwallowedLaunchFailureKeepsTheLoopRunning) {
  testing::LogCapture capture;
  RecordingHandler handler;
  auto thread = std::make_shared<FailingLaunch>("launch", handler, false);
  // Owns the running state apart from the object's memory: resetting it stops and joins the
  // thread, while the shared pointer keeps the object alive for the isRunning check.
  threading::SharedRunnable<KjIoContextThread> owner(thread);
  thread->start();
  try {
    thread->waitStartup();
    FAIL() << "the launch failure was not reported";
  } catch (Exception const& e) {
    // The kj rejection arrives as the project's Exception with the description as its whole text.
    EXPECT_STREQ(e.what(), "no process");
  }
  EXPECT_TRUE(thread->isRunning());
  owner.reset();  // the last handle stops and joins the thread
  EXPECT_FALSE(thread->isRunning());
  EXPECT_TRUE(handler.exceptions().empty());
  int launchLines = 0;
  for (auto const& message : capture.messages()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the failure description after it open.
    if (message.rfind("Process launch failed. Exception will not be propagated further. Failure description: ",
                      0) == 0) {
      ++launchLines;
    }
  }
  EXPECT_EQ(launchLines, 1);
}

TEST(KjIoContextThread, PropagatedLaunchFailureReachesSpawnAndHandler) {
  RecordingHandler handler;
  auto thread = std::make_shared<FailingLaunch>("launch", handler, true);
  threading::SharedRunnable<KjIoContextThread> owner(thread);
  thread->start();
  EXPECT_THROW(thread->waitStartup(), Exception);
  // Joining before the handler is read means the loop thread can add nothing more, so a count of
  // one is final.
  owner.reset();
  ASSERT_EQ(handler.exceptions().size(), 1u);
  EXPECT_THROW(std::rethrow_exception(handler.exceptions()[0]), Exception);
}

TEST(MakeExecutor, RefusesUnknownBehaviour) {
  try {
    // The cast makes a value that makeExecutor does not handle, which must be refused and not fall
    // through to one of the real behaviours.
    makeExecutor(RunLocally{static_cast<AsyncBehavior>(2)});
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unrecognized async behavior option");
  }
  EXPECT_EQ(makeExecutor(RunLocally{AsyncBehavior::Immediate}).asyncBehavior(), AsyncBehavior::Immediate);
}

TEST(KjTerminatingExceptionHandlerDeathTest, EndsTheProcess) {
  // Earlier tests may have started threads, and a plain fork copies just the calling one. This
  // style runs the test binary afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KjTerminatingExceptionHandler::instance().handleException(
                   std::make_exception_ptr(KJ_EXCEPTION(FAILED, "loop broke"))),
               "");
}

}  // namespace
}  // namespace tolva::kj_asio
