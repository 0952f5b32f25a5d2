/*
 * Turns recorded API calls into Python statements that repeat them through a toolkit session.
 * format() sends a record through render() to its visit overload, which leaves the statement in
 * entry_, and then hands that text out. Between a transaction's begin and end the transactional
 * overloads append to transaction_ instead, format() returns nothing, and the end record releases
 * the whole block at once. Node paths are rewritten step by step into attribute expressions, while
 * text, real and complex values pass through small wrappers that mark them as Python literals.
 */
#include "cmdlog/toolkit_command_formatter.h"

#include <algorithm>
#include <iterator>

#include <boost/algorithm/string/replace.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "cmdlog/script_literals.h"

namespace tolva {

// The connect statement assigns this variable and the later statements reach through it, so both
// sides must take the name from here.
std::string const& ToolkitCommandFormatter::sessionName = neverDestroyed<std::string>("session");

namespace {

using cmdlog::PythonText;

// The templates supply the surrounding quotes themselves; q() marks only what goes between them.
PythonText q(std::string_view text) { return {text}; }
// Carries the target language along with the number, and the format specification in the template,
// such as .8f, still applies.
cmdlog::ScriptReal n(double value) { return {value, cmdlog::ScriptLanguage::Python}; }
cmdlog::ScriptComplex c(CommandComplex value) { return {value, cmdlog::ScriptLanguage::Python}; }

// An ASCII identifier that is not a keyword.
bool isPlainPythonName(std::string_view text) {
  // Compared with exact case, as Python does. Soft keywords such as match are absent because
  // Python accepts them as variable names.
  static constexpr std::string_view keywords[] = {
      "False", "None",   "True",    "and",      "as",   "assert", "async",  "await", "break",
      "class", "continue", "def",   "del",      "elif", "else",   "except", "finally", "for",
      "from",  "global", "if",      "import",   "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",   "raise",   "return",   "try",  "while",  "with",   "yield"};
  // Explicit ranges keep the answer independent of the locale and refuse every byte outside ASCII,
  // which isalpha would not guarantee.
  auto const letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; };
  auto const digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  // The empty test has to come first, since text[0] must not be read from an empty view. "dev1"
  // passes, "1dev" does not.
  if (text.empty() || !letter(text[0])) return false;
  for (char ch : text) {
    if (!letter(ch) && !digit(ch)) return false;
  }
  return std::find(std::begin(keywords), std::end(keywords), text) == std::end(keywords);
}

// Numbered branches become indices, the rest attributes, wildcard branches
// string indices: /a/0/b/* -> a[0].b["*"].
std::string toAttributeNotation(std::string_view path) {
  // Function-local statics, so each pattern is compiled once, on the first call, and reused for
  // every later path.
  static Regex const& numbered = neverDestroyed<Regex>(R"(\/([0-9]+))");
  static Regex const& leadingSlash = neverDestroyed<Regex>("^/");
  std::string text = boost::regex_replace(std::string(path), numbered, "[$1]");
  text = boost::regex_replace(text, leadingSlash, "");
  boost::algorithm::replace_all(text, "/", ".");
  // Looks for the dot the previous step produced, so it must come last: a[0].b.* becomes
  // a[0].b["*"].
  boost::algorithm::replace_all(text, ".*", "[\"*\"]");
  return text;
}

}  // namespace

std::string ToolkitCommandFormatter::pathToToolkitNotation(std::string_view const& path) {
  // The server's own branch hangs directly off the session, devices off its
  // device index.
  static Regex const& serverBranch = neverDestroyed<Regex>(R"(^qx\.)");
  static Regex const& device = neverDestroyed<Regex>(R"(^(dev\d+[^\.]))");
  // Both patterns are anchored at the start and expect the slash gone and dots in place, so the
  // conversion comes before them.
  std::string text = toAttributeNotation(path);
  // /qx/a/b arrives as qx.a.b and leaves as session.a.b. The replacement is a Boost format string,
  // so sessionName must stay free of $ and backslashes.
  text = boost::regex_replace(text, serverBranch, sessionName + ".");
  // Text rewritten by the server step now starts with the session name and cannot match here, so
  // at most one of the two prefixes is applied.
  return boost::regex_replace(text, device, sessionName + ".devices['$1']");
}

std::string ToolkitCommandFormatter::modulePathToToolkitNotation(std::string_view const& path) {
  // No session or device prefix is added, since the callers print the module variable in front:
  // /a/0/b becomes a[0].b.
  return toAttributeNotation(path);
}

