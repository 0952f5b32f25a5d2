#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <kj/async.h>
#include <kj/time.h>
#include <kj/timer.h>

#include "async/hopefully.h"
#include "base/errors/qx_io_exceptions.h"

namespace tolva {

// An operation that outlasted its time-out: a QXTimeoutException with the
// time-out result code, which the binary message connection reports for the
// same failure.
class OperationTimeoutException final : public QXTimeoutException {
 public:
  explicit OperationTimeoutException(std::string message)
      : QXTimeoutException(make_error_code(QX_ERROR_TIMEOUT), std::move(message)) {}
};

namespace detail {
// "Execution of <name> took longer than <whole seconds> seconds."
std::string timeoutMessage(std::string const& name, std::chrono::milliseconds timeout);
// A failure of the event loop under a timed operation: the connection is gone.
utils::ts::ExceptionOr<void> connectionFailure(kj::Exception const& failure);
}  // namespace detail

// The operation's record; a failure of its promise (the event loop, the
// connection) becomes QXIOConnectionResetException.
template <class T>
kj_asio::Hopefully<T> settledOrConnectionFailure(kj_asio::Hopefully<T>&& operation) {
  using Record = utils::ts::ExceptionOr<T>;
  return kj_asio::Hopefully<T>(std::move(operation).promise().catch_(
      [](kj::Exception&& failure) -> Record { return Record(detail::connectionFailure(failure).exception()); }));
}

// Races the operation against a deadline counted from now on the precise
// monotonic clock. When the deadline comes first the operation is cancelled and
// the result is an OperationTimeoutException naming it. The operation's own
// errors pass unchanged; a failure of its promise (the event loop, the
// connection) is no time-out and becomes QXIOConnectionResetException at once.
// Runs on the loop that owns the timer.
template <class T>
kj_asio::Hopefully<T> preciseTimeoutAfter(kj::Timer& timer, std::chrono::milliseconds timeout,
                                          kj_asio::Hopefully<T>&& operation, std::string const& name) {
  using Record = utils::ts::ExceptionOr<T>;
  auto const deadline =
      kj::systemPreciseMonotonicClock().now() + static_cast<int64_t>(timeout.count()) * 1000000 * kj::NANOSECONDS;
  auto expired = timer.atTime(deadline).then([name, timeout]() -> Record {
    return Record(
        utils::ts::wrapException(OperationTimeoutException(detail::timeoutMessage(name, timeout))).exception());
  });
  return kj_asio::Hopefully<T>(
      settledOrConnectionFailure(std::move(operation)).promise().exclusiveJoin(kj::mv(expired)));
}

}  // namespace tolva
