#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmdlog/api_command_info.h"

namespace tolva {

// Where formatters read the time of headers and module-creation comments. An
// empty clock means the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Turns command records into the entries of a replayable script in one client
// syntax. A formatter keeps state between records (a transaction being
// collected), so one formatter serves one log, from one thread at a time.
class ApiCommandFormatter {
 public:
  virtual ~ApiCommandFormatter() = default;

  // The first line(s) of a new log.
  virtual std::string header() = 0;
  // The entry for one record; no value while the formatter collects records
  // into an entry that a later record completes.
  virtual std::optional<std::string> format(ApiCommandInfo const& info) = 0;
};

// Styles: 0 Telnet, 1 MATLAB, 2 Python, 3 .NET, 4 Python toolkit. Any other
// style logs an error and gives the Telnet formatter.
std::unique_ptr<ApiCommandFormatter> makeApiCommandFormatter(unsigned style, WallClock clock = {});

}  // namespace tolva

// A vector value stands in a script as a name that tells its element type and
// length ("vector_double_1024"); the script is expected to define it. A format
// specification is accepted as for text and changes nothing.
template <>
struct fmt::formatter<tolva::VectorParams> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(tolva::VectorParams const& params, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "vector_{}_{}", elementName(params.elementType), params.count);
  }

 private:
  static std::string_view elementName(std::uint32_t type) {
    constexpr std::string_view names[] = {"uint8", "uint16", "uint32",        "uint64",        "float",
                                          "double", "asciiz", "complex_float", "complex_double"};
    return type < std::size(names) ? names[type] : "unknown";
  }
};
