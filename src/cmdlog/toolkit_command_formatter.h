#pragma once

#include <string>
#include <string_view>

#include "cmdlog/formatter_core.h"

namespace tolva {

// Python scripts for the toolkit package, whose session object reaches nodes as
// attributes: /dev1234/demods/0/rate is session.devices['dev1234'].demods[0].rate,
// called with a value to set the node and without one to read it.
class ToolkitCommandFormatter final : public cmdlog::FormatterCore {
 public:
  // The script variable that holds the toolkit session.
  static std::string const& sessionName;

  // The attribute expression of a data-server node path.
  static std::string pathToToolkitNotation(std::string_view const& path);
  // The attribute expression of a module parameter path, written after the
  // module variable and a dot.
  static std::string modulePathToToolkitNotation(std::string_view const& path);

  using FormatterCore::FormatterCore;

  std::string header() override;
  std::optional<std::string> format(ApiCommandInfo const& info) override;

  // One statement per path of a comma- or blank-separated path expression:
  // `wildcardTemplate` (session, path, flags) for a path with a wildcard above its
  // last branch, else `nodeTemplate` (expression, flags).
  void listNodesAndGetImpl(std::string const& wildcardTemplate, std::string const& nodeTemplate,
                           std::string_view const& paths, unsigned int flags);

  using FormatterCore::visit;
  void visit(ConnectServerInfo const& r) override;
  void visit(SetDoubleInfo const& r) override;
  void visit(SetIntInfo const& r) override;
  void visit(SetByteInfo const& r) override;
  void visit(SetStringInfo const& r) override;
  void visit(SyncSetDoubleInfo const& r) override;
  void visit(SyncSetIntInfo const& r) override;
  void visit(SyncSetByteInfo const& r) override;
  void visit(SyncSetStringInfo const& r) override;
  void visit(GetDoubleInfo const& r) override;
  void visit(GetIntInfo const& r) override;
  void visit(GetByteInfo const& r) override;
  void visit(GetStringInfo const& r) override;
  void visit(GetDemodInfo const& r) override;
  void visit(GetDioInfo const& r) override;
  void visit(GetAuxInInfo const& r) override;
  void visit(GetComplexInfo const& r) override;
  void visit(ListNodesInfo const& r) override;
  void visit(SubscribeInfo const& r) override;
  void visit(UnsubscribeInfo const& r) override;
  void visit(GetAsEventInfo const& r) override;
  void visit(UpdateInfo const& r) override;
  void visit(PollEventInfo const& r) override;
  void visit(PollInfo const& r) override;
  void visit(ConnectDeviceInfo const& r) override;
  void visit(DisconnectDeviceInfo const& r) override;
  void visit(SyncInfo const& r) override;
  void visit(EchoDeviceInfo const& r) override;
  void visit(GetInfo const& r) override;
  void visit(SetComplexInfo const& r) override;
  void visit(SetVectorInfo const& r) override;
  void visit(TransactionBeginInfo const& r) override;
  void visit(TransactionalSetDoubleInfo const& r) override;
  void visit(TransactionalSetComplexInfo const& r) override;
  void visit(TransactionalSetIntInfo const& r) override;
  void visit(TransactionalSetByteInfo const& r) override;
  void visit(TransactionalSetVectorInfo const& r) override;
  void visit(TransactionEndInfo const& r) override;
  void visit(ModuleSetDoubleVectorInfo const& r) override;
  void visit(ModuleSetComplexVectorInfo const& r) override;
  void visit(ModuleSetDoubleInfo const& r) override;
  void visit(ModuleSetIntInfo const& r) override;
  void visit(ModuleSetStringInfo const& r) override;
  void visit(ModuleGetInfo const& r) override;
  void visit(ModuleGetDoubleInfo const& r) override;
  void visit(ModuleGetIntInfo const& r) override;
  void visit(ModuleGetStringInfo const& r) override;
  void visit(ModuleSubscribeInfo const& r) override;
  void visit(ModuleUnsubscribeInfo const& r) override;
  void visit(ModuleExecuteInfo const& r) override;
  void visit(ModuleStartInfo const& r) override;
  void visit(ModuleFinishInfo const& r) override;
  void visit(ModuleStopInfo const& r) override;
  void visit(ModuleTriggerInfo const& r) override;
  void visit(ModuleSaveInfo const& r) override;
  void visit(ModuleReadInfo const& r) override;
  void visit(ModuleFinishedInfo const& r) override;
  void visit(ModuleStoppedInfo const& r) override;
  void visit(ModuleProgressInfo const& r) override;
  void visit(ModuleSetComplexInfo const& r) override;
  void visit(ModuleCreateInfo const& r) override;
  void defaultVisit(ApiCommandInfo const& info) override;

 private:
  template <class... Args>
  void collect(fmt::format_string<Args...> templ, Args&&... args);
  void moduleCall(std::string_view method);

  // Text of the transaction being collected; empty when none is.
  std::string transaction_;
};

}  // namespace tolva
