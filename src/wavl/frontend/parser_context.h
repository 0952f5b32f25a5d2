#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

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
  bool isBlockComment() const { return inBlockComment; }
  int blockCommentLine() const { return blockCommentStart; }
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
      blockCommentStart = lineNumber;
    }
  }
  void endBlockComment() {
    if (!inLineComment) {
      inComment = inBlockComment = false;
    }
  }

  // An exception raised while the parser runs (in the scanner or in the
  // error callback) is kept here instead of crossing the generated parser,
  // which would drop the nodes on its stack; the parse then ends and the
  // exception goes on to the caller.
  void holdFailure(std::exception_ptr failure) {
    if (!heldFailure) heldFailure = std::move(failure);
  }
  std::exception_ptr takeFailure() { return std::exchange(heldFailure, nullptr); }

  // Before every parse; the callback stays.
  void reset() {
    inComment = inLineComment = inBlockComment = false;
    syntaxError = false;
    lineNumber = 1;
    heldFailure = nullptr;
  }

 private:
  bool inComment = false;
  bool inLineComment = false;
  bool inBlockComment = false;
  std::int32_t blockCommentStart = 0;
  bool syntaxError = false;
  std::int32_t lineNumber = 1;
  std::exception_ptr heldFailure;
  ErrorCallback errorCallback;
};

}  // namespace tolva
