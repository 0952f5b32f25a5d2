/*
 * Copies an error record from the server into an object that owns its strings, and later turns
 * that object into an ApiServerException. The constructors fill in path, category, code, message
 * and kind; raiseError reads them to build the text and to pick the result code.
 */
#include "nodes/samples/core_error.h"

#include <cstring>

#include <fmt/format.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/error_kind.h"
#include "nodes/detail/locale_case.h"
#include "nodes/samples/core_samples.h"

namespace tolva {

CoreError::CoreError(QXError const& record) : timestamp(record.timestamp) {
  // A text that fills its array has no terminating NUL, so strnlen stops the search at the array's
  // end.
  path = detail::toLowerGlobalLocale(std::string(record.path, ::strnlen(record.path, sizeof(record.path))));
  error.category.assign(record.category, ::strnlen(record.category, sizeof(record.category)));
  error.code = record.code;
  error.message.assign(reinterpret_cast<char const*>(record.message.bytes), record.message.length);
  // Only values the enumeration can hold are converted; any other is unknown.
  error.kind = record.kind <= QX_ERROR_KIND_TIMEOUT ? fromQXErrorKind(static_cast<QXErrorKind_enum>(record.kind))
                                                    : ErrorKind::unknown;
}

CoreError::CoreError(QXEvent const& event, std::size_t index) : CoreError(detail::recordAt<QXError>(event, index)) {}

void CoreError::raiseError() const {
  std::string text = fmt::format("{} ({}:{})", error.message, error.category, error.code);
  if (!path.empty()) {
    text = fmt::format("Error in '{}': {}", path, text);
  }
  // The code is read as a QXResult_enum just for API errors. For the others it appears in the
  // text, and the thrown code comes from the kind.
  if (isApiError(error)) {
    BOOST_THROW_EXCEPTION(ApiServerException(static_cast<QXResult_enum>(error.code), text));
  }
  BOOST_THROW_EXCEPTION(ApiServerException(toApiCode(error.kind), text));
}

}  // namespace tolva
