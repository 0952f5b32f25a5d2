// Python scripts against the library's own module: a server object `daq`, one
// method call per API call, a set transaction collected into one daq.set call.

#include "cmdlog/formatter_core.h"
#include "cmdlog/script_literals.h"

namespace tolva::cmdlog {
namespace {

class PythonCommandFormatter final : public CallFormatterCore {
 public:
  using CallFormatterCore::CallFormatterCore;

  std::string header() override {
    return fmt::format("# Log sequence recorded on {}\nimport time\nimport tolva.core\n", now());
  }

  // While a transaction is being collected nothing leaves the formatter.
  std::optional<std::string> format(ApiCommandInfo const& info) override {
    render(info);
    if (!transaction_.empty()) return std::nullopt;
    return std::move(entry_);
  }

  using CallFormatterCore::visit;

  void visit(ConnectServerInfo const& r) override {
    set("daq = tolva.core.qxDAQServer('{}', {}, {})", q(r.host), r.port, static_cast<int>(r.apiLevel));
  }
  void visit(SetDoubleInfo const& r) override { set("daq.setDouble('{}', {:.8f})", q(r.path), n(r.value)); }
  void visit(SetIntInfo const& r) override { set("daq.setInt('{}', {})", q(r.path), r.value); }
  void visit(SetByteInfo const& r) override { set("daq.setByte('{}', '{}')", q(r.path), q(r.text())); }
  void visit(SetStringInfo const& r) override { set("daq.setString('{}', '{}')", q(r.path), q(r.value)); }
  void visit(SyncSetDoubleInfo const& r) override { set("daq.syncSetDouble('{}', {:.8f})", q(r.path), n(r.value)); }
  void visit(SyncSetIntInfo const& r) override { set("daq.syncSetInt('{}', {})", q(r.path), r.value); }
  void visit(SyncSetByteInfo const& r) override {
    set("daq.syncSetByte('{}', '{}')", q(r.path), q(r.text()));
  }
  void visit(SyncSetStringInfo const& r) override { set("daq.syncSetString('{}', '{}')", q(r.path), q(r.value)); }
  void visit(GetDemodInfo const& r) override { call("getSample", r.path); }
  void visit(GetDioInfo const& r) override { call("getDIO", r.path); }
  void visit(ListNodesInfo const& r) override { set("daq.listNodes('{}', {})", q(r.path), r.flags); }
  void visit(UpdateInfo const&) override { entry_ = "daq.update()"; }
  void visit(PollEventInfo const& r) override { set("daq.pollEvent({})", r.timeoutMs); }
  void visit(PollInfo const& r) override { set("daq.poll(   {:.9f}, {})", n(r.durationSeconds), r.timeoutMs); }
  void visit(ConnectDeviceInfo const& r) override {
    set("daq.connectDevice('{}', '{}')", q(r.deviceId), q(r.interfaceName));
  }
  void visit(SyncInfo const&) override { entry_ = "daq.sync()"; }
  void visit(GetInfo const& r) override { set("daq.get('{}', {})", q(r.path), r.flags); }
  void visit(SetComplexInfo const& r) override { setComplex(r); }
  void visit(SetVectorInfo const& r) override { set("daq.setVector('{}', {})", q(r.path), r.value); }

  // A new begin drops whatever an unfinished transaction collected.
  void visit(TransactionBeginInfo const&) override { transaction_ = "daq.set([\n"; }
  void visit(TransactionalSetDoubleInfo const& r) override {
    collect("             ['{}', {:.8f}],\n", q(r.path), n(r.value));
  }
  void visit(TransactionalSetComplexInfo const& r) override {
    collect("             ['{}', {}],\n", q(r.path), c(r.value));
  }
  void visit(TransactionalSetIntInfo const& r) override { collect("             ['{}', {}],\n", q(r.path), r.value); }
  // Quoted like the plain byte set: bare bytes would replay as a name or a number.
  void visit(TransactionalSetByteInfo const& r) override {
    collect("             ['{}', '{}'],\n", q(r.path), q(r.text()));
  }
  void visit(TransactionalSetVectorInfo const& r) override {
    collect("             ['{}', {}],\n", q(r.path), r.value);
  }
  void visit(TransactionEndInfo const&) override {
    transaction_ += "        ])";
    entry_ = std::move(transaction_);
    transaction_.clear();
  }

  // Module variables and vector names are written bare: they name variables.
  void visit(ModuleSetDoubleVectorInfo const& r) override { set("{}.set('{}', vector)", module_, q(r.path)); }
  void visit(ModuleSetComplexVectorInfo const& r) override { set("{}.set('{}', vector)", module_, q(r.path)); }
  void visit(ModuleSetDoubleInfo const& r) override { set("{}.set('{}', {:.8f})", module_, q(r.path), n(r.value)); }
  void visit(ModuleSetIntInfo const& r) override { set("{}.set('{}', {})", module_, q(r.path), r.value); }
  void visit(ModuleSetStringInfo const& r) override { set("{}.set('{}', '{}')", module_, q(r.path), q(r.value)); }
  void visit(ModuleExecuteInfo const&) override {
    // Written piece by piece: the f-string braces of the last line are text.
    std::string const m(module_);
    entry_ = m + ".execute()\n" + executeAdvice("#") + "\n" + "# result = 0\n" + "# while " + m +
             ".progress() < 1.0 and not " + m + ".finished():\n" + "#     time.sleep(1)\n" + "#     result = " +
             m + ".read()\n" + "#     print(f\"Progress {float(" + m + ".progress()) * 100:.2f} %\\r\")";
  }
  void visit(ModuleSetComplexInfo const& r) override { setComplex(r); }
  void visit(ModuleCreateInfo const& r) override {
    set("# Starting module {2} on {0}\n{1} = daq.{2}()", now(), r.name, getModuleApiName(r.type, ApiType::Python));
  }

  void defaultVisit(ApiCommandInfo const& info) override {
    set("# The command '{}' is not supported by the Python API", info.asString());
  }

 private:
  static PythonText q(std::string_view text) { return {text}; }
  static ScriptReal n(double value) { return {value, ScriptLanguage::Python}; }
  static ScriptComplex c(CommandComplex value) { return {value, ScriptLanguage::Python}; }

  template <class... Args>
  void collect(fmt::format_string<Args...> templ, Args&&... args) {
    fmt::format_to(std::back_inserter(transaction_), templ, std::forward<Args>(args)...);
  }
  void call(std::string_view method, std::string_view argument) override { set("daq.{}('{}')", method, q(argument)); }
  void moduleCall(std::string_view method) override { set("{}.{}()", module_, method); }
  void moduleCall(std::string_view method, std::string_view argument) override {
    set("{}.{}('{}')", module_, method, q(argument));
  }
  template <class R>
  void setComplex(R const& r) {
    set("daq.setComplex('{}', {})", q(r.path), c(r.value));
  }

  // Text of the transaction being collected; empty when none is.
  std::string transaction_;
};

}  // namespace

std::unique_ptr<ApiCommandFormatter> makePythonFormatter(WallClock clock) {
  return std::make_unique<PythonCommandFormatter>(std::move(clock));
}

}  // namespace tolva::cmdlog
