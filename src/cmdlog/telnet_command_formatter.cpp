// The syntax of the data server's text command interface: one short command
// per line, a comment for every call the interface has no command for.

#include "cmdlog/formatter_core.h"
#include "cmdlog/script_literals.h"

namespace tolva::cmdlog {
namespace {

// Each recorded call arrives at one visit overload, which puts at most one line into entry_. Calls
// the interface has a command for are written live; the others start with "# " and keep their
// arguments readable. Overloads that print a path, device id or file name ask safe() first and
// write nothing more when it refuses. The using-declaration for visit keeps the base overloads
// visible, which the overrides here would otherwise hide.
class TelnetCommandFormatter final : public FormatterCore {
 public:
  using FormatterCore::FormatterCore;

  std::string header() override { return fmt::format("# Log sequence recorded on {}", now()); }

  using FormatterCore::visit;

  // Leaves entry_ untouched, so connecting adds neither a command nor a comment about an
  // unsupported call.
  void visit(ConnectServerInfo const&) override {}
  void visit(SetDoubleInfo const& r) override { setDouble("set", r); }
  void visit(SetIntInfo const& r) override { setPlain("set", r, r.value); }
  // Bytes and strings take setText because the value itself can hold a line break; integers take
  // setPlain, which checks the path alone.
  void visit(SetByteInfo const& r) override { setText("set", r, r.text()); }
  void visit(SetStringInfo const& r) override { setText("set", r, r.value); }
  void visit(SyncSetDoubleInfo const& r) override { setDouble("syncSet", r); }
  void visit(SyncSetIntInfo const& r) override { setPlain("syncSet", r, r.value); }
  void visit(SyncSetByteInfo const& r) override { setText("syncSet", r, r.text()); }
  void visit(SyncSetStringInfo const& r) override { setText("syncSet", r, r.value); }
  // The typed reads share one text form, so the log no longer shows which type was asked for.
  void visit(GetDoubleInfo const& r) override { get(r); }
  void visit(GetIntInfo const& r) override { get(r); }
  void visit(GetByteInfo const& r) override { get(r); }
  void visit(GetStringInfo const& r) override { get(r); }
  void visit(GetDemodInfo const& r) override { get(r); }
  void visit(GetDioInfo const& r) override { get(r); }
  void visit(GetAuxInInfo const& r) override { get(r); }
  void visit(GetComplexInfo const& r) override { get(r); }
  void visit(ListNodesInfo const& r) override {
    if (safe(r, r.path)) set("ls {} {}", r.path, r.flags);
  }
  void visit(SubscribeInfo const& r) override {
    if (safe(r, r.path)) set("subs {}", r.path);
  }
  void visit(UnsubscribeInfo const& r) override {
    if (safe(r, r.path)) set("unsubs {}", r.path);
  }
  // The leading # keeps a call without a command from being read as one, while its path stays in
  // the log.
  void visit(GetAsEventInfo const& r) override {
    if (safe(r, r.path)) set("# getAsEvent {}", r.path);
  }
  // A fixed word with nothing from the record in it, so there is nothing for safe() to check.
  void visit(UpdateInfo const&) override { entry_ = "update"; }
  void visit(PollEventInfo const& r) override { set("# pollEvent {}", r.timeoutMs); }
  void visit(PollInfo const& r) override { set("# poll    {:.9f} {}", r.durationSeconds, r.timeoutMs); }
  void visit(ConnectDeviceInfo const& r) override {
    // Both texts are checked together: a line break in either one turns the whole record into the
    // fallback comment.
    if (safe(r, r.deviceId, r.interfaceName)) set("# connectDevice {} {}", r.deviceId, r.interfaceName);
  }
  void visit(DisconnectDeviceInfo const& r) override {
    if (safe(r, r.deviceId)) set("# disconnectDevice {}", r.deviceId);
  }
  void visit(SyncInfo const&) override { entry_ = "# sync"; }
  void visit(EchoDeviceInfo const& r) override {
    if (safe(r, r.deviceId)) set("# echoDevice {}", r.deviceId);
  }
  // Unlike the typed reads, this one appends the flags: path /a/b with flags 8 gives "? /a/b 8".
  void visit(GetInfo const& r) override {
    if (safe(r, r.path)) set("? {} {}", r.path, r.flags);
  }
  void visit(SetComplexInfo const& r) override { setComplex(r); }
  void visit(SetVectorInfo const& r) override { setPlain("set", r, r.value); }

