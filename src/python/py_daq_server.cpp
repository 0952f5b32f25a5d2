/*
 * Backs the Python-facing server object with an ApiSession. A typical call turns its Python
 * arguments into C++ values, runs the session call inside one of three wrappers and turns the
 * result into Python objects. withSession and withSessionReleased serialise calls on the session
 * mutex, the latter without the interpreter lock; withSessionHeld takes only a shared hold that
 * keeps the session from being destroyed. The destructor takes the hold exclusively and then the
 * mutex, so it waits for calls of both kinds before it ends the session.
 */
#include "python/py_daq_server.h"

#include <cmath>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"
#include "base/paths/node_path.h"
#include "base/tracing/trace_provider.h"
#include "base/utils/filesystem/file_utils.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"
#include "nodes/vector/vector_buffers.h"
#include "python/call_arguments.h"
#include "python/interpreter_lock.h"
#include "python/interruptible_call.h"
#include "python/py_data.h"
#include "python/python_text.h"
#include "python/python_values.h"
#include "session/module_exit.h"

namespace py = pybind11;

namespace tolva {

namespace {

constexpr char const* kScope = "tolva.core";
constexpr char const* kMissingLevelWarning =
    "Warning: Initializing a qxDAQServer without specifying the api level is not recommended. Use "
    "qxDAQServer(host, port, api_level) instead. To find more about API levels please refer to "
    "the section \"API levels\" of the tolva README (README.md#api-levels)";

using tracing::ScopedSpan;

// The upper bound is inclusive: 7 is cast and left for the session to judge, 8 throws "Unsupported
// API level 8.".
QXAPIVersion_enum apiLevelOf(unsigned long level) {
  // Only values an API level can hold become one; the session refuses the
  // levels it does not speak with a message of its own.
  if (level > 7) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unsupported API level " + std::to_string(level) + "."));
  }
  return static_cast<QXAPIVersion_enum>(level);
}

// The UTF-8 bytes of a str (ValueError for one that holds a lone surrogate),
// or the bytes of a bytes object; anything else fails with the binding
// layer's cast error.
std::string textArgument(py::object const& value) {
  if (PyBytes_Check(value.ptr()) || PyUnicode_Check(value.ptr())) return utf8Argument(value, "The text");
  throw py::type_error("Unable to cast Python instance of type " +
                       py::cast<std::string>(py::str(py::type::handle_of(value))) + " to C++ type 'std::string'");
}

// Whether a subscribe argument is one path: a str or bytes that is no array.
bool isPathText(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) return false;
  // A numpy string scalar is a str whose ndim is 0, so it counts as one path. A value with any
  // other ndim is left to the sequence handling.
  return !py::hasattr(value, "ndim") || py::cast<long>(value.attr("ndim")) == 0;
}

logging::Severity severityOf(int severity) { return static_cast<logging::Severity>(severity); }

// Plain sets of collected items.
struct SetVisitor {
  // Borrowed: the visitor is created inside the session call, so the mutex is held for as long as
  // the reference is used.
  ApiSession& session;

