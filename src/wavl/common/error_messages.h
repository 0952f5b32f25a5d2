#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/format.hpp>

namespace tolva {

// A compiler message by its number. Every diagnostic of the compiler is one
// entry of error_messages.def, which gives its number, its name and its text.
enum class ErrorMessageT : std::int32_t {
#define TOLVA_WAVL_MESSAGE(number, name, text) name = number,
#include "wavl/common/error_messages.def"
};

// The message catalogue: one text per number, with the placeholders %1% to %4%
// filled by Boost.Format. A number without a text throws std::out_of_range; an
// argument count that does not fit the text's placeholders is a programming
// error and throws Boost.Format's too-many/too-few-arguments exceptions.
class ErrorMessages {
 public:
  static std::map<ErrorMessageT, std::string> const& messages;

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
