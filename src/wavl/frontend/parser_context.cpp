/*
 * Reports a front-end error under the line the context has reached when the error is raised.
 */
#include "wavl/frontend/parser_context.h"

#include "base/logging/log_record.h"

namespace tolva {

void WavlParserContext::raiseError(std::string const& message) {
  if (errorCallback) {
    errorCallback(lineNumber, message);
  } else {
    TOLVA_LOG(warning) << "Line " << lineNumber << ": Warning not tracked: " << message;
  }
}

}  // namespace tolva
