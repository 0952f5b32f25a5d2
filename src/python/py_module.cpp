#include "python/py_module.h"

#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "python/call_arguments.h"
#include "python/interpreter_lock.h"
#include "python/py_data.h"
#include "python/python_text.h"
#include "session/module_exit.h"

namespace py = pybind11;

namespace tolva {
namespace {

// The listing arguments of the module methods: at most one positional flags
// value.
std::uint32_t moduleListingFlags(char const* method, py::args const& args, py::kwargs const& kwargs,
                                 std::uint32_t defaults, std::uint32_t allowed) {
  if (args.size() > 1) {
    unsignedArgument(args[0], std::string(method) + "() flags");
    throw py::type_error(std::string(method) + "() takes 1 optional positional arguments but more were given");
  }
  return listingFlags(method, args, kwargs, defaults, allowed);
}

}  // namespace

PyModuleBase::PyModuleBase(ApiSession& session, QXModuleHandle handle, std::shared_ptr<PyDaqServerAlive> alive)
    : apiSession_(session),
      moduleHandle_(std::make_shared<QXModuleHandle>(handle)),
      aliveFlag_(std::move(alive)),
      disconnects_(aliveFlag_ ? aliveFlag_->disconnects() : 0) {}

PyModuleBase::~PyModuleBase() {
  // Once the process is exiting (the interpreter's end releases the module), the module is left to the
  // process's end, as its server's session is: the exit has stopped its thread, or given up a thread held by a
  // request to a server that stopped answering, which a clear would wait for again, up to its join time-out.
  if (detail::exitBegun()) return;
  // A module whose server is gone, or whose session was disconnected, ended with that session; its handle may
  // name another module now.
  if (aliveFlag_ && aliveFlag_->isAlive() && !endedWithSession() && moduleHandle_ && moduleHandle_.use_count() == 1) {
    try {
      clear();
    } catch (...) {
      logException(logging::Severity::debug, std::current_exception(), "PyModuleBase dtor");
    }
  }
}

void PyModuleBase::checkAlive() const {
  if (!aliveFlag_ || !aliveFlag_->isAlive()) {
    BOOST_THROW_EXCEPTION(Exception("Main tolva.core interface was removed. Calls to module are illegal."));
  }
}

bool PyModuleBase::endedWithSession() const { return aliveFlag_ && aliveFlag_->disconnects() != disconnects_; }

QXModuleHandle PyModuleBase::checkedHandle() const {
  if (!moduleHandle_ || endedWithSession()) BOOST_THROW_EXCEPTION(Exception("Illegal handle."));
  return *moduleHandle_;
}

template <class Work>
decltype(auto) PyModuleBase::withSession(Work&& work) {
  checkAlive();
  QXModuleHandle const handle = checkedHandle();
  // The whole call runs without the interpreter lock, and without the session
  // lock: a module call may wait for its module's thread or for the server,
  // and neither the main session nor the other modules wait for it.
  return withoutInterpreterLock([&]() -> decltype(auto) {
    std::shared_lock const hold(aliveFlag_->sessionHold());
    // The server may have gone, or the session been disconnected, while this call waited. The handle object
    // is not read here: another thread's clear() drops it with the interpreter lock, which this thread does
    // not hold; the session then finds no module under the handle.
    checkAlive();
    if (endedWithSession()) BOOST_THROW_EXCEPTION(Exception("Illegal handle."));
    return work(apiSession_, handle);
  });
}

void PyModuleBase::execute() {
  withSession([](ApiSession& s, QXModuleHandle h) { s.execute(h); });
}
void PyModuleBase::trigger() {
  withSession([](ApiSession& s, QXModuleHandle h) { s.trigger(h); });
}
template <class Work>
auto PyModuleBase::withWaitNotice(Work&& work) {
  std::string notice;
  auto const result = withSession([&](ApiSession& s, QXModuleHandle h) {
    // The notice first: one that tells of a failure comes with that failure carried, which the read then raises.
    notice = s.waitNotice(h);
    return work(s, h);
  });
  warnOfWait(notice);
  return result;
}

bool PyModuleBase::finished() {
  return withWaitNotice([](ApiSession& s, QXModuleHandle h) { return s.finished(h); });
}
void PyModuleBase::finish() {
  withSession([](ApiSession& s, QXModuleHandle h) { s.finish(h); });
}
py::object PyModuleBase::progress() {
  double const value = withWaitNotice([](ApiSession& s, QXModuleHandle h) { return s.progress(h); });
  return PyData(value).object();
}

void PyModuleBase::warnOfWait(std::string const& notice) {
  // Once per wait: a loop that polls finished() hears of it without the log.
  if (notice == *waitWarned_) return;
  *waitWarned_ = notice;
  if (notice.empty()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, notice.c_str(), 1) < 0) throw py::error_already_set();
}

