// C# statements for the .NET client class qxDotNET, held in the variable daq.

#include "cmdlog/formatter_core.h"
#include "cmdlog/script_literals.h"

namespace tolva::cmdlog {
namespace {

// Each visit leaves one finished C# text in entry_, which format hands out. Kinds without an
// override here use the call syntax of CallFormatterCore, the plain-set conversion of
// FormatterCore, or defaultVisit. Nothing is collected across records, so a transactional set
// appears at once as a plain one.
class DotNetCommandFormatter final : public CallFormatterCore {
 public:
  using CallFormatterCore::CallFormatterCore;

  std::string header() override {
    // The second line declares daq, which the later entries use, so the header has to come first
    // in the script.
    return fmt::format("// Log sequence recorded on {}\nqxDotNET daq = new qxDotNET();", now());
  }

  using CallFormatterCore::visit;

  // The API level is written as its number and cast back to the enum in C#, so no enumerator names
  // are needed here.
  void visit(ConnectServerInfo const& r) override {
    set("daq.init(\"{}\", Convert.ToUInt16({}), (QXAPIVersion_enum){});", q(r.host), r.port,
        static_cast<int>(r.apiLevel));
  }
  void visit(SetDoubleInfo const& r) override { set("daq.setDouble(\"{}\", {:.8f});", q(r.path), n(r.value)); }
  void visit(SetIntInfo const& r) override { set("daq.setInt(\"{}\", {});", q(r.path), r.value); }
  // Bytes go out as text through the same quoting as strings.
  void visit(SetByteInfo const& r) override { set("daq.setByte(\"{}\", \"{}\");", q(r.path), q(r.text())); }
  void visit(SetStringInfo const& r) override { set("daq.setString(\"{}\", \"{}\");", q(r.path), q(r.value)); }
  void visit(SyncSetDoubleInfo const& r) override {
    set("daq.syncSetDouble(\"{}\", {:.8f});", q(r.path), n(r.value));
  }
  void visit(SyncSetIntInfo const& r) override { set("daq.syncSetInt(\"{}\", {});", q(r.path), r.value); }
  void visit(SyncSetByteInfo const& r) override {
    set("daq.syncSetByte(\"{}\", \"{}\");", q(r.path), q(r.text()));
  }
  void visit(SyncSetStringInfo const& r) override { set("daq.syncSetString(\"{}\", \"{}\");", q(r.path), q(r.value)); }
  // The server's names for this getter and the next are given here, since the shared base covers
  // just the names that are alike in every method-call language.
  void visit(GetDemodInfo const& r) override { call("getDemodSample", r.path); }
  void visit(GetDioInfo const& r) override { call("getDIOSample", r.path); }
  void visit(ListNodesInfo const& r) override { set("daq.listNodes(\"{}\", {});", q(r.path), r.flags); }
  void visit(UpdateInfo const&) override { entry_ = "daq.update();"; }
  void visit(PollEventInfo const& r) override { set("daq.pollEvent({});", r.timeoutMs); }
  void visit(PollInfo const& r) override { set("daq.poll(   {:.9f}, {});", n(r.durationSeconds), r.timeoutMs); }
  void visit(ConnectDeviceInfo const& r) override {
    set("daq.connectDevice(\"{}\", \"{}\");", q(r.deviceId), q(r.interfaceName));
  }
  void visit(SyncInfo const&) override { entry_ = "daq.sync();"; }
  void visit(GetInfo const& r) override { set("daq.get(\"{}\", {});", q(r.path), r.flags); }
  void visit(SetComplexInfo const& r) override { setComplex(r); }
  // The value prints as a name, not as data: element type 5 with count 1024 gives
  // vector_double_1024.
  void visit(SetVectorInfo const& r) override { set("daq.setVector(\"{}\", {});", q(r.path), r.value); }

  // The elements are not written; the fixed name vector stands for them, here and for complex
  // vectors.
  void visit(ModuleSetDoubleVectorInfo const& r) override { set("{}.set(\"{}\", vector);", module_, q(r.path)); }
  void visit(ModuleSetComplexVectorInfo const& r) override { set("{}.set(\"{}\", vector);", module_, q(r.path)); }
  void visit(ModuleSetDoubleInfo const& r) override {
    set("{}.setDouble(\"{}\", {:.8f});", module_, q(r.path), n(r.value));
  }
  void visit(ModuleSetIntInfo const& r) override { set("{}.setInt(\"{}\", {});", module_, q(r.path), r.value); }
  void visit(ModuleSetStringInfo const& r) override {
    set("{}.setString(\"{}\", \"{}\");", module_, q(r.path), q(r.value));
  }
  // Arguments are numbered because the module name recurs, and doubled braces print as single
  // ones. The polling loop is written as comments, so a replayed script starts the module and goes
  // on without waiting.
  void visit(ModuleExecuteInfo const&) override {
    set("{0}.execute();\n"
        "{1}\n"
        "// while ({0}.progress() < 1.0 & !{0}.finished())\n"
        "// {{\n"
        "//   System.Threading.Thread.Sleep(100);\n"
        "//   tolva.Lookup lookup = {0}.read();\n"
        "//   double progress = {0}.progress() * 100;\n"
        "//   System.Diagnostics.Trace.WriteLine(progress, \"Progress\");\n"
        "// }}",
        module_, executeAdvice("//"));
  }
  void visit(ModuleSetComplexInfo const& r) override { setComplex(r); }
  // The variable name comes from the record itself, not from module_. The API name is used twice,
  // in the comment and in the call.
  void visit(ModuleCreateInfo const& r) override {
    set("// Starting module {2} on {0}\n{1} = daq.{2}()", now(), r.name, getModuleApiName(r.type, ApiType::DotNet));
  }

  // Writes a C# comment, so the script keeps a trace of the call without running anything. A
  // transaction's begin lands here and gives "The command 'begin transaction' is not supported by
  // the DotNet API".
  void defaultVisit(ApiCommandInfo const& info) override {
    set("// The command '{}' is not supported by the DotNet API", info.asString());
  }

 private:
  // The templates supply the surrounding quotes; text from a record has to pass through here
  // before it goes between them.
  static DotNetText q(std::string_view text) { return {text}; }
  static ScriptReal n(double value) { return {value, ScriptLanguage::DotNet}; }

  void call(std::string_view method, std::string_view argument) override {
    set("daq.{}(\"{}\");", method, q(argument));
  }
  // With module_ "m" and method "read" this gives "m.read();".
  void moduleCall(std::string_view method) override { set("{}.{}();", module_, method); }
  void moduleCall(std::string_view method, std::string_view argument) override {
    set("{}.{}(\"{}\");", module_, method, q(argument));
  }
  // Needs of the record only a path and a complex value, so kinds without a common base can share
  // it.
  template <class R>
  void setComplex(R const& r) {
    set("daq.setComplex(\"{}\", new Complex({:.5f}, {:.5f}));", q(r.path), n(r.value.real()), n(r.value.imag()));
  }
};

}  // namespace

// The class is local to this source file, so this is the way to create one. The caller owns the
// result and destroys it through the virtual destructor of ApiCommandFormatter.
std::unique_ptr<ApiCommandFormatter> makeDotNetFormatter(WallClock clock) {
  return std::make_unique<DotNetCommandFormatter>(std::move(clock));
}

}  // namespace tolva::cmdlog