std::string ToolkitCommandFormatter::header() {
  // Session is needed by the connect statement, time by the commented waiting loop written after a
  // module's execute().
  return fmt::format("# Log sequence recorded on {}\nimport time\nfrom tolva.toolkit import Session\n", now());
}

std::optional<std::string> ToolkitCommandFormatter::format(ApiCommandInfo const& info) {
  render(info);
  // Tested after render(), so the begin record already yields nothing, and the end record, which
  // empties transaction_, yields the collected block.
  if (!transaction_.empty()) return std::nullopt;
  // Moving leaves entry_ valid but with unspecified content, so code that appends to it, such as
  // listNodesAndGetImpl, has to clear it first.
  return std::move(entry_);
}

void ToolkitCommandFormatter::listNodesAndGetImpl(std::string const& wildcardTemplate, std::string const& nodeTemplate,
                                                  std::string_view const& paths, unsigned int flags) {
  entry_.clear();
  bool first = true;
  std::size_t pos = 0;
  while (pos < paths.size()) {
    // Skips a whole run of commas and blanks, so doubled separators make no empty statement. For
    // "/a/x, /b/y" the tokens are 0 to 4 and 6 to 10, ends excluded.
    std::size_t const begin = paths.find_first_not_of(", ", pos);
    // Only separators were left, as after a trailing comma.
    if (begin == std::string_view::npos) break;
    std::size_t end = paths.find_first_of(", ", begin);
    if (end == std::string_view::npos) end = paths.size();
    std::string const token(paths.substr(begin, end - begin));
    pos = end;
    // The line break goes before each statement but the first, so the entry does not end with one;
    // an empty path list leaves it empty.
    if (!first) entry_ += '\n';
    first = false;
    // Such a path names nodes on several devices and has no single attribute expression, so it
    // stays text for a daq_server call.
    if (isDeviceWildcard(token)) {
      // The templates are checked only at run time: a placeholder that does not fit the arguments
      // throws fmt::format_error. This branch supplies three arguments, the other one two.
      fmt::format_to(std::back_inserter(entry_), fmt::runtime(wildcardTemplate), sessionName, q(token), flags);
    } else {
      fmt::format_to(std::back_inserter(entry_), fmt::runtime(nodeTemplate), pathToToolkitNotation(token), flags);
    }
  }
}

template <class... Args>
void ToolkitCommandFormatter::collect(fmt::format_string<Args...> templ, Args&&... args) {
  // Appends, whereas the other visits produce a complete entry; the template string is still
  // checked at compile time.
  fmt::format_to(std::back_inserter(transaction_), templ, std::forward<Args>(args)...);
}

void ToolkitCommandFormatter::moduleCall(std::string_view method) { set("{}.{}()", module_, method); }

