#pragma once

// What the five script formatters share: the entry of the record in hand, the
// module variable that a decorated module record supplies, the clock, and the
// transactions written as runs of plain sets; and what the three formatters of
// method-call languages share: the calls that take a path or nothing. Private
// to the formatters.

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

  // The record's entry; a formatter that holds entries back overrides this.
  std::optional<std::string> format(ApiCommandInfo const& info) override;

  using ApiCommandInfoVisitor::visit;
  // The inner record is written with the decoration's variable name.
  void visit(DecoratedModuleCommandInfo const& info) override;

  // A transaction stands as a run of plain sets between the two comments; a
  // formatter that collects it into one statement overrides these.
  void visit(TransactionalSetDoubleInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetComplexInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetIntInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetByteInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetVectorInfo const& r) override { r.toStandardSet()->accept(*this); }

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

// The formatters whose entries are method calls on a server object or on a
// module variable: the records that give a call with one path, device or file
// name, or with none, are written through the language's call syntax, named
// alike in every such language.
class CallFormatterCore : public FormatterCore {
 public:
  using FormatterCore::FormatterCore;

  using FormatterCore::visit;
  void visit(GetDoubleInfo const& r) override { call("getDouble", r.path); }
  void visit(GetIntInfo const& r) override { call("getInt", r.path); }
  void visit(GetByteInfo const& r) override { call("getByte", r.path); }
  void visit(GetStringInfo const& r) override { call("getString", r.path); }
  void visit(GetAuxInInfo const& r) override { call("getAuxInSample", r.path); }
  void visit(GetComplexInfo const& r) override { call("getComplex", r.path); }
  void visit(SubscribeInfo const& r) override { call("subscribe", r.path); }
  void visit(UnsubscribeInfo const& r) override { call("unsubscribe", r.path); }
  void visit(GetAsEventInfo const& r) override { call("getAsEvent", r.path); }
  void visit(DisconnectDeviceInfo const& r) override { call("disconnectDevice", r.deviceId); }
  void visit(EchoDeviceInfo const& r) override { call("echoDevice", r.deviceId); }

  void visit(ModuleGetInfo const& r) override { moduleCall("get", r.path); }
  void visit(ModuleGetDoubleInfo const& r) override { moduleCall("getDouble", r.path); }
  void visit(ModuleGetIntInfo const& r) override { moduleCall("getInt", r.path); }
  void visit(ModuleGetStringInfo const& r) override { moduleCall("getString", r.path); }
  void visit(ModuleSubscribeInfo const& r) override { moduleCall("subscribe", r.path); }
  void visit(ModuleUnsubscribeInfo const& r) override { moduleCall("unsubscribe", r.path); }
  void visit(ModuleStartInfo const&) override { moduleCall("start"); }
  void visit(ModuleFinishInfo const&) override { moduleCall("finish"); }
  void visit(ModuleStopInfo const&) override { moduleCall("stop"); }
  void visit(ModuleTriggerInfo const&) override { moduleCall("trigger"); }
  void visit(ModuleSaveInfo const& r) override { moduleCall("save", r.fileName); }
  void visit(ModuleReadInfo const&) override { moduleCall("read"); }
  void visit(ModuleFinishedInfo const&) override { moduleCall("finished"); }
  void visit(ModuleStoppedInfo const&) override { moduleCall("stopped"); }
  void visit(ModuleProgressInfo const&) override { moduleCall("progress"); }

 protected:
  // The server's method with one quoted argument.
  virtual void call(std::string_view method, std::string_view argument) = 0;
  // The module's method without an argument, and with one quoted argument.
  virtual void moduleCall(std::string_view method) = 0;
  virtual void moduleCall(std::string_view method, std::string_view argument) = 0;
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
