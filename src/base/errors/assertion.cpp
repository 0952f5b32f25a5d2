#include "base/errors/assertion.h"

#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::detail {

void assertionFailed(std::string_view condition, std::string_view text, char const* file, int line,
                     char const* function) {
  std::string message = "Internal error: ";
  message += text;
  message += " (";
  message += condition;
  message += ")";
  boost::throw_exception(QXInternalException(std::move(message)), boost::source_location(file, line, function));
}

}  // namespace tolva::detail
