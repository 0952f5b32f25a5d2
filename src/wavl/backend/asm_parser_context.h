#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>

namespace tolva {

// What survives from one line of assembler text to the next: line number,
// program counter, defined labels, open comments, the optimisation flag and
// whether an error was raised.
class AsmParserContext {
 public:
  struct Label {
    std::int32_t address = 0;
    std::string name;
    bool operator==(Label const& other) const { return name == other.name; }
  };

  using ErrorCallback = std::function<void(int, std::string const&)>;

  void setErrorCallback(ErrorCallback callback) { errorCallback = std::move(callback); }
  // To the callback with the current line; without one, to the log.
  void raiseError(std::string const& text);

  bool isComment() const { return commentActive; }
  bool isLineComment() const { return lineCommentActive; }
  void startLineComment();
  void endLineComment();
  void startBlockComment();
  void endBlockComment();

  void disableOpt() { optimise = false; }
  void enableOpt() { optimise = true; }
  bool doOpt() const { return optimise; }

  bool hadSyntaxError() const { return syntaxErrorSeen; }
  void setSyntaxError() { syntaxErrorSeen = true; }
  // Starts a new text: flags down, line 1; counter, labels and the
  // optimisation flag stay.
  void clearSyntaxError();

  std::int32_t currentLineNumber() const { return lineNumber; }
  void incrementLineNumber() { ++lineNumber; }
  std::int32_t programCounter() const { return pc; }
  void incrementProgramCounter() { ++pc; }

  char const* trackedStringCopy(std::string const& text);
  void cleanStringCopies() { stringCopies.clear(); }

  void addLabel(std::string const& name) { definedLabels.insert(name); }
  bool hasLabel(std::string const& name) const { return definedLabels.count(name) != 0; }

 private:
  bool commentActive = false;
  bool lineCommentActive = false;
  bool blockCommentActive = false;
  bool syntaxErrorSeen = false;
  bool optimise = true;
  std::int32_t lineNumber = 0;
  std::int32_t pc = 0;
  ErrorCallback errorCallback;
  std::list<std::string> stringCopies;
  std::set<std::string> definedLabels;
};

}  // namespace tolva
