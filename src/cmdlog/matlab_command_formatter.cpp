// MATLAB scripts: every call is one statement on the interface function qxDAQ.

#include "cmdlog/formatter_core.h"
#include "cmdlog/script_literals.h"

namespace tolva::cmdlog {
namespace {

class MatlabCommandFormatter final : public FormatterCore {
 public:
  using FormatterCore::FormatterCore;

  std::string header() override { return fmt::format("% Log sequence recorded on {}", now()); }

  std::optional<std::string> format(ApiCommandInfo const& info) override {
    render(info);
    return std::move(entry_);
  }

  using FormatterCore::visit;

  void visit(ConnectServerInfo const& r) override {
    set("qxDAQ('connect', {}, {}, {});", q(r.host), r.port, static_cast<int>(r.apiLevel));
  }
  void visit(SetDoubleInfo const& r) override { set("qxDAQ('setDouble', {}, {:.8f});", q(r.path), n(r.value)); }
  void visit(SetIntInfo const& r) override { set("qxDAQ('setInt', {}, {});", q(r.path), r.value); }
  void visit(SetByteInfo const& r) override { set("qxDAQ('setByte', {}, {});", q(r.path), q(r.text())); }
  void visit(SetStringInfo const& r) override { set("qxDAQ('setString', {}, {});", q(r.path), q(r.value)); }
  void visit(SyncSetDoubleInfo const& r) override {
    set("qxDAQ('syncSetDouble', {}, {:.8f});", q(r.path), n(r.value));
  }
  void visit(SyncSetIntInfo const& r) override { set("qxDAQ('syncSetInt', {}, {});", q(r.path), r.value); }
  void visit(SyncSetByteInfo const& r) override {
    set("qxDAQ('syncSetByte', {}, {});", q(r.path), q(r.text()));
  }
  void visit(SyncSetStringInfo const& r) override {
    set("qxDAQ('syncSetString', {}, {});", q(r.path), q(r.value));
  }
  void visit(GetDoubleInfo const& r) override { call("getDouble", r.path); }
  void visit(GetIntInfo const& r) override { call("getInt", r.path); }
  void visit(GetByteInfo const& r) override { call("getByte", r.path); }
  void visit(GetStringInfo const& r) override { call("getString", r.path); }
  void visit(GetDemodInfo const& r) override { call("getSample", r.path); }
  void visit(GetDioInfo const& r) override { call("getDIO", r.path); }
  void visit(GetAuxInInfo const& r) override { call("getAuxInSample", r.path); }
  void visit(GetComplexInfo const& r) override { call("getComplex", r.path); }
  void visit(ListNodesInfo const& r) override { set("qxDAQ('listNodes', {}, {});", q(r.path), r.flags); }
  void visit(SubscribeInfo const& r) override { call("subscribe", r.path); }
  void visit(UnsubscribeInfo const& r) override { call("unsubscribe", r.path); }
  void visit(GetAsEventInfo const& r) override { call("getAsEvent", r.path); }
  void visit(UpdateInfo const&) override { entry_ = "qxDAQ('update');"; }
  void visit(PollEventInfo const& r) override { set("qxDAQ('pollEvent', {});", r.timeoutMs); }
  void visit(PollInfo const& r) override { set("qxDAQ('poll',    {:.9f}, {});", n(r.durationSeconds), r.timeoutMs); }
  void visit(ConnectDeviceInfo const& r) override {
    set("qxDAQ('connectDevice', {}, {});", q(r.deviceId), q(r.interfaceName));
  }
  void visit(DisconnectDeviceInfo const& r) override { call("disconnectDevice", r.deviceId); }
  void visit(SyncInfo const&) override { entry_ = "qxDAQ('sync');"; }
  void visit(EchoDeviceInfo const& r) override { call("echoDevice", r.deviceId); }
  void visit(GetInfo const& r) override { set("qxDAQ('get', {}, {});", q(r.path), r.flags); }
  void visit(SetComplexInfo const& r) override { setComplex(r); }
  void visit(SetVectorInfo const& r) override { set("qxDAQ('setVector', {}, {});", q(r.path), r.value); }

  // A transaction stands as a run of plain sets between the two comments.
  void visit(TransactionalSetDoubleInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetComplexInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetIntInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetByteInfo const& r) override { r.toStandardSet()->accept(*this); }
  void visit(TransactionalSetVectorInfo const& r) override { r.toStandardSet()->accept(*this); }

