/*
 * Supplies the logging and the exception texts that collapse() uses to report dropped failures.
 */
#include "base/utils/exception_or.h"

#include <kj/exception.h>

#include "base/logging/log_record.h"

namespace tolva::utils::ts::detail {

void logMessage(std::string const& text) { logging::detail::LogRecord(logging::Severity::debug) << text; }

std::string describeException(std::exception_ptr const& exception) {
  try {
    // Rethrowing recovers the type of the held exception; the pointer must not be null.
    std::rethrow_exception(exception);
  } catch (std::exception const& e) {
    return e.what();
  } catch (kj::Exception const& e) {
    return e.getDescription().cStr();
  } catch (...) {
    return "<unknown exception type>";
  }
}

}  // namespace tolva::utils::ts::detail
