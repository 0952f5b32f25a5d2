/*
 * Holds the non-template parts of Hopefully, which turn a stored failure into an Exception for a
 * handler and build never-ending or joined results, plus a timer wait.
 */
#include "async/hopefully.h"

#include <chrono>
#include <string>

#include <kj/exception.h>
#include <kj/time.h>
#include <kj/timer.h>

#include "async/join.h"

namespace tolva::kj_asio {

namespace detail {

void dispatchFailure(std::exception_ptr const& failure, kj::FunctionParam<void(Exception const&)> handler) {
  try {
    std::rethrow_exception(failure);
  } catch (Exception const& e) {
    handler(e);
  } catch (kj::Exception const& e) {
    // What kj throws is also a std::exception, so this clause has to come before that one to catch
    // it.
    handler(Exception("Unexpected exception occurred: " + std::string(e.getDescription().cStr())));
  } catch (std::exception const& e) {
    handler(Exception(std::string("std::exception occurred: ") + e.what()));
  } catch (...) {
    handler(Exception("Unexpected exception occurred."));
  }
}

}  // namespace detail

Hopefully<void> neverDone() {
  return Hopefully<void>(kj::Promise<void>(kj::NEVER_DONE).then([]() { return utils::ts::ok(); }));
}

utils::ts::ExceptionOr<void> collapseArray(kj::Array<utils::ts::ExceptionOr<void>> const& records) {
  return utils::ts::collapse(records);
}

utils::ts::ExceptionOr<void> collapseArray(kj::Array<utils::ts::ExceptionOr<void>>&& records) {
  return utils::ts::collapse(records);
}

Hopefully<void> joinPromises(kj::Array<kj::Promise<utils::ts::ExceptionOr<void>>>&& promises) {
  // A failed operation still resolves its promise, with the failure in its record, so it doesn't
  // reject the join; the records are collapsed once all promises have settled.
  return Hopefully<void>(kj::joinPromises(std::move(promises))
                             .then([](kj::Array<utils::ts::ExceptionOr<void>>&& records) {
                               return collapseArray(records);
                             }));
}

}  // namespace tolva::kj_asio

kj::Promise<void> preciseAfterDelay(kj::Timer& timer, std::chrono::milliseconds delay) {
  // If the current turn has already run 30 ms, a 50 ms delay counted from the loop's cached time
  // would end after about 20 ms.
  auto const now = kj::systemPreciseMonotonicClock().now();
  return timer.atTime(now + static_cast<int64_t>(delay.count()) * 1000000 * kj::NANOSECONDS);
}