  // The elements are not logged; the word vector stands in their place.
  void visit(ModuleSetDoubleVectorInfo const& r) override { moduleSetVector(r); }
  void visit(ModuleSetComplexVectorInfo const& r) override { moduleSetVector(r); }
  void visit(ModuleSetDoubleInfo const& r) override {
    if (safe(r, r.path)) set("# module set {} {:.8f}", r.path, r.value);
  }
  void visit(ModuleSetIntInfo const& r) override {
    if (safe(r, r.path)) set("# module set {} {}", r.path, r.value);
  }
  // The value is free text here, so it is checked along with the path.
  void visit(ModuleSetStringInfo const& r) override {
    if (safe(r, r.path, r.value)) set("# module set {} {}", r.path, r.value);
  }
  void visit(ModuleGetInfo const& r) override { moduleGet(r); }
  void visit(ModuleGetDoubleInfo const& r) override { moduleGet(r); }
  void visit(ModuleGetIntInfo const& r) override { moduleGet(r); }
  void visit(ModuleGetStringInfo const& r) override { moduleGet(r); }
  void visit(ModuleSubscribeInfo const& r) override {
    if (safe(r, r.path)) set("# module subscribe {}", r.path);
  }
  void visit(ModuleUnsubscribeInfo const& r) override {
    if (safe(r, r.path)) set("# module unsubscribe {}", r.path);
  }
  void visit(ModuleExecuteInfo const&) override { entry_ = "# module execute"; }
  void visit(ModuleStartInfo const&) override { entry_ = "# module start"; }
  void visit(ModuleFinishInfo const&) override { entry_ = "# module finish"; }
  void visit(ModuleStopInfo const&) override { entry_ = "# module stop"; }
  void visit(ModuleTriggerInfo const&) override { entry_ = "# module trigger"; }
  void visit(ModuleSaveInfo const& r) override {
    if (safe(r, r.fileName)) set("# module save {}", r.fileName);
  }
  void visit(ModuleReadInfo const&) override { entry_ = "# module read"; }
  void visit(ModuleFinishedInfo const&) override { entry_ = "# module finished"; }
  void visit(ModuleStoppedInfo const&) override { entry_ = "# module stopped"; }
  void visit(ModuleProgressInfo const&) override { entry_ = "# module progress"; }
  void visit(ModuleSetComplexInfo const& r) override { setComplex(r); }
  void visit(ModuleCreateInfo const& r) override {
    set("# Starting module {} on {}", getModuleApiName(r.type, ApiType::Telnet), now());
  }

  // Serves as the fallback and is also called directly by safe() for a record it refuses.
  void defaultVisit(ApiCommandInfo const& info) override {
    set("# The command '{}' is not supported by the Telnet API", info.asString());
  }

 private:
  // The interface reads one command per line and nothing marks where a value
  // ends, so a value with a line break would run its remainder as a command of
  // its own: such a record is written as the comment of an unsupported call.
  template <class... Texts>
  bool safe(ApiCommandInfo const& info, Texts... texts) {
    // The fold stops at the first text with a line break. A value of "1", a line break and "set /b
    // 2" would otherwise put a second, live command into the log.
    if ((breaksLine(texts) || ...)) {
      // The replacement comment is already in entry_ when false is returned, so a caller must not
      // call set() afterwards.
      defaultVisit(info);
      return false;
    }
    return true;
  }

  template <class R>
  void setDouble(std::string_view command, R const& r) {
    // Fixed notation with eight decimals: 0.5 becomes 0.50000000, and differences below that
    // resolution do not show.
    if (safe(r, r.path)) set("{} {} {:.8f}", command, r.path, r.value);
  }
  template <class R, class V>
  void setPlain(std::string_view command, R const& r, V const& value) {
    // The value goes out unchecked, so anything that can carry arbitrary text belongs in setText
    // instead.
    if (safe(r, r.path)) set("{} {} {}", command, r.path, value);
  }
  template <class R>
  void setText(std::string_view command, R const& r, std::string_view value) {
    // value is only a view; a temporary made in the caller's argument list lives until this call
    // has returned, which is long enough.
    if (safe(r, r.path, value)) set("{} {} {}", command, r.path, value);
  }
  template <class R>
  void setComplex(R const& r) {
    // The plus sign is part of the template and the imaginary part brings its own sign, so 1-2i is
    // written as "1.00000 + -2.00000i".
    if (safe(r, r.path)) set("set {} {:.5f} + {:.5f}i", r.path, r.value.real(), r.value.imag());
  }
  template <class R>
  void get(R const& r) {
    if (safe(r, r.path)) set("? {}", r.path);
  }
  template <class R>
  void moduleSetVector(R const& r) {
    if (safe(r, r.path)) set("# module set {} vector", r.path);
  }
  template <class R>
  void moduleGet(R const& r) {
    if (safe(r, r.path)) set("# module get {}", r.path);
  }
};

}  // namespace

// The class sits in an unnamed namespace, so other source files can obtain one only through this
// function. The clock moves on to the constructor inherited from FormatterCore.
std::unique_ptr<ApiCommandFormatter> makeTelnetFormatter(WallClock clock) {
  return std::make_unique<TelnetCommandFormatter>(std::move(clock));
}

}  // namespace tolva::cmdlog