  // Text is sent through the byte setter, as the bytes wideTextBytes makes of it, not through
  // setString.
  void operator()(PathValue<std::wstring> const& item) const {
    std::string const bytes = wideTextBytes(item.value);
    session.setByte(item.path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void operator()(PathValue<double> const& item) const { session.setDouble(item.path, item.value); }
  void operator()(PathValue<std::complex<double>> const& item) const { session.setComplex(item.path, item.value); }
  void operator()(PathValue<long> const& item) const { session.setInt(item.path, item.value); }
  void operator()(PathValue<QXVectorRef> const& item) const {
    session.setVector(item.path, item.value.data, item.value.elementType, item.value.count);
  }
};

// Sets inside one transaction: the transaction begins with the visitor and
// ends with finalize() or, when a set fails on the way, with the visitor.
class TransactionalSetVisitor {
 public:
  // If beginTransaction throws, the object was never constructed and its destructor does not run,
  // so a transaction that did not begin is not ended either.
  explicit TransactionalSetVisitor(ApiSession& session) : session_(session) { session_.beginTransaction(); }
  // Does its work only when an exception leaves the scope before finalize(). A second exception
  // thrown during that unwinding would terminate the process, so a failure to end the transaction
  // is caught and logged, and the caller sees the error of the set that failed.
  ~TransactionalSetVisitor() {
    if (open_) {
      try {
        session_.endTransaction();
      } catch (std::exception const& e) {
        TOLVA_LOG(debug) << "Ending an interrupted set transaction failed: " << e.what();
      }
    }
  }
  // A copy would carry its own open_ flag and end the same transaction a second time.
  TransactionalSetVisitor(TransactionalSetVisitor const&) = delete;
  TransactionalSetVisitor& operator=(TransactionalSetVisitor const&) = delete;

  void finalize() {
    // Cleared before the call: if endTransaction throws, the destructor must not try to end the
    // transaction again.
    open_ = false;
    session_.endTransaction();
  }

  // The conversions match those of SetVisitor, but every set goes through the session's T variant,
  // so a new value type needs an operator in both visitors.
  void operator()(PathValue<std::wstring> const& item) const {
    std::string const bytes = wideTextBytes(item.value);
    session_.setByteT(item.path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void operator()(PathValue<double> const& item) const { session_.setDoubleT(item.path, item.value); }
  void operator()(PathValue<std::complex<double>> const& item) const {
    session_.setComplexT(item.path, item.value);
  }
  void operator()(PathValue<long> const& item) const { session_.setIntT(item.path, item.value); }
  void operator()(PathValue<QXVectorRef> const& item) const {
    session_.setVectorT(item.path, item.value.data, item.value.elementType, item.value.count);
  }

 private:
  ApiSession& session_;
  // True from construction until finalize() starts; tells the destructor whether the transaction
  // still has to be ended.
  bool open_ = true;
};

// Nodes whose set resets the device: never inside a transaction.
bool resetsDevice(std::string const& path) {
  // Entries are compared exactly with what follows the device name, so a new one must have the
  // form normalizeCopyPath returns, start with a slash and leave out the device. The set is built
  // on first use and is not destroyed at exit.
  static std::set<std::string> const& resetNodes = neverDestroyed<std::set<std::string>>(
      std::set<std::string>{"/SYSTEM/SHUTDOWN", "/RAW/SYSTEM/RESTART", "/FEATURES/CODE"});
  std::string const normalised = normalizeCopyPath(path);
  // An empty result leaves nothing to compare with the reset nodes, so the path is refused instead
  // of passing as harmless.
  if (normalised.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Path '" + path + "' names no node and cannot be set within a transaction."));
  }
  std::string const device = extractDeviceName(normalised);
  // The extra 1 is for the leading slash. With "/DEV1/SYSTEM/SHUTDOWN" and device "DEV1",
  // substr(5) gives "/SYSTEM/SHUTDOWN", which is in the set. "/DEV1" alone has length 5, which is
  // not greater than 5, so the rest is empty and matches nothing.
  std::string const rest = normalised.size() > device.size() + 1 ? normalised.substr(device.size() + 1) : "";
  return resetNodes.count(rest) != 0;
}

// Checks every path of collected items, so that nothing is sent when one of
// them is no node path.
void validatePaths(std::vector<SetItem> const& items) {
  // The NodePath is built only for the check its constructor makes and is dropped at once; an
  // exception from it ends the loop.
  for (auto const& item : items) std::visit([](auto const& pv) { NodePath{pv.path}; }, item);
}

}  // namespace

std::unique_lock<std::timed_mutex> lockSession(PyDaqServerAlive& alive) {
  // The uncontended case takes the mutex without the cost of giving up the interpreter lock and
  // getting it back.
  std::unique_lock lock(alive.sessionMutex(), std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // Fills the outer lock object in one of two ways. A thread that cannot be interrupted blocks
  // until the mutex is free. Any other waits in slices of kInterruptionSlice and calls
  // interruptionPoint after each failed try, so an interruption is noticed while another call
  // still holds the mutex; if that throws, the lock is not owned.
  auto const wait = [&lock] {
    if (!threading::interruptible()) {
      lock.lock();
      return;
    }
    while (!lock.try_lock_for(threading::kInterruptionSlice)) threading::interruptionPoint();
  };
  // Waiting with the interpreter lock held could deadlock: a holder of the mutex that needs the
  // interpreter lock to finish would never get it.
  withoutInterpreterLock(wait);
  return lock;
}

template <class Work>
decltype(auto) PyDaqServer::withSession(Work&& work) {
  // The mutex is held exactly as long as the work runs. Callers in this file pass lambdas with a
  // plain auto return type, so a result is already a value of its own when the mutex is released,
  // even if the session call returned a reference.
  return interruptibly([&]() -> decltype(auto) {
    auto const lock = lockSession(*aliveFlag_);
    return std::forward<Work>(work)(*apiSession_);
  });
}

template <class Work>
decltype(auto) PyDaqServer::withSessionReleased(Work&& work) {
  // For calls that may take long, such as polls: other Python threads run meanwhile. The work must
  // therefore not touch Python objects; arguments are converted before it and results after it.
  return interruptibly([&]() -> decltype(auto) {
    return withoutInterpreterLock([&]() -> decltype(auto) {
      // Taken inside the released section, so it is let go before the interpreter lock is
      // requested again. This thread never holds the mutex while it waits for the interpreter lock
      // at the end.
      auto const lock = lockSession(*aliveFlag_);
      return work(*apiSession_);
    });
  });
}

template <class Work>
decltype(auto) PyDaqServer::withSessionHeld(Work&& work) {
  // Creates modules without the session mutex, so a long poll on another thread does not hold them
  // up. The shared hold admits other holders and excludes only the destructor, which wants it
  // exclusively.
  return withoutInterpreterLock([&]() -> decltype(auto) {
    std::shared_lock const hold(aliveFlag_->sessionHold());
    return work(*apiSession_);
  });
}

// Leaving out the level means level 6 and a DeprecationWarning.
PyDaqServer::PyDaqServer(std::string const& host, unsigned short port) : PyDaqServer(Connect{}, host, port, 6, true) {}

PyDaqServer::PyDaqServer(std::string const& host, unsigned short port, unsigned long apiLevel)
    : PyDaqServer(Connect{}, host, port, apiLevel, false) {}

PyDaqServer::PyDaqServer(Connect, std::string const& host, unsigned short port, unsigned long apiLevel, bool warn) {
  ScopedSpan span(kScope, "qxDAQServer.__init__()");
  // Comes before init: if a warning filter turns the warning into an exception, the constructor
  // ends without having initialised the session.
  if (warn && PyErr_WarnEx(PyExc_DeprecationWarning, kMissingLevelWarning, 1) != 0) throw py::error_already_set();
  apiSession_->init(host, port, apiLevelOf(apiLevel), AdditionalSessionConfig{}, "");
  utils::filesystem::initBoostFilesystemForUnicode();
}

PyDaqServer::~PyDaqServer() {
  // Once the process is exiting (the interpreter's end releases the server),
  // the session is left to the process's end, as a C program's is: the exit
  // has stopped the module threads, and a call the exit gave up (one waiting
  // on a server that stopped answering, say) still uses the session, which
  // can neither go under it nor be waited for.
  if (detail::exitBegun()) {
    static_cast<void>(apiSession_.release());
    return;
  }
  // A module call on another thread may be using the session: the session
  // goes only once that call is done, and later calls find the server gone.
  // Its end stops every module thread it made, without the interpreter lock.
  withoutInterpreterLock([this] {
    {
      // The order matters for waiting: the exclusive hold first waits for module creations under
      // withSessionHeld, then the mutex waits for the call that is running. The flag is killed
      // while both are owned, so no such call can be halfway through when it changes.
      std::unique_lock const hold(aliveFlag_->sessionHold());
      std::lock_guard const lock(aliveFlag_->sessionMutex());
      aliveFlag_->kill();
    }
    // The inner block has ended, so both locks are free during the teardown, and a thread that
    // takes one of them finds the flag killed instead of waiting for the session's end.
    apiSession_.reset();
  });
  aliveFlag_.reset();
}

QXModuleHandle PyDaqServer::makeModuleHandle(CoreModuleType type) {
  return withSessionHeld([type](ApiSession& s) { return s.makeModule(type); });
}

QXModuleHandle PyDaqServer::makeDeprecatedRecorderHandle(double duration, unsigned flags) {
  return withSessionHeld([&](ApiSession& s) { return s.record_deprecated(duration, flags); });
}

void PyDaqServer::connect() {
  withSession([](ApiSession& s) { s.connect(); });
}
void PyDaqServer::disconnect() {
  withSession([this](ApiSession& s) {
    // Counted first: a disconnect that fails part-way has asked every module to end.
    aliveFlag_->countDisconnect();
    s.disconnect();
  });
}
py::str PyDaqServer::host() {
  return pythonText(withSession([](ApiSession& s) { return s.host(); }));
}
unsigned short PyDaqServer::port() {
  return withSession([](ApiSession& s) { return s.port(); });
}
std::uint64_t PyDaqServer::getConnectionAPILevel() {
  return withSession([](ApiSession& s) { return static_cast<std::uint64_t>(s.connectionApiLevel()); });
}
// This call and revision() are static on the session, so they need no lock and answer even while
// another thread polls.
py::str PyDaqServer::version() { return pythonText(ApiSession::version()); }
std::int64_t PyDaqServer::revision() { return ApiSession::revision(); }
void PyDaqServer::update() {
  withSession([](ApiSession& s) { s.update(); });
}
void PyDaqServer::connectDevice(std::string const& dev, std::string const& interface, std::string const& params) {
  ScopedSpan span(kScope, "qxDAQServer.connectDevice()");
  withSession([&](ApiSession& s) { s.connectDevice(dev, interface, params); });
}
void PyDaqServer::disconnectDevice(std::string const& dev) {
  withSession([&](ApiSession& s) { s.disconnectDevice(dev); });
}
void PyDaqServer::echoDevice(std::string const& dev) {
  withSession([&](ApiSession& s) { s.echoDevice(dev); });
}
void PyDaqServer::flush() {
  ScopedSpan span(kScope, "qxDAQServer.flush()");
  withSession([](ApiSession& s) { s.flush(); });
}
void PyDaqServer::sync() {
  ScopedSpan span(kScope, "qxDAQServer.sync()");
  withSession([](ApiSession& s) { s.sync(); });
}
void PyDaqServer::programRt(std::string const& dev, std::string const& filename) {
  withSession([&](ApiSession& s) { s.programRt(dev, filename); });
}

void PyDaqServer::initLogsOnce() {
  // A false result is stored as it is, so the next change of a level tries the initialisation
  // again; after a true one it is skipped.
  if (!logsInitialised_) logsInitialised_ = logging::initLogs("qxPython");
}
void PyDaqServer::setDebugLevel(int severity) {
  // The logs are initialised before the level is set, here and in the console and file variants.
  initLogsOnce();
  logging::setLogLevel(severityOf(severity));
}
void PyDaqServer::setDebugLevelConsole(int severity) {
  initLogsOnce();
  logging::setLogLevelConsole(severityOf(severity));
}
void PyDaqServer::setDebugLevelFile(int severity) {
  initLogsOnce();
  logging::setLogLevelFile(severityOf(severity));
}
void PyDaqServer::setLogPath(std::string const& path) { logging::setLogPathApplication(path); }
py::str PyDaqServer::getLogPath() { return pythonText(logging::getLogPathApplication()); }
void PyDaqServer::writeDebugLog(int severity, std::string const& message) {
  ApiSession::writeDebugLog(severityOf(severity), message);
}
void PyDaqServer::enableLogging(unsigned flags, std::string const& filename, unsigned style) {
  withSession([&](ApiSession& s) { s.enableLogging(flags, filename, style); });
}
void PyDaqServer::disableLogging() {
  withSession([](ApiSession& s) { s.disableLogging(); });
}

double PyDaqServer::getDouble(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getDouble()");
  return withSession([&](ApiSession& s) { return s.getDouble(path); });
}
std::complex<double> PyDaqServer::getComplex(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getComplex()");
  return withSession([&](ApiSession& s) { return s.getComplex(path); });
}
std::int64_t PyDaqServer::getInt(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getInt()");
  return withSession([&](ApiSession& s) { return s.getInt(path); });
}
py::object PyDaqServer::getByte(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getByte()");
  auto const bytes = withSession([&](ApiSession& s) { return s.getByte(path); });
  // The string is built from the byte range, not from a C string, so zero bytes inside the data
  // are kept. The conversion runs after the session mutex has been released.
  return PyData(std::string(bytes.begin(), bytes.end())).object();
}
py::object PyDaqServer::getString(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getString()");
  return PyData(withSession([&](ApiSession& s) { return s.getString(path); })).object();
}
// Same as getString(), down to the trace span, which carries that name.
py::object PyDaqServer::getStringUnicode(std::string const& path) { return getString(path); }
py::object PyDaqServer::getSample(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getSample()");
  return PyData(withSession([&](ApiSession& s) { return s.getSample(path); })).object();
}
py::object PyDaqServer::getDioSample(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getDIO()");
  return PyData(withSession([&](ApiSession& s) { return s.getDioSample(path); })).object();
}
py::object PyDaqServer::getAuxInSample(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getAuxInSample()");
  return PyData(withSession([&](ApiSession& s) { return s.getAuxInSample(path); })).object();
}

void PyDaqServer::setDouble(std::string const& path, double value) {
  ScopedSpan span(kScope, "qxDAQServer.setDouble()");
  withSession([&](ApiSession& s) { s.setDouble(path, value); });
}
void PyDaqServer::setComplex(std::string const& path, std::complex<double> const& value) {
  ScopedSpan span(kScope, "qxDAQServer.setComplex()");
  withSession([&](ApiSession& s) { s.setComplex(path, value); });
}
void PyDaqServer::setInt(std::string const& path, long value) {
  ScopedSpan span(kScope, "qxDAQServer.setInt()");
  withSession([&](ApiSession& s) { s.setInt(path, value); });
}
void PyDaqServer::setByte(std::string const& path, py::object const& value) {
  ScopedSpan span(kScope, "qxDAQServer.setByte()");
  // Converted before the session is locked, so a wrong type fails without waiting for a running
  // call. A str is sent as UTF-8: "é" becomes the two bytes C3 A9.
  std::string const bytes = textArgument(value);
  withSession([&](ApiSession& s) { s.setByte(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end())); });
}
void PyDaqServer::setString(std::string const& path, py::object const& value) {
  ScopedSpan span(kScope, "qxDAQServer.setString()");
  std::string const text = textArgument(value);
  withSession([&](ApiSession& s) { s.setString(path, text); });
}
void PyDaqServer::setVector(std::string const& path, py::object const& value) {
  ScopedSpan span(kScope, "qxDAQServer.setVector()");
  // An object that cannot be converted throws here, before the session is involved.
  QXVectorRef const vector = pythonToQxVector(value);
  withSession([&](ApiSession& s) { s.setVector(path, vector.data, vector.elementType, vector.count); });
}
double PyDaqServer::syncSetDouble(std::string const& path, double value) {
  ScopedSpan span(kScope, "qxDAQServer.syncSetDouble()");
  return withSession([&](ApiSession& s) { return s.syncSetDouble(path, value); });
}
long PyDaqServer::syncSetInt(std::string const& path, long value) {
  ScopedSpan span(kScope, "qxDAQServer.syncSetInt()");
  return withSession([&](ApiSession& s) { return static_cast<long>(s.syncSetInt(path, value)); });
}
void PyDaqServer::syncSetString(std::string const& path, py::object const& value) {
  ScopedSpan span(kScope, "qxDAQServer.syncSetString()");
  std::string const text = textArgument(value);
  withSession([&](ApiSession& s) { s.syncSetString(path, text); });
}
void PyDaqServer::asyncSetDouble(std::string const& path, double value) {
  withSession([&](ApiSession& s) { s.asyncSetDouble(path, value); });
}
void PyDaqServer::asyncSetInt(std::string const& path, long value) {
  withSession([&](ApiSession& s) { s.asyncSetInt(path, value); });
}
void PyDaqServer::asyncSetString(std::string const& path, py::object const& value) {
  std::string const text = textArgument(value);
  withSession([&](ApiSession& s) { s.asyncSetString(path, text); });
}

// Shared by subscribe and unsubscribe, which differ only in the session member they pass as the
// operation.
template <class Operation>
void PyDaqServer::forEachPath(py::object const& path, Operation operation) {
  // The single path has to be tested first: a str is itself a sequence and would otherwise be
  // walked character by character.
  if (isPathText(path)) {
    std::string const text = utf8Argument(path, "The path");
    withSession([&](ApiSession& s) { (s.*operation)(text); });
    return;
  }
  requireSequence(path, "The paths");
  // Items before the first one that is no path take effect.
  std::size_t const n = py::len(path);
  // Each item locks the session anew, so calls of other threads can come in between. With ["/a",
  // 5, "/b"], the operation runs for "/a", then 5 throws "Illegal type" and "/b" is not reached.
  for (std::size_t i = 0; i < n; ++i) {
    py::object item = path[py::int_(i)];
    if (!isPathText(item)) BOOST_THROW_EXCEPTION(Exception("Illegal type"));
    std::string const text = utf8Argument(item, "The path");
    withSession([&](ApiSession& s) { (s.*operation)(text); });
  }
}

void PyDaqServer::subscribe(py::object const& path) {
  ScopedSpan span(kScope, "qxDAQServer.subscribe()");
  // The cast fixes the signature of the member, so the template argument can be deduced even when
  // the name is overloaded.
  forEachPath(path, static_cast<void (ApiSession::*)(std::string const&)>(&ApiSession::subscribe));
}

void PyDaqServer::unsubscribe(py::object const& path) {
  ScopedSpan span(kScope, "qxDAQServer.unsubscribe()");
  forEachPath(path, static_cast<void (ApiSession::*)(std::string const&)>(&ApiSession::unsubscribe));
}

void PyDaqServer::getAsEvent(std::string const& path) {
  ScopedSpan span(kScope, "qxDAQServer.getAsEvent()");
  withSession([&](ApiSession& s) { s.getAsEvent(path); });
}
void PyDaqServer::asyncGetAsEvent(std::string const& path) {
  withSession([&](ApiSession& s) { s.asyncGetAsEvent(path); });
}

void PyDaqServer::set(py::object const& items) {
  ScopedSpan span(kScope, "qxDAQServer.set()");
  requireSequence(items, "The items to set");
  std::size_t const n = py::len(items);
  // Only two or more items form a transaction. A single pair for a shutdown node is therefore
  // accepted and sent as a plain set, while the same pair next to another one raises ValueError.
  if (n >= 2) {
    for (std::size_t i = 0; i < n; ++i) {
      py::object item = items[py::int_(i)];
      // Called only for its error: an item that cannot be iterated raises TypeError here, before
      // pairPath looks for a path in it.
      py::iter(item);
      if (resetsDevice(pairPath(item))) {
        throw py::value_error("Nodes that trigger a device reset may not be set within a transaction. ");
      }
    }
  }
  // Every item is converted, and every path checked, before anything is sent.
  std::vector<SetItem> const collected = collectSetItems(items);
  validatePaths(collected);
  // The work uses only the collected items, so it can run without the interpreter lock. The mutex
  // is held across all of them, which keeps sets of other threads out of the transaction.
  withSessionReleased([&](ApiSession& s) {
    // Covers the empty sequence too: the loop then has nothing to send.
    if (n < 2) {
      SetVisitor visitor{s};
      for (auto const& item : collected) std::visit(visitor, item);
      return;
    }
    TransactionalSetVisitor visitor(s);
    for (auto const& item : collected) std::visit(visitor, item);
    // Called explicitly so that a failure to end the transaction reaches the caller; the
    // destructor would only log it.
    visitor.finalize();
  });
}

// Sends plain sets whatever the number of items, so there is no check for reset nodes. If one set
// throws, the items before it have already been passed to the session and the rest are not sent.
void PyDaqServer::setDeprecated(py::object const& items) {
  std::vector<SetItem> const collected = collectSetItems(items);
  validatePaths(collected);
  withSessionReleased([&](ApiSession& s) {
    SetVisitor visitor{s};
    for (auto const& item : collected) std::visit(visitor, item);
  });
}

void PyDaqServer::setSingle(std::string const& path, py::object const& value) {
  ScopedSpan span(kScope, "qxDAQServer.set()");
  // No session lock is taken here: the server itself is handed on, and a setter called on it locks
  // the mutex, which is not recursive.
  setClassified(*this, path, classifyValue(path, value, false), value);
}

py::object PyDaqServer::listNodes(std::string const& path, py::args const& args, py::kwargs const& kwargs) {
  ScopedSpan span(kScope, "qxDAQServer.listNodes()");
  std::uint32_t const flags = listingFlags("listNodes", args, kwargs, QX_LIST_NODES_ABSOLUTE, kAllListFlags);
  // The names are fetched under the lock, and the Python list is built after it has been released.
  auto const names = withSession([&](ApiSession& s) { return s.listNodes(path, flags); });
  py::list list;
  for (auto const& name : names) list.append(pythonText(name));
  return list;
}

py::object PyDaqServer::listNodesJson(std::string const& path, py::args const& args, py::kwargs const& kwargs) {
  ScopedSpan span(kScope, "qxDAQServer.listNodesJSON()");
  // Differs from listNodes in its default, 0, and in its mask, which drops the bits 0x1, 0x2 and
  // 0x4.
  std::uint32_t const flags = listingFlags("listNodesJSON", args, kwargs, 0, kAllListFlags & ~0x7u);
  auto const json = withSession([&](ApiSession& s) { return s.listNodesJson(path, flags); });
  return pythonText(json.str());
}

void PyDaqServer::nodeHelp(std::string const& path) {
  std::string const text = withSession([&](ApiSession& s) { return s.nodeHelp(path); });
  // py::print writes to Python's sys.stdout, so output redirected there by the user is captured as
  // well.
  py::print(pythonText(text));
}

py::object PyDaqServer::get(std::string const& paths, py::args const& args, py::kwargs const& kwargs) {
  ScopedSpan span(kScope, "qxDAQServer.get()");
  GetArguments const arguments = getArguments(args, kwargs);
  auto nodes = withSession([&](ApiSession& s) { return s.getNodes(paths, arguments.flags); });
  // With default flags, a path that yields no node is an error. With explicit flags the check is
  // skipped and the result may be empty.
  if (!arguments.flagsGiven) {
    // Each path is checked by itself, so one without a match fails the whole call even if the
    // others returned nodes.
    for (auto const& single : splitPaths(paths)) {
      // In the form the session takes it: a path without its leading slash, or with a trailing one, names the
      // nodes it names with them.
      NodePathRegex const pattern(normalizeCopyPath(single));
      bool found = false;
      // Null entries are passed over here, as they are in the conversion to PyData.
      for (auto const& node : nodes) found = found || (node && pattern.match(node->getName()));
      if (!found) {
        throw py::type_error("get() failed to return any node for path '" + single +
                             "' with default flags (settingsonly=True).");
      }
    }
  }
  // Gives the nodes away, so it must come after the check above, which still reads their names.
  return PyData(std::move(nodes), arguments.flat, debugFlag_).object();
}

py::object PyDaqServer::getList(std::string const& path, unsigned flags) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, "getList(...) is deprecated in favor of get(...)", 1) != 0) {
    throw py::error_already_set();
  }
  // The nodes are fetched without the interpreter lock; the lists below are Python objects and are
  // built once it is held again.
  auto const nodes = withSessionReleased([&](ApiSession& s) { return s.getNodes(path, flags); });
  py::list list;
  for (auto const& node : nodes) {
    if (!node) continue;
    // Each node becomes a two-item list of path and value. Two nodes with the same path both stay
    // in the result, where the flat dict of get() keeps only the last.
    py::list pair;
    pair.append(PyData(node->getName()).object());
    pair.append(PythonVisitor(*node, debugFlag_).result());
    list.append(pair);
  }
  return list;
}

