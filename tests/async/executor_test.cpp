/*
 * Checks how executors run work on a thread's kj context and how that context is shared. Handles
 * from one thread refer to one context, which goes when the last of them does, and executors built
 * on the thread reach the same one. Work goes in through execute, which gives back a finished
 * record, or executeAsync, whose result needs the loop to be driven. Captured log lines show when
 * a context is created and when an existing one is found.
 */
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "async/any_executor.h"
#include "async/thread_local_execution_context.h"
#include "async/thread_local_executor.h"
#include "support/log_capture.h"

namespace tolva::kj_asio {
namespace {

TEST(ThreadLocalExecutionContext, OneContextPerThreadWhileReferenced) {
  testing::LogCapture capture;
  auto first = ThreadLocalExecutionContext::getThreadLocal();
  auto second = ThreadLocalExecutionContext::getThreadLocal();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"No KJ context in this thread. One will be created",
                                                          "This thread already has a KJ context. Returning."}));

  // Serves as an address to compare, as its context may be gone once the thread ends. The first
  // context is still held, so the two addresses could not coincide by reuse.
  ThreadLocalExecutionContext* other = nullptr;
  std::thread([&] {
    auto context = ThreadLocalExecutionContext::getThreadLocal();
    other = context.get();
  }).join();
  EXPECT_NE(other, first.get());

  // Both handles must go: with either one left, the next request would find the old context and
  // log that it returns it.
  first = nullptr;
  second = nullptr;
  auto fresh = ThreadLocalExecutionContext::getThreadLocal();
  EXPECT_EQ(capture.messages().back(), "No KJ context in this thread. One will be created");
}

TEST(ThreadLocalExecutionContext, WrappedSocketTakesTheDescriptorOver) {
  auto context = ThreadLocalExecutionContext::getThreadLocal();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends get an owner before anything else can fail, so an early return from the test closes
  // them.
  kj::AutoCloseFd mine(fds[0]);
  kj::AutoCloseFd peer(fds[1]);
  auto stream = context->wrapSocketFd(kj::mv(mine));
  // The move leaves -1 behind, so the descriptor is closed through the stream and not a second
  // time by mine.
  EXPECT_EQ(mine.get(), -1);
  stream->write("hi", 2).wait(context->waitScope());
  char buffer[2];
  ASSERT_EQ(::read(peer.get(), buffer, 2), 2);
}

TEST(ThreadLocalExecutor, DeferredRunsOnALaterTurnImmediateRunsAtOnce) {
  auto deferred = AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Deferred>());
  auto immediate = AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Immediate>());
  EXPECT_EQ(deferred.asyncBehavior(), AsyncBehavior::Deferred);
  EXPECT_EQ(immediate.asyncBehavior(), AsyncBehavior::Immediate);

  bool ran = false;
  auto later = deferred.executeAsync([&] { ran = true; });
  EXPECT_FALSE(ran);
  // Driving the loop is what runs the deferred work. A failure would sit in the record, so unwrap
  // turns it into a throw that rejects the promise and comes out of wait.
  deferred.wait([&]() { return std::move(later).promise().then([](utils::ts::ExceptionOr<void>&& r) { r.unwrap(); }); });
  EXPECT_TRUE(ran);

  bool thrown = false;
  auto failed = immediate.executeAsync([&] {
    thrown = true;
    throw std::runtime_error("at once");
  });
  EXPECT_TRUE(thrown);
  auto& waitScope = ThreadLocalExecutionContext::getThreadLocal()->waitScope();
  // The operation already threw inside executeAsync, yet the call returned normally: the failure
  // is kept in the record and appears at unwrap.
  EXPECT_TRUE(failed.poll(waitScope));
  EXPECT_THROW(std::move(failed).wait(waitScope).unwrap(), std::runtime_error);
}

TEST(ThreadLocalExecutor, CopiesShareTheThreadContext) {
  testing::LogCapture capture;
  auto executor = AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Deferred>());
  // Taken after the executor has its context, so any further line must come from the copy or the
  // provider lookups.
  auto const created = capture.messages().size();
  AnyExecutor copy = executor;
  EXPECT_EQ(&getIoProviderOf(copy), &getIoProviderOf(executor));
  EXPECT_EQ(capture.messages().size(), created);  // no second context, no log line
}

TEST(ThreadLocalExecutor, ExecuteWaitsForTheOperationsRecord) {
  auto executor = AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Immediate>());
  auto result = executor.execute([] {
    // The inner promise settles on a later turn with 41 and the continuation makes it 42, so
    // execute must drive the loop before it can return the record.
    return Hopefully<int>(kj::evalLater([] { return utils::ts::ExceptionOr<int>(41); })).then([](int v) {
      return v + 1;
    });
  });
  EXPECT_EQ(result.unwrap(), 42);
  EXPECT_THROW(executor.execute([] { throw std::logic_error("sync"); }), std::logic_error);
}

// An executor whose loop drops the work it is given without settling it, as a
// loop that is shutting down may.
struct DroppingExecutor {
  // Both overloads destroy the function without calling it, so whoever handed it over gets no
  // result and no error.
  void execute(kj::Function<void()>) {}
  void execute(kj::Function<kj::Promise<void>()>) {}
  Hopefully<void> executeAsync(kj::Function<void()>) { throw std::logic_error("not used"); }
  IoProvider& ioProvider() { throw std::logic_error("not used"); }
  AsyncBehavior asyncBehavior() const { return AsyncBehavior::Deferred; }
};

TEST(AnyExecutor, WorkDroppedByTheLoopIsReportedNotRead) {
  auto executor = AnyExecutor::of(DroppingExecutor());
  auto const neverRun = [] {
    return Hopefully<int>(kj::evalLater([] { return utils::ts::ExceptionOr<int>(1); }));
  };
  // The call returns from the loop with no record filled in, which must surface as an exception
  // and not as a read of an empty result.
  EXPECT_THROW(executor.execute(neverRun), std::bad_optional_access);
}

}  // namespace
}  // namespace tolva::kj_asio