void PyModuleBase::clear() {
  checkAlive();
  if (!moduleHandle_) return;
  // Ended with its session: there is nothing of it left to clear.
  if (endedWithSession()) {
    moduleHandle_.reset();
    return;
  }
  // A clear that reports a save the module could not write has removed the module all the same.
  bool gone = false;
  try {
    withSession([&gone](ApiSession& s, QXModuleHandle h) {
      try {
        s.clear(h);
      } catch (...) {
        gone = !s.apiSessionState().moduleMap.contains(h);
        throw;
      }
    });
  } catch (...) {
    if (gone) moduleHandle_.reset();
    throw;
  }
  moduleHandle_.reset();
}

void PyModuleBase::save(std::string const& fileName) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.save(h, fileName); });
}
void PyModuleBase::subscribe(std::string const& path) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.subscribe(h, path); });
}
void PyModuleBase::unsubscribe(std::string const& path) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.unsubscribe(h, path); });
}

py::object PyModuleBase::read(bool flat) {
  CoreNodeTree tree;
  // A read that waits on what will not come (a zoom FFT given demodulator records, say) is told why, as
  // finished() and progress() are.
  std::string notice;
  withWaitNotice([&](ApiSession& s, QXModuleHandle h) {
    s.read(h, tree);
    notice = s.takeDataNotice(h);
    return true;
  });
  auto result = PyData(tree, flat, false).object();
  // Once a run: what the results lack (the module said it once).
  if (!notice.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, notice.c_str(), 1) < 0) throw py::error_already_set();
  return result;
}

py::object PyModuleBase::get(std::string const& path, bool flat) {
  CoreNodeTree const tree = withSession([&](ApiSession& s, QXModuleHandle h) { return s.get(h, path); });
  return PyData(tree, flat, false).object();
}

std::int64_t PyModuleBase::getInt(std::string const& path) {
  return withSession([&](ApiSession& s, QXModuleHandle h) { return s.getInt(h, path); });
}
double PyModuleBase::getDouble(std::string const& path) {
  return withSession([&](ApiSession& s, QXModuleHandle h) { return s.getDouble(h, path); });
}
py::object PyModuleBase::getString(std::string const& path) {
  return pythonText(withSession([&](ApiSession& s, QXModuleHandle h) { return s.getString(h, path); }));
}
py::object PyModuleBase::getStringUnicode(std::string const& path) { return getString(path); }

void PyModuleBase::setDouble(std::string const& path, double value) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.setDouble(h, path, value); });
}
void PyModuleBase::setComplex(std::string const& path, std::complex<double> const& value) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.setComplex(h, path, value); });
}
void PyModuleBase::setInt(std::string const& path, long value) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.setInt(h, path, value); });
}
void PyModuleBase::setString(std::string const& path, std::wstring const& value) {
  std::string const bytes = wideTextBytes(value);
  withSession([&](ApiSession& s, QXModuleHandle h) { s.setByte(h, path, bytes); });
}
void PyModuleBase::setVector(std::string const& path, py::object const& value) {
  checkAlive();
  QXVectorRef const vector = pythonToQxVector(value);
  setVectorRaw(path, vector.data, vector.elementType, vector.count);
}
void PyModuleBase::setVectorRaw(std::string const& path, void const* data, QXVectorElementType_enum type,
                                std::size_t count) {
  withSession([&](ApiSession& s, QXModuleHandle h) { s.setVector(h, path, data, type, count); });
}

void PyModuleBase::setSingle(std::string const& path, py::object const& value) {
  setClassified(*this, path, classifyValue(path, value, false), value);
}

void PyModuleBase::set(py::object const& items) {
  checkAlive();
  std::vector<SetItem> const collected = collectSetItems(items);
  withoutInterpreterLock([&] {
    SetModuleVisitor<PyModuleBase> const visitor{*this};
    for (auto const& item : collected) std::visit(visitor, item);
  });
}

void PyModuleBase::nodeHelp(std::string const& path) {
  std::string const text = withSession([&](ApiSession& s, QXModuleHandle h) { return s.nodeHelp(h, path); });
  py::print(pythonText(text));
}

py::object PyModuleBase::listNodes(std::string const& path, py::args const& args, py::kwargs const& kwargs) {
  checkAlive();
  std::uint32_t const flags = moduleListingFlags("listNodes", args, kwargs, QX_LIST_NODES_ABSOLUTE, kAllListFlags);
  auto const names = withSession([&](ApiSession& s, QXModuleHandle h) { return s.listNodes(h, path, flags); });
  py::list list;
  for (auto const& name : names) list.append(pythonText(name));
  return list;
}

py::object PyModuleBase::listNodesJson(std::string const& path, py::args const& args, py::kwargs const& kwargs) {
  checkAlive();
  std::uint32_t const flags = moduleListingFlags("listNodesJSON", args, kwargs, 0, kAllListFlags & ~0x7u);
  return pythonText(withSession([&](ApiSession& s, QXModuleHandle h) { return s.listNodesJson(h, path, flags); }));
}

}  // namespace tolva