py::object PyDaqServer::pollEvent(unsigned timeoutMs) {
  auto const node = withSessionReleased(
      [&](ApiSession& s) { return s.pollEvent(std::chrono::milliseconds(timeoutMs)); });
  py::dict dict;
  // No node, or one without data, gives an empty dict, so a caller sees an expired timeout as an
  // empty result and not as an exception.
  if (node && !node->empty()) dict[pythonText(node->getName())] = PythonVisitor(*node, debugFlag_).result();
  return dict;
}

py::object PyDaqServer::poll(double recordingTimeS, unsigned timeoutMs, unsigned flags, bool flat) {
  ScopedSpan span(kScope, "qxDAQServer.poll()");
  // NaN needs its own test because both comparisons are false for it. The limits are inclusive: 0
  // and 36000 seconds, ten hours, are accepted.
  if (std::isnan(recordingTimeS) || recordingTimeS < 0 || recordingTimeS > 36000) {
    BOOST_THROW_EXCEPTION(Exception("Illegal duration"));
  }
  // 100000 ms, or 100 seconds, is still accepted. The value is unsigned, so there is no lower
  // bound to check.
  if (timeoutMs > 100000) BOOST_THROW_EXCEPTION(Exception("Illegal timeout value"));
  // The records of this poll take the buffers that the last poll's records
  // left, and leave theirs to the next.
  VectorBufferScope buffers;
  // Recording and waiting happen without the interpreter lock, so other Python threads keep
  // running for the whole recording time.
  CoreNodeTree tree = withSessionReleased([&](ApiSession& s) {
    return s.poll(Seconds(recordingTimeS), std::chrono::milliseconds(timeoutMs), flags);
  });
  // Builds Python objects, so it runs between the two released sections. It must finish before the
  // tree is moved into keepPollStorage, because the deferred fills still read the samples from the
  // tree.
  py::object result = pollResult(tree, flat, debugFlag_);
  // The samples are in the arrays now: their memory serves the next poll.
  withSessionReleased([&](ApiSession& s) { s.keepPollStorage(std::move(tree)); });
  return result;
}

}  // namespace tolva
