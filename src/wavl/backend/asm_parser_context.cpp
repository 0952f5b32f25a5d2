#include "wavl/backend/asm_parser_context.h"

#include "base/logging/log_record.h"

namespace tolva {

void AsmParserContext::raiseError(std::string const& text) {
  if (errorCallback) {
    errorCallback(lineNumber, text);
  } else {
    TOLVA_LOG(warning) << "Line " << lineNumber << ": Warning not tracked: " << text;
  }
}

void AsmParserContext::startLineComment() {
  if (blockCommentActive) return;
  commentActive = true;
  lineCommentActive = true;
}

void AsmParserContext::endLineComment() {
  if (blockCommentActive) return;
  commentActive = false;
  lineCommentActive = false;
}

void AsmParserContext::startBlockComment() {
  if (lineCommentActive) return;
  commentActive = true;
  blockCommentActive = true;
}

void AsmParserContext::endBlockComment() {
  if (lineCommentActive) return;
  commentActive = false;
  blockCommentActive = false;
}

void AsmParserContext::clearSyntaxError() {
  commentActive = false;
  lineCommentActive = false;
  blockCommentActive = false;
  syntaxErrorSeen = false;
  lineNumber = 1;
}

char const* AsmParserContext::trackedStringCopy(std::string const& text) {
  stringCopies.push_back(text);
  return stringCopies.back().c_str();
}

}  // namespace tolva
