#pragma once

// What the five script formatters share: the entry of the record in hand, the
// module variable that a decorated module record supplies, and the clock.
// Private to the formatters.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmdlog/api_command_formatter.h"
#include "cmdlog/api_commands_info.h"
#include "cmdlog/module_commands_info.h"

namespace tolva::cmdlog {

class FormatterCore : public ApiCommandFormatter, public ApiCommandInfoVisitor {
 public:
  explicit FormatterCore(WallClock clock);

  using ApiCommandInfoVisitor::visit;
  // The inner record is written with the decoration's variable name.
  void visit(DecoratedModuleCommandInfo const& info) override;

 protected:
  // Empties the entry and the module variable name, visits the record.
  void render(ApiCommandInfo const& info);

  // The clock's time in UTC, truncated to the second: "2024/01/02 03:04:05".
  std::string now() const;

  template <class... Args>
  void set(fmt::format_string<Args...> templ, Args&&... args) {
    entry_ = fmt::format(templ, std::forward<Args>(args)...);
  }

  // Handed out by move from format: nobody reads it before the next record
  // replaces it.
  std::string entry_;
  std::string_view module_;

 private:
  WallClock clock_;
};

// The advice that precedes the commented-out polling loop of an execute block,
// five lines, each starting with the syntax's comment marker.
std::string executeAdvice(std::string_view commentMarker);

std::unique_ptr<ApiCommandFormatter> makeTelnetFormatter(WallClock clock);
std::unique_ptr<ApiCommandFormatter> makeMatlabFormatter(WallClock clock);
std::unique_ptr<ApiCommandFormatter> makePythonFormatter(WallClock clock);
std::unique_ptr<ApiCommandFormatter> makeDotNetFormatter(WallClock clock);
std::unique_ptr<ApiCommandFormatter> makeToolkitFormatter(WallClock clock);

}  // namespace tolva::cmdlog
