#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tolva::logging {

// Severities of the debug log, in ascending importance. Callers may pass any
// integer; values outside 0..6 have no name.
enum class Severity : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  status = 3,
  warning = 4,
  error = 5,
  fatal = 6,
};

// The name, or "" for a value outside 0..6.
std::string toString(Severity severity);

std::ostream& operator<<(std::ostream& out, Severity severity);

// Reads one word: a single digit 0..6 or an exact name. Anything else sets the
// failbit and leaves `severity` unchanged.
std::istream& operator>>(std::istream& in, Severity& severity);

void forEachSeverity(std::function<void(Severity, std::string_view)> const& function);

}  // namespace tolva::logging
