// MATLAB scripts: every call is one statement on the interface function qxDAQ.

#include "cmdlog/formatter_core.h"
#include "cmdlog/script_literals.h"

namespace tolva::cmdlog {
namespace {

class MatlabCommandFormatter final : public CallFormatterCore {
 public:
  using CallFormatterCore::CallFormatterCore;

  std::string header() override { return fmt::format("% Log sequence recorded on {}", now()); }

  using CallFormatterCore::visit;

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
  void visit(SyncSetStringInfo const& r) override { set("qxDAQ('syncSetString', {}, {});", q(r.path), q(r.value)); }
  void visit(GetDemodInfo const& r) override { call("getSample", r.path); }
  void visit(GetDioInfo const& r) override { call("getDIO", r.path); }
  void visit(ListNodesInfo const& r) override { set("qxDAQ('listNodes', {}, {});", q(r.path), r.flags); }
  void visit(UpdateInfo const&) override { entry_ = "qxDAQ('update');"; }
  void visit(PollEventInfo const& r) override { set("qxDAQ('pollEvent', {});", r.timeoutMs); }
  void visit(PollInfo const& r) override { set("qxDAQ('poll',    {:.9f}, {});", n(r.durationSeconds), r.timeoutMs); }
  void visit(ConnectDeviceInfo const& r) override {
    set("qxDAQ('connectDevice', {}, {});", q(r.deviceId), q(r.interfaceName));
  }
  void visit(SyncInfo const&) override { entry_ = "qxDAQ('sync');"; }
  void visit(GetInfo const& r) override { set("qxDAQ('get', {}, {});", q(r.path), r.flags); }
  void visit(SetComplexInfo const& r) override { setComplex(r); }
  void visit(SetVectorInfo const& r) override { set("qxDAQ('setVector', {}, {});", q(r.path), r.value); }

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

  void call(std::string_view operation, std::string_view argument) override {
    set("qxDAQ('{}', {});", operation, q(argument));
  }
  void moduleCall(std::string_view operation) override { set("qxDAQ('{}', {});", operation, module_); }
  void moduleCall(std::string_view operation, std::string_view argument) override {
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
