/*
 * Builds the time-out text and the connection-reset record that the header's timed operations
 * settle with.
 */
#include "connection/precise_timeout.h"

#include <sstream>

namespace tolva::detail {

std::string timeoutMessage(std::string const& name, std::chrono::milliseconds timeout) {
  std::ostringstream message;
  // Integer division drops the fraction: 2500 ms reads as 2 seconds, 999 ms as 0.
  message << "Execution of " << name << " took longer than " << static_cast<long long>(timeout.count()) / 1000
          << " seconds.";
  return message.str();
}

utils::ts::ExceptionOr<void> connectionFailure(kj::Exception const& failure) {
  return utils::ts::wrapException(
      QXIOConnectionResetException("Issues connecting to the server: " + std::string(failure.getDescription().cStr())));
}

}  // namespace tolva::detail
