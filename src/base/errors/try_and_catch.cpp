/*
 * Turns a caught exception of any type into one log line without letting anything escape.
 * logException rethrows the pointer to find the type, extracts a text, and hands it to tryLog.
 */
#include "base/errors/try_and_catch.h"

#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <kj/exception.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"

namespace tolva {
namespace {

// A failure while building the text yields an empty string, which tryLog reports as an unknown
// exception.
template <class F>
std::string extractMessage(F&& build) noexcept {
  try {
    return build();
  } catch (...) {
    return {};
  }
}

void tryLog(logging::Severity severity, std::string const& message, char const* context) noexcept {
  try {
    std::string text;
    if (context != nullptr) {
      text += context;
      text += ": ";
    }
    if (!message.empty()) {
      text += "Caught exception: ";
      text += message;
    } else {
      text += "Caught unknown exception.";
    }
    // With the log off nothing is written: the library prints nothing a program did not ask for.
    if (logging::isEnabled()) logging::detail::LogRecord(severity) << text;
  } catch (...) {
  }
}

}  // namespace

void logException(logging::Severity severity, std::exception_ptr const& exception, char const* context,
                  bool /*flag*/) noexcept {
  if (!exception) {
    return;
  }
  std::string message;
  try {
    // Exception derives from both boost::exception and std::exception, so its handler must precede
    // theirs for info() to be used.
    std::rethrow_exception(exception);
  } catch (Exception const& e) {
    message = extractMessage([&] { return e.info(); });
  } catch (kj::Exception const& e) {
    message = extractMessage([&] { return std::string(e.getDescription().cStr()); });
  } catch (boost::exception const& e) {
    message = extractMessage([&] { return boost::diagnostic_information(e, true); });
  } catch (std::exception const& e) {
    message = extractMessage([&] { return std::string(e.what()); });
  } catch (...) {
  }
  // Runs after the handlers, so types without a text are logged too.
  tryLog(severity, message, context);
}

}  // namespace tolva
