#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/format.hpp>

namespace tolva {

// Number of a compiler message. Every diagnostic of the compiler is one of the
// numbered texts of the catalogue; the names below are the ones the front end
// refers to, every other number is used through its value.
enum ErrorMessageT : std::int32_t {
  MODIFY_CONST = 32,
  DEPRECATED_CONSTANT = 52,
  INVALID_ARGUMENT_TYPE = 70,
  FUNCTION_NOT_FOUND = 76,
  INVALID_MATH_ARGUMENT = 135,
  SINGLE_ARGUMENT_ONLY = 136,
  TWO_ARGUMENTS_ONLY = 137,
  COMBINE_TYPES = 145,
  VAR_ARGUMENT_WITH_RETURN = 170,
  ALREADY_DEFINED = 171,
  RETURN_NOT_IN_FUNCTION = 173,
  READ_TYPE_MISMATCH = 174,
  WRITE_TYPE_MISMATCH = 175,
  UNINITIALIZED_VARIABLE = 176,
  UNKNOWN_VARIABLE = 177,
  UNKNOWN_FUNCTION = 215,
  UNKNOWN_TARGET_DEVICE = 216,
  FIFO_NOT_SUPPORTED = 217,
  FIFO_REQUIRED = 218,
  MODIFY_DEPENDS_ON_VAR = 227,
};

// The message catalogue: one text per number, with the placeholders %1% to %4%
// filled by Boost.Format. A number without a text throws std::out_of_range; an
// argument count that does not fit the text's placeholders is a programming
// error and throws Boost.Format's too-many/too-few-arguments exceptions.
class ErrorMessages {
 public:
  static std::map<ErrorMessageT, std::string> const messages;

  std::string const& operator[](ErrorMessageT number) const { return messages.at(number); }

  template <class... Args>
  static std::string format(ErrorMessageT number, Args... args) {
    boost::format text(messages.at(number));
    ((void)(text % args), ...);
    return text.str();
  }
};

extern ErrorMessages const errMsg;

// One diagnostic as the compiler records it.
struct CompilerMessage {
  enum CompilerMessageType : std::int32_t { error = 0, warning = 1, info = 2 };

  CompilerMessageType type = error;
  std::int32_t line = 0;  // 0 or below: no line known
  std::string message;

  // "Compiler Error (line: 12): text", "Warning: text", ...
  std::string str(bool omitLine) const;
};

}  // namespace tolva
