/*
 * Exercises promises that carry a record of either a value or an exception, and the helpers that
 * join, collapse and map them. A failure inside a record skips continuations and comes out at
 * unwrap, while a kj rejection bypasses the record and is thrown by wait. Tests build ready or
 * delayed promises, chain them, and drive them with the fixture's wait scope. The collapse tests
 * work on finished arrays and need no loop.
 */
#include "async/hopefully.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/debug.h>

#include "async/join.h"
#include "base/errors/qx_io_exceptions.h"
#include "event_loop_fixture.h"
#include "support/log_capture.h"

namespace tolva::kj_asio {
namespace {

using utils::ts::ExceptionOr;

// Stores the value under its own static type, so tests can also use things that are no
// std::exception, such as an int or a bare kj::Exception.
template <class E>
std::exception_ptr failure(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The argument must hold an exception, as rethrowing a null pointer is undefined. A kj::Exception
// stored by failure() does not derive from std::exception and so needs its own clause; anything
// else gives "?".
std::string messageOf(std::exception_ptr const& e) {
  try {
    std::rethrow_exception(e);
  } catch (std::exception const& ex) {
    return ex.what();
  } catch (kj::Exception const& ex) {
    return ex.getDescription().cStr();
  } catch (...) {
    return "?";
  }
}

using HopefullyTest = testing::EventLoopTest;

TEST_F(HopefullyTest, ThenSkipsFailuresAndCapturesThrows) {
  // Kept so that the record can be compared by pointer: equality of two exception_ptr values means
  // the same object, not an equal message.
  auto const original = failure(QXIOException("broken"));
  bool called = false;
  auto skipped = Hopefully<int>(ExceptionOr<void>(original)).then([&](int v) {
    called = true;
    return v + 1;
  });
  auto skippedRecord = std::move(skipped).wait(waitScope);
  EXPECT_FALSE(called);
  EXPECT_EQ(skippedRecord.exception(), original);  // the very same exception object

  // The return type is spelled out because a body that only throws would deduce void, and the test
  // wants a continuation that yields a value.
  auto thrown = Hopefully<int>(kj::Promise<ExceptionOr<int>>(ExceptionOr<int>(1))).then([](int) -> double {
    BOOST_THROW_EXCEPTION(QXIOException("thrown in continuation"));
  });
  auto thrownRecord = std::move(thrown).wait(waitScope);
  ASSERT_TRUE(thrownRecord.hasException());
  EXPECT_THROW(thrownRecord.unwrap(), QXIOException);
}

TEST_F(HopefullyTest, ThenFlattensRecordsAndPromises) {
  // The continuations return a record, a promise of a record and a plain value in turn, and each
  // next one still receives a bare int: 20 becomes 21, then 42, then the text "42". Without
  // flattening, the following lambda would not accept its argument.
  auto chained = Hopefully<int>(kj::Promise<ExceptionOr<int>>(ExceptionOr<int>(20)))
                     .then([](int v) { return ExceptionOr<int>(v + 1); })
                     .then([](int v) { return Hopefully<int>(kj::evalLater([v]() { return ExceptionOr<int>(v * 2); })); })
                     .then([](int v) { return std::to_string(v); });
  EXPECT_EQ(std::move(chained).wait(waitScope).unwrap(), "42");

  // Here the continuation is attached to the raw kj promise, so doReturn receives the void record
  // and answers with one that holds the string.
  auto returned = Hopefully<void>(utils::ts::ok()).promise().then(doReturn(std::string("buffer")));
  EXPECT_EQ(Hopefully<std::string>(std::move(returned)).wait(waitScope).unwrap(), "buffer");

  auto ignored = Hopefully<int>(kj::Promise<ExceptionOr<int>>(ExceptionOr<int>(3))).ignoreResult();
  EXPECT_TRUE(std::move(ignored).wait(waitScope).hasValue());
}

TEST_F(HopefullyTest, ReadySuccessIsRefusedForNonVoid) {
  // A void success carries no int to deliver, so only a failed void record can become a
  // Hopefully<int>, as in the first test. The refusal comes at construction, before any loop turn.
  EXPECT_THROW(Hopefully<int>(utils::ts::ok()), std::bad_variant_access);
}

TEST_F(HopefullyTest, RejectionPassesThroughContinuations) {
  bool called = false;
  // The promise itself is rejected and there is no record, so wait throws where a recorded failure
  // would have been returned.
  auto rejected = Hopefully<int>(kj::Promise<ExceptionOr<int>>(KJ_EXCEPTION(FAILED, "loop failure")))
                      .then([&](int) { called = true; });
  EXPECT_THROW(std::move(rejected).wait(waitScope), kj::Exception);
  EXPECT_FALSE(called);
}

TEST_F(HopefullyTest, CatchHandsEveryFailureOverAsTolvaException) {
  struct Case {
    std::exception_ptr stored;
    std::string expected;
  };
  // One case for each way in: a kj exception, a standard one and a type that is neither. The first
  // two keep their text behind a prefix, and the int has none to keep.
  std::vector<Case> const cases = {
      {failure(KJ_EXCEPTION(FAILED, "D")), "Unexpected exception occurred: D"},
      {failure(std::runtime_error("X")), "std::exception occurred: X"},
      {failure(42), "Unexpected exception occurred."},
  };
  for (auto const& c : cases) {
    std::string seen;
    Hopefully<void>(ExceptionOr<void>(c.stored))
        .catch_([&](Exception const& e) {
          seen = e.what();
          EXPECT_EQ(e.code().value(), QX_ERROR_GENERAL);
        })
        .wait(waitScope);
    EXPECT_EQ(seen, c.expected);
  }

  bool timeoutSeen = false;
  // An exception that already belongs to the project's hierarchy is handed over with its dynamic
  // type, so handlers can tell a timeout from other failures by a cast.
  Hopefully<void>(utils::ts::wrapException(QXTimeoutException("late")))
      .catch_([&](Exception const& e) { timeoutSeen = dynamic_cast<QXTimeoutException const*>(&e) != nullptr; })
      .wait(waitScope);
  EXPECT_TRUE(timeoutSeen);

  bool successCalled = false;
  Hopefully<void>(utils::ts::ok()).catch_([&](Exception const&) { successCalled = true; }).wait(waitScope);
  EXPECT_FALSE(successCalled);

  auto escaping = Hopefully<void>(utils::ts::wrapException(QXIOException("x"))).catch_([](Exception const&) {
    throw std::runtime_error("handler failed");
  });
  // A throw from the handler is not stored for later: it leaves through wait. The assertion asks
  // for the std::exception base and not for the handler's own type.
  EXPECT_THROW(std::move(escaping).wait(waitScope), std::exception);
}

TEST(CollapseArray, KeepsFirstFailureAndLogsTheDroppedOnes) {
  testing::LogCapture capture;
  auto const a = failure(Exception("A"));
  // Three of the five records failed. A comes first and is returned as the same object, so B and C
  // are the dropped ones, and the log counts 3 while it lists two.
  auto records = kj::heapArray<ExceptionOr<void>>({utils::ts::ok(), ExceptionOr<void>(a), utils::ts::ok(),
                                                   ExceptionOr<void>(failure(Exception("B"))),
                                                   ExceptionOr<void>(failure(KJ_EXCEPTION(FAILED, "C")))});
  auto collapsed = collapseArray(records);
  EXPECT_EQ(collapsed.exception(), a);
  auto const messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(capture.records()[0].severity, logging::Severity::debug);
  EXPECT_EQ(messages[0],
            "Collapsing 3 ExceptionOr<void> objects into one. The dropped exceptions are:\nB\nC");
}

TEST(CollapseArray, SuccessesAndEmptyArraysLogNothing) {
  testing::LogCapture capture;
  EXPECT_TRUE(collapseArray(kj::Array<ExceptionOr<void>>()).hasValue());
  EXPECT_TRUE(collapseArray(kj::heapArray<ExceptionOr<void>>({utils::ts::ok(), utils::ts::ok()})).hasValue());
  // With a single failure nothing is dropped, so there is nothing to log although the result is a
  // failure.
  auto single = kj::heapArray<ExceptionOr<void>>({utils::ts::ok(), ExceptionOr<void>(failure(Exception("only")))});
  EXPECT_TRUE(collapseArray(single).hasException());
  EXPECT_TRUE(capture.messages().empty());
}

TEST(CollapseArray, ValuesInOrderOrTheFailure) {
  auto values = collapseArray<int>(kj::heapArray<ExceptionOr<int>>({1, 2, 3}));
  ASSERT_TRUE(values.hasValue());
  auto const& array = values.unwrap();
  EXPECT_EQ(std::vector<int>(array.begin(), array.end()), (std::vector<int>{1, 2, 3}));

  auto const middle = failure(Exception("second"));
  // One failed element discards the values on both sides of it, as an array with a gap could not
  // be told from a full one.
  auto failed = collapseArray<int>(kj::heapArray<ExceptionOr<int>>({1, ExceptionOr<int>(middle), 3}));
  EXPECT_EQ(failed.exception(), middle);
}

TEST_F(HopefullyTest, JoinWaitsForEveryElement) {
  auto paf = kj::newPromiseAndFulfiller<ExceptionOr<int>>();
  auto promises = kj::heapArrayBuilder<kj::Promise<ExceptionOr<int>>>(2);
  promises.add(kj::Promise<ExceptionOr<int>>(ExceptionOr<int>(failure(Exception("early")))));
  promises.add(kj::mv(paf.promise));
  auto joined = joinPromises<int>(promises.finish());
  // The first element has already failed, yet the join stays pending until the second settles.
  // Ending early would drop work that is still running.
  EXPECT_FALSE(joined.poll(waitScope));
  paf.fulfiller->fulfill(ExceptionOr<int>(2));
  auto record = std::move(joined).wait(waitScope);
  EXPECT_EQ(messageOf(record.exception()), "early");

  // An empty join has nothing to wait for and succeeds, with an empty array in the typed form.
  EXPECT_TRUE(joinPromises(kj::Array<kj::Promise<ExceptionOr<void>>>()).wait(waitScope).hasValue());
  auto empty = joinPromises<int>(kj::Array<kj::Promise<ExceptionOr<int>>>()).wait(waitScope);
  EXPECT_EQ(empty.unwrap().size(), 0u);
}

TEST_F(HopefullyTest, MapReduceKeepsRangeOrder) {
  std::vector<int> const input = {3, 1, 2};
  // Results follow the input and not the size of the values: 3, 1, 2 map to 30, 10, 20, and the
  // reducer gets them in that order once all have arrived.
  auto reduced = mapReduce(
      input,
      [](int v) { return Hopefully<int>(kj::evalLater([v]() { return ExceptionOr<int>(v * 10); })); },
      [](kj::Array<int>&& values) {
        std::string text;
        for (int v : values) text += std::to_string(v) + ",";
        return text;
      });
  EXPECT_EQ(std::move(reduced).wait(waitScope).unwrap(), "30,10,20,");

  bool reduceCalled = false;
  auto failed = mapReduce(
      input,
      [](int v) {
        // The middle input fails while its neighbours succeed, so the reducer, which needs the
        // whole array, is not called and the failure becomes the result.
        return v == 1 ? Hopefully<int>(utils::ts::wrapException(Exception("one")))
                      : Hopefully<int>(kj::Promise<ExceptionOr<int>>(ExceptionOr<int>(v)));
      },
      [&](kj::Array<int>&&) { reduceCalled = true; });
  EXPECT_EQ(messageOf(std::move(failed).wait(waitScope).exception()), "one");
  EXPECT_FALSE(reduceCalled);
}

TEST_F(HopefullyTest, NeverDoneLeavesTheDecisionToTheTimer) {
  // exclusiveJoin takes whichever side settles first and cancels the other. Since neverDone does
  // not settle, the result must be the timer's, here a failed record made after one millisecond.
  auto timed = neverDone().exclusiveJoin(
      Hopefully<void>(preciseAfterDelay(io->provider->getTimer(), std::chrono::milliseconds(1)).then([]() {
        return utils::ts::wrapException(QXTimeoutException("timer"));
      })));
  EXPECT_EQ(messageOf(std::move(timed).wait(waitScope).exception()), "timer");
  {
    // The poll turns the loop and still finds it pending; the promise is then destroyed unsettled
    // at the end of the block.
    auto dropped = neverDone();
    EXPECT_FALSE(dropped.poll(waitScope));
  }
}

}  // namespace
}  // namespace tolva::kj_asio