void ToolkitCommandFormatter::visit(ConnectServerInfo const& r) {
  set("{} = Session('{}', {})", sessionName, q(r.host), r.port);
}
// Path /dev1234/a/0/b with value 0.5 becomes session.devices['dev1234'].a[0].b(0.50000000).
void ToolkitCommandFormatter::visit(SetDoubleInfo const& r) { set("{}({:.8f})", pathToToolkitNotation(r.path), n(r.value)); }
void ToolkitCommandFormatter::visit(SetIntInfo const& r) { set("{}({})", pathToToolkitNotation(r.path), r.value); }
void ToolkitCommandFormatter::visit(SetByteInfo const& r) {
  set("{}('{}')", pathToToolkitNotation(r.path), q(r.text()));
}
void ToolkitCommandFormatter::visit(SetStringInfo const& r) {
  set("{}('{}')", pathToToolkitNotation(r.path), q(r.value));
}
// deep=True is what sets the synchronous variants apart from the plain ones in the script.
void ToolkitCommandFormatter::visit(SyncSetDoubleInfo const& r) {
  set("{}({:.8f}, deep=True)", pathToToolkitNotation(r.path), n(r.value));
}
void ToolkitCommandFormatter::visit(SyncSetIntInfo const& r) {
  set("{}({}, deep=True)", pathToToolkitNotation(r.path), r.value);
}
void ToolkitCommandFormatter::visit(SyncSetByteInfo const& r) {
  set("{}('{}', deep=True)", pathToToolkitNotation(r.path), q(r.text()));
}
void ToolkitCommandFormatter::visit(SyncSetStringInfo const& r) {
  set("{}('{}', deep=True)", pathToToolkitNotation(r.path), q(r.value));
}
void ToolkitCommandFormatter::visit(GetDoubleInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetIntInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetByteInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetStringInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetDemodInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetDioInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetAuxInInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(GetComplexInfo const& r) { set("{}()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(ListNodesInfo const& r) {
  // For /dev1234/a and flags 8 the node form is
  // list(session.devices['dev1234'].a.child_nodes(flags=8)); list() makes Python run through the
  // whole result.
  listNodesAndGetImpl("{}.daq_server.listNodes('{}', {})", "list({}.child_nodes(flags={}))", r.path, r.flags);
}
void ToolkitCommandFormatter::visit(SubscribeInfo const& r) { set("{}.subscribe()", pathToToolkitNotation(r.path)); }
void ToolkitCommandFormatter::visit(UnsubscribeInfo const& r) {
  set("{}.unsubscribe()", pathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(GetAsEventInfo const& r) {
  set("{}.get_as_event()", pathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(UpdateInfo const&) { set("{}.{}.update()", sessionName, "daq_server"); }
void ToolkitCommandFormatter::visit(PollEventInfo const& r) {
  set("{}.{}.pollEvent({})", sessionName, "daq_server", r.timeoutMs);
}
void ToolkitCommandFormatter::visit(PollInfo const& r) { set("{}.poll({:.9f})", sessionName, n(r.durationSeconds)); }
// Id dev1234 gives "dev1234 = session.connect_device('dev1234')", whereas my-dev contains a hyphen
// and gives the call without an assignment.
void ToolkitCommandFormatter::visit(ConnectDeviceInfo const& r) {
  // The device id also names the variable of the device; an id that cannot be
  // a Python name would be code, so the device is then connected unnamed.
  if (isPlainPythonName(r.deviceId)) {
    set("{} = {}.connect_device('{}')", r.deviceId, sessionName, q(r.deviceId));
  } else {
    set("{}.connect_device('{}')", sessionName, q(r.deviceId));
  }
}
void ToolkitCommandFormatter::visit(DisconnectDeviceInfo const& r) {
  set("{}.disconnect_device('{}')", sessionName, q(r.deviceId));
}
void ToolkitCommandFormatter::visit(SyncInfo const&) { set("{}.sync()", sessionName); }
void ToolkitCommandFormatter::visit(EchoDeviceInfo const& r) {
  set("{}.{}.echoDevice('{}')", sessionName, "daq_server", q(r.deviceId));
}
void ToolkitCommandFormatter::visit(GetInfo const& r) {
  listNodesAndGetImpl("{}.daq_server.get('{}', {})", "{}(flags={})", r.path, r.flags);
}
void ToolkitCommandFormatter::visit(SetComplexInfo const& r) {
  set("{}({})", pathToToolkitNotation(r.path), c(r.value));
}
void ToolkitCommandFormatter::visit(SetVectorInfo const& r) { set("{}({})", pathToToolkitNotation(r.path), r.value); }

// A new begin drops whatever an unfinished transaction collected.
void ToolkitCommandFormatter::visit(TransactionBeginInfo const&) {
  // The text doubles as the state: from here on transaction_ is not empty, which is how format()
  // knows to hold entries back.
  transaction_ = fmt::format("with {}.set_transaction():\n", sessionName);
}
void ToolkitCommandFormatter::visit(TransactionalSetDoubleInfo const& r) {
  // The four blanks place the statement in the body of the with block, and the line break
  // separates it from the next one collected.
  collect("    {}({:.8f})\n", pathToToolkitNotation(r.path), n(r.value));
}
void ToolkitCommandFormatter::visit(TransactionalSetComplexInfo const& r) {
  collect("    {}({})\n", pathToToolkitNotation(r.path), c(r.value));
}
void ToolkitCommandFormatter::visit(TransactionalSetIntInfo const& r) {
  collect("    {}({})\n", pathToToolkitNotation(r.path), r.value);
}
void ToolkitCommandFormatter::visit(TransactionalSetByteInfo const& r) {
  collect("    {}('{}')\n", pathToToolkitNotation(r.path), q(r.text()));
}
void ToolkitCommandFormatter::visit(TransactionalSetVectorInfo const& r) {
  collect("    {}({})\n", pathToToolkitNotation(r.path), r.value);
}
void ToolkitCommandFormatter::visit(TransactionEndInfo const&) {
  entry_ = std::move(transaction_);
  // A moved-from string need not be empty, so this clear() is what lets format() see the
  // transaction as finished and return the block.
  transaction_.clear();
}

// The elements are not written; the argument is the bare name vector.
void ToolkitCommandFormatter::visit(ModuleSetDoubleVectorInfo const& r) {
  set("{}.{}(vector)", module_, modulePathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(ModuleSetComplexVectorInfo const& r) {
  set("{}.{}(vector)", module_, modulePathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(ModuleSetDoubleInfo const& r) {
  set("{}.{}({:.8f})", module_, modulePathToToolkitNotation(r.path), n(r.value));
}
void ToolkitCommandFormatter::visit(ModuleSetIntInfo const& r) {
  set("{}.{}({})", module_, modulePathToToolkitNotation(r.path), r.value);
}
void ToolkitCommandFormatter::visit(ModuleSetStringInfo const& r) {
  set("{}.{}('{}')", module_, modulePathToToolkitNotation(r.path), q(r.value));
}
// The module reads give the same text for each value type, as the Python call does not state one.
void ToolkitCommandFormatter::visit(ModuleGetInfo const& r) {
  set("{}.{}()", module_, modulePathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(ModuleGetDoubleInfo const& r) {
  set("{}.{}()", module_, modulePathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(ModuleGetIntInfo const& r) {
  set("{}.{}()", module_, modulePathToToolkitNotation(r.path));
}
void ToolkitCommandFormatter::visit(ModuleGetStringInfo const& r) {
  set("{}.{}()", module_, modulePathToToolkitNotation(r.path));
}
// Subscriptions keep the path as text: it may name a whole branch.
void ToolkitCommandFormatter::visit(ModuleSubscribeInfo const& r) { set("{}.subscribe('{}')", module_, q(r.path)); }
// Uses the path text unconverted like subscribe does, so both statements name the same string.
void ToolkitCommandFormatter::visit(ModuleUnsubscribeInfo const& r) {
  set("{}.unsubscribe('{}')", module_, q(r.path));
}
void ToolkitCommandFormatter::visit(ModuleExecuteInfo const&) {
  std::string const m(module_);
  // Only execute() is live; the waiting loop is written as comments. Plain concatenation is used
  // because the braces of the Python f-string would be taken as replacement fields by set(). The
  // doubled backslash leaves \r for Python to interpret instead of putting a carriage return into
  // the log. A progress of 0.25 would print as 25.00 %.
  entry_ = m + ".execute()\n" + cmdlog::executeAdvice("#") + "\n" + "# result = 0\n" + "# while " + m +
           ".progress() < 1.0 and not " + m + ".finished():\n" + "#     time.sleep(1)\n" + "#     result = " + m +
           ".read()\n" + "#     print(f\"Progress {float(" + m + ".progress()) * 100:.2f} %\\r\")";
}
void ToolkitCommandFormatter::visit(ModuleStartInfo const&) { moduleCall("start"); }
void ToolkitCommandFormatter::visit(ModuleFinishInfo const&) { moduleCall("finish"); }
void ToolkitCommandFormatter::visit(ModuleStopInfo const&) { moduleCall("stop"); }
void ToolkitCommandFormatter::visit(ModuleTriggerInfo const&) { moduleCall("trigger"); }
void ToolkitCommandFormatter::visit(ModuleSaveInfo const& r) { set("{}.save('{}')", module_, q(r.fileName)); }
void ToolkitCommandFormatter::visit(ModuleReadInfo const&) { moduleCall("read"); }
void ToolkitCommandFormatter::visit(ModuleFinishedInfo const&) { moduleCall("finished"); }
void ToolkitCommandFormatter::visit(ModuleStoppedInfo const&) { moduleCall("stopped"); }
void ToolkitCommandFormatter::visit(ModuleProgressInfo const&) { moduleCall("progress"); }
void ToolkitCommandFormatter::visit(ModuleSetComplexInfo const& r) {
  set("{}.{}({})", module_, modulePathToToolkitNotation(r.path), c(r.value));
}
// Numbered placeholders let the API name appear twice from one argument, and fmt does not allow
// mixing them with plain {}. The second line defines the variable through which the module's later
// statements go.
void ToolkitCommandFormatter::visit(ModuleCreateInfo const& r) {
  set("# Starting module {3} on {0}\n{1} = {2}.modules.{3}", now(), r.name, sessionName,
      getModuleApiName(r.type, ApiType::Toolkit));
}

// Written as a Python comment, so a call without a toolkit form stays visible and the script still
// runs past it.
void ToolkitCommandFormatter::defaultVisit(ApiCommandInfo const& info) {
  set("# The command '{}' is not supported by the Python Toolkit", info.asString());
}

namespace cmdlog {
// Callers get the base interface only; the clock is moved into the constructor inherited from
// FormatterCore.
std::unique_ptr<ApiCommandFormatter> makeToolkitFormatter(WallClock clock) {
  return std::make_unique<ToolkitCommandFormatter>(std::move(clock));
}
}  // namespace cmdlog

}  // namespace tolva