  // Module variables are written bare: they name MATLAB variables.
  void visit(ModuleSetDoubleVectorInfo const& r) override {
    set("qxDAQ('set', {}, {}, vector);", module_, q(r.path));
  }
  void visit(ModuleSetComplexVectorInfo const& r) override {
    set("qxDAQ('set', {}, {}, vector);", module_, q(r.path));
  }
  void visit(ModuleSetDoubleInfo const& r) override {
    set("qxDAQ('set', {}, {}, {:.8f});", module_, q(r.path), n(r.value));
  }
  void visit(ModuleSetIntInfo const& r) override { set("qxDAQ('set', {}, {}, {});", module_, q(r.path), r.value); }
  void visit(ModuleSetStringInfo const& r) override {
    set("qxDAQ('set', {}, {}, {});", module_, q(r.path), q(r.value));
  }
  void visit(ModuleGetInfo const& r) override { moduleCall("get", r.path); }
  void visit(ModuleGetDoubleInfo const& r) override { moduleCall("getDouble", r.path); }
  void visit(ModuleGetIntInfo const& r) override { moduleCall("getInt", r.path); }
  void visit(ModuleGetStringInfo const& r) override { moduleCall("getString", r.path); }
  void visit(ModuleSubscribeInfo const& r) override { moduleCall("subscribe", r.path); }
  void visit(ModuleUnsubscribeInfo const& r) override { moduleCall("unsubscribe", r.path); }
  void visit(ModuleExecuteInfo const&) override {
    set("qxDAQ('execute', {0});\n"
        "{1}\n"
        "% result = [];\n"
        "% while qxDAQ('progress', {0}) < 1.0 &  ~qxDAQ('finished', {0})\n"
        "%   pause(1);\n"
        "%   result = qxDAQ('read', {0});\n"
        "%   fprintf('Progress %0.0f%%\\n', qxDAQ('progress', {0}) * 100);\n"
        "% end",
        module_, executeAdvice("%"));
  }
  void visit(ModuleStartInfo const&) override { moduleCall("start"); }
  void visit(ModuleFinishInfo const&) override { moduleCall("finish"); }
  void visit(ModuleStopInfo const&) override { moduleCall("stop"); }
  void visit(ModuleTriggerInfo const&) override { moduleCall("trigger"); }
  void visit(ModuleSaveInfo const& r) override { moduleCall("save", r.fileName); }
  void visit(ModuleReadInfo const&) override { moduleCall("read"); }
  void visit(ModuleFinishedInfo const&) override { moduleCall("finished"); }
  void visit(ModuleStoppedInfo const&) override { moduleCall("stopped"); }
  void visit(ModuleProgressInfo const&) override { moduleCall("progress"); }
  void visit(ModuleSetComplexInfo const& r) override { setComplex(r); }
  void visit(ModuleCreateInfo const& r) override {
    set("% Starting module {2} on {0}\n{1} = qxDAQ('{2}');", now(), r.name,
        getModuleApiName(r.type, ApiType::Matlab));
  }

  void defaultVisit(ApiCommandInfo const& info) override {
    set("% The command '{}' is not supported by the Matlab API", info.asString());
  }

 private:
  static MatlabText q(std::string_view text) { return {text}; }
  static ScriptReal n(double value) { return {value, ScriptLanguage::Matlab}; }
  static ScriptComplex c(CommandComplex value) { return {value, ScriptLanguage::Matlab}; }

  void call(std::string_view operation, std::string_view argument) {
    set("qxDAQ('{}', {});", operation, q(argument));
  }
  void moduleCall(std::string_view operation) { set("qxDAQ('{}', {});", operation, module_); }
  void moduleCall(std::string_view operation, std::string_view argument) {
    set("qxDAQ('{}', {}, {});", operation, module_, q(argument));
  }
  template <class R>
  void setComplex(R const& r) {
    set("qxDAQ('setComplex', {}, {});", q(r.path), c(r.value));
  }
};

}  // namespace

std::unique_ptr<ApiCommandFormatter> makeMatlabFormatter(WallClock clock) {
  return std::make_unique<MatlabCommandFormatter>(std::move(clock));
}

}  // namespace tolva::cmdlog
