#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tolva {

// State shared by the scanner, the parser and the syntax-tree builders of one
// parse: the line being scanned, the comment flags and the channel through
// which every front-end error is reported. Comments are tracked here rather
// than in scanner states: while one is open the scanner still matches every
// token and then drops it.
class WavlParserContext {
 public:
  using ErrorCallback = std::function<void(int, std::string const&)>;

  void setErrorCallback(ErrorCallback const& callback) { errorCallback = callback; }

  // Hands (line, message) to the callback; without one the message goes to
  // the debug log so that it is not lost.
  void raiseError(std::string const& message);

  bool isComment() const { return inComment; }
  int currentLineNumber() const { return lineNumber; }
  void incrementLineNumber() { ++lineNumber; }
  bool hadSyntaxError() const { return syntaxError; }
  void setSyntaxError() { syntaxError = true; }

  void startLineComment() {
    if (!inBlockComment) {
      inComment = inLineComment = true;
    }
  }
  void endLineComment() {
    if (!inBlockComment) {
      inComment = inLineComment = false;
    }
  }
  void startBlockComment() {
    if (!inLineComment) {
      inComment = inBlockComment = true;
    }
  }
  void endBlockComment() {
    if (!inLineComment) {
      inComment = inBlockComment = false;
    }
  }

  // Before every parse; the callback stays.
  void reset() {
    inComment = inLineComment = inBlockComment = false;
    syntaxError = false;
    lineNumber = 1;
  }

 private:
  bool inComment = false;
  bool inLineComment = false;
  bool inBlockComment = false;
  bool syntaxError = false;
  std::int32_t lineNumber = 1;
  ErrorCallback errorCallback;
};

}  // namespace tolva
