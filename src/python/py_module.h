#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "python/py_daq_server.h"
#include "python/python_values.h"
#include "session/api_session.h"

namespace tolva {

// The object behind the Python class ModuleBase: a thin handle on a module of
// the session of the server object that created it. It does not keep the
// server alive; the shared liveness record tells it whether the server (and
// with it the session) is still there, and its session hold is taken by every
// call that reaches the session. A module ends with its session's disconnect: the
// object then raises "Illegal handle." on every call, since its handle may
// name a module made since. Copies share the module handle; the last copy of
// a module that still lives clears the module.
class PyModuleBase {
 public:
  PyModuleBase(ApiSession& session, QXModuleHandle handle, std::shared_ptr<PyDaqServerAlive> alive);
  virtual ~PyModuleBase();

  PyModuleBase(PyModuleBase const&) = default;
  PyModuleBase(PyModuleBase&&) noexcept = default;
  PyModuleBase& operator=(PyModuleBase const&) = delete;
  PyModuleBase& operator=(PyModuleBase&&) = delete;

  void execute();
  void trigger();
  bool finished();
  void finish();
  // A one-element float64 array.
  pybind11::object progress();
  // Ends the module and drops this object's handle; without a handle it does
  // nothing.
  void clear();
  void save(std::string const& fileName);
  void subscribe(std::string const& path);
  void unsubscribe(std::string const& path);
  pybind11::object read(bool flat);
  pybind11::object get(std::string const& path, bool flat);
  std::int64_t getInt(std::string const& path);
  double getDouble(std::string const& path);
  pybind11::object getString(std::string const& path);
  pybind11::object getStringUnicode(std::string const& path);
  void setSingle(std::string const& path, pybind11::object const& value);
  // Converts every pair first, then sets them one by one without the
  // interpreter lock; a set that fails leaves the earlier ones applied.
  void set(pybind11::object const& items);
  void nodeHelp(std::string const& path);
  pybind11::object listNodes(std::string const& path, pybind11::args const& args, pybind11::kwargs const& kwargs);
  pybind11::object listNodesJson(std::string const& path, pybind11::args const& args,
                                 pybind11::kwargs const& kwargs);

  // The typed setters behind set(); each checks the server and the handle
  // and may run with or without the interpreter lock.
  void setDouble(std::string const& path, double value);
  void setComplex(std::string const& path, std::complex<double> const& value);
  void setInt(std::string const& path, long value);
  void setString(std::string const& path, std::wstring const& value);
  void setVector(std::string const& path, pybind11::object const& value);
  void setVectorRaw(std::string const& path, void const* data, QXVectorElementType_enum type, std::size_t count);

 private:
  // Throws "Main tolva.core interface was removed. Calls to module are
  // illegal." once the server object is gone.
  void checkAlive() const;
  QXModuleHandle checkedHandle() const;
  // Runs `work(session, handle)` under the session hold after both checks,
  // all of it without the interpreter lock (a module call may wait for its
  // module's thread or for the server while other Python threads go on); the
  // server is looked at again once the hold is taken.
  template <class Work>
  decltype(auto) withSession(Work&& work);

  // Whether the module ended with a disconnect of its session.
  bool endedWithSession() const;
  // withSession(work), then, with the interpreter lock, warnOfWait with the module's wait notice.
  template <class Work>
  auto withWaitNotice(Work&& work);
  // With the interpreter lock: a RuntimeWarning with `notice`, what the module's thread waits for without end,
  // once per wait.
  void warnOfWait(std::string const& notice);

  ApiSession& apiSession_;
  std::shared_ptr<QXModuleHandle> moduleHandle_;
  std::shared_ptr<PyDaqServerAlive> aliveFlag_;
  // The session's disconnect count when the module was made.
  std::uint64_t disconnects_;
  // The wait last warned of, shared by the copies of the object.
  std::shared_ptr<std::string> waitWarned_ = std::make_shared<std::string>();
};

// One class per module type, so that each Python module class has a C++ type
// of its own.
template <CoreModuleType T>
class PyModule : public PyModuleBase {
 public:
  static constexpr CoreModuleType type = T;
  using PyModuleBase::PyModuleBase;
  PyModule(PyModule const&) = default;
  PyModule(PyModule&&) noexcept = default;
  ~PyModule() override = default;
};

// Applies one converted set item to a module.
template <class Module>
struct SetModuleVisitor {
  Module& module;

  void operator()(PathValue<std::wstring> const& item) const { module.setString(item.path, item.value); }
  void operator()(PathValue<double> const& item) const { module.setDouble(item.path, item.value); }
  void operator()(PathValue<std::complex<double>> const& item) const { module.setComplex(item.path, item.value); }
  void operator()(PathValue<long> const& item) const { module.setInt(item.path, item.value); }
  void operator()(PathValue<QXVectorRef> const& item) const {
    module.setVectorRaw(item.path, item.value.data, item.value.elementType, item.value.count);
  }
};

template <class Module>
Module PyDaqServer::makePyModule() {
  QXModuleHandle const handle = makeModuleHandle(Module::type);
  return Module(apiSession(), handle, alive());
}

// Defines ModuleBase and the twelve module classes on `module`, module-local
// ones when `moduleLocal` is set.
void defineModuleClasses(pybind11::module_& module, bool moduleLocal = false);

// Adds the module factories, one per module class, and the deprecated
// creators with arguments to the class qxDAQServer of `module`.
void defMakeModuleMethods(pybind11::module_& module);

// The warning of the deprecated creators: a DeprecationWarning, a debug-log
// record and, while the debug log is off, a line on standard error.
void warnDeprecatedModuleCreationArgs();

}  // namespace tolva
