#include "cmdlog/api_command_formatter.h"

#include <ctime>

#include "base/logging/log_record.h"
#include "cmdlog/formatter_core.h"

namespace tolva {

std::unique_ptr<ApiCommandFormatter> makeApiCommandFormatter(unsigned style, WallClock clock) {
  switch (style) {
    case 0: return cmdlog::makeTelnetFormatter(std::move(clock));
    case 1: return cmdlog::makeMatlabFormatter(std::move(clock));
    case 2: return cmdlog::makePythonFormatter(std::move(clock));
    case 3: return cmdlog::makeDotNetFormatter(std::move(clock));
    case 4: return cmdlog::makeToolkitFormatter(std::move(clock));
    default:
      TOLVA_LOG(error) << "Unknown format type for logger. Will fall back to default.";
      return cmdlog::makeTelnetFormatter(std::move(clock));
  }
}

namespace cmdlog {

FormatterCore::FormatterCore(WallClock clock) : clock_(std::move(clock)) {}

std::optional<std::string> FormatterCore::format(ApiCommandInfo const& info) {
  render(info);
  return std::move(entry_);
}

void FormatterCore::visit(DecoratedModuleCommandInfo const& info) {
  module_ = info.name;
  info.inner.accept(*this);
}

void FormatterCore::render(ApiCommandInfo const& info) {
  entry_.clear();
  module_ = {};
  info.accept(*this);
}

std::string FormatterCore::now() const {
  auto const time = clock_ ? clock_() : std::chrono::system_clock::now();
  auto const seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string executeAdvice(std::string_view commentMarker) {
  return fmt::format(
      "{0} To read the acquired data from the module, use a\n"
      "{0} while loop like the one below. This will allow the\n"
      "{0} data to be plotted while the measurement is ongoing.\n"
      "{0} Note that any device nodes that enable the streaming\n"
      "{0} of data to be acquired, must be set before the while loop.",
      commentMarker);
}

}  // namespace cmdlog
}  // namespace tolva
