/*
 * Runs a callable and converts whatever it throws into a result code plus optional text. The inner
 * handlers go from the most derived type to the most general, and the outer one covers failures
 * inside them.
 */
#include "base/errors/exception_barrier.h"

#include <new>

#include <boost/exception/diagnostic_information.hpp>

#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"

namespace tolva {
namespace {

void logCaught(char const* what) {
  logging::detail::LogRecord(logging::Severity::error)
      << what << boost::current_exception_diagnostic_information(true);
}

void store(std::string* errorText, char const* text) {
  if (errorText != nullptr) {
    *errorText = text;
  }
}

}  // namespace

QXResult_enum exceptionBarrier(std::function<void()> const& body, std::string* errorText) {
  try {
    try {
      body();
      // Success leaves errorText untouched, so earlier contents remain.
      return QX_SUCCESS;
    } catch (ClientException const& e) {
      // Client exceptions are reported to the caller without a log entry, unlike those below.
      store(errorText, e.what());
      return special::toApiCode(e);
    } catch (Exception const& e) {
      logCaught("Caught QXException:\n");
      store(errorText, e.what());
      return special::toApiCode(e);
    } catch (std::bad_alloc const& e) {
      logCaught("Caught std::bad_alloc exception:\n");
      store(errorText, e.what());
      return QX_ERROR_MALLOC;
    } catch (std::exception const& e) {
      logCaught("Caught std exception:\n");
      store(errorText, e.what());
      return QX_ERROR_GENERAL;
    } catch (...) {
      logCaught("Caught unknown exception:\n");
      store(errorText, "Unknown error");
      return QX_ERROR_GENERAL;
    }
  } catch (...) {
    // Reached when logging or copying the text throws, for example for lack of memory; errorText
    // may then be unset.
    return QX_ERROR_GENERAL;
  }
}

}  // namespace tolva
