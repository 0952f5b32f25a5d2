// The module factories of qxDAQServer, one per module class and named as the
// Python naming names the module type, and the deprecated creators that still
// take arguments.

#include <array>
#include <iostream>
#include <string>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"
#include "base/utils/module_names.h"
#include "python/py_module.h"

namespace py = pybind11;

namespace tolva {
namespace {

using T = CoreModuleType;

// The module types with a Python class, in the order their factories are
// defined.
constexpr std::array pythonModules{T::Sweeper,       T::ZoomFft,         T::Recorder, T::PidAdvisor,
                                   T::PrecompensationAdvisor, T::DeviceSettings, T::Awg, T::Impedance,
                                   T::MultiDeviceSync, T::Scope,           T::DataAcquisition, T::QuantumAnalyzer};

// Goes out as a Python warning, as a log record and, without logging, on stderr. The timeout is
// ignored because the deprecated creators leave that parameter unnamed and never read it.
constexpr char const* kDeprecationText = "Use of arguments during module creation is deprecated, timeout value ignored.";
constexpr char const* kRecorderText = "For duration and flags set 'buffersize' and 'flags' params on the created module.";

// Calls `visit.template operator()<PyModule<type>>()` for the module classes;
// any other type throws "Request to create unknown module (type <n>).".
struct MakeModuleDispatcher {
  // Turns a type known only at run time into a class known at compile time: each case instantiates
  // the visitor's body for its own class. T::Awg, for example, runs the visitor with
  // PyModule<T::Awg>. The class cannot be deduced from an argument, so it is passed explicitly as
  // the template argument.
  template <class Visit>
  static void dispatch(CoreModuleType type, Visit&& visit) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a module type is added. A type listed in pythonModules needs a returning case here, or
    // defining its factory throws.
    switch (type) {
      case T::Sweeper: return visit.template operator()<PyModule<T::Sweeper>>();
      case T::ZoomFft: return visit.template operator()<PyModule<T::ZoomFft>>();
      case T::Recorder: return visit.template operator()<PyModule<T::Recorder>>();
      case T::PidAdvisor: return visit.template operator()<PyModule<T::PidAdvisor>>();
      case T::DeviceSettings: return visit.template operator()<PyModule<T::DeviceSettings>>();
      case T::PrecompensationAdvisor: return visit.template operator()<PyModule<T::PrecompensationAdvisor>>();
      case T::Awg: return visit.template operator()<PyModule<T::Awg>>();
      case T::Impedance: return visit.template operator()<PyModule<T::Impedance>>();
      case T::MultiDeviceSync: return visit.template operator()<PyModule<T::MultiDeviceSync>>();
      case T::Scope: return visit.template operator()<PyModule<T::Scope>>();
      case T::DataAcquisition: return visit.template operator()<PyModule<T::DataAcquisition>>();
      case T::QuantumAnalyzer: return visit.template operator()<PyModule<T::QuantumAnalyzer>>();
      case T::PllAdvisor:
      case T::SaveEngine: break;
    }
    // Reached by the types whose case only breaks and by a value that matches no case.
    error(type);
  }
  [[noreturn]] static void error(CoreModuleType type) {
    BOOST_THROW_EXCEPTION(Exception("Request to create unknown module (type " +
                                    std::to_string(static_cast<std::int32_t>(type)) + ")."));
  }
};

// Reads the name from the registered Python class, so the text follows the class name Python users
// see.
std::string factoryDoc(py::handle moduleClass) {
  return "Create a " + py::cast<std::string>(moduleClass.attr("__name__")) +
         " object.\n\nThis will start a thread for running an asynchronous module.\n\nReturns:\n    Created module "
         "instance.";
}

constexpr char const* kTimeoutArgDoc = "\n\nArgs:\n  timeout_ms: Ignored.";

}  // namespace

void warnDeprecatedModuleCreationArgs() {
  std::string const warning = std::string("Warning: ") + kDeprecationText;
  // A nonzero result means that a warning filter turned the warning into an exception. It is
  // passed on at once, so nothing is logged and the calling creator makes no module.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
  TOLVA_LOG(warning) << kDeprecationText;
  if (!logging::isEnabled()) std::cerr << warning << std::endl;
}

PyModule<T::Recorder> PyDaqServer::record_deprecated(double durationS, unsigned, unsigned flags) {
  warnDeprecatedModuleCreationArgs();
  TOLVA_LOG(warning) << kRecorderText;
  if (!logging::isEnabled()) {
    std::cerr << "Warning: " << kDeprecationText << "\n         " << kRecorderText << std::endl;
  }
  // Duration and flags have to reach the session when the recorder is made, so this creator builds
  // the handle itself and wraps it, where the other deprecated creators use makePyModule.
  QXModuleHandle const handle = makeDeprecatedRecorderHandle(durationS, flags);
  return PyModule<T::Recorder>(apiSession(), handle, alive());
}

// The argument only selects this overload: the module comes from the same makePyModule call that
// the factory without arguments is bound to.
PyModule<T::Sweeper> PyDaqServer::sweep_deprecated(long) {
  warnDeprecatedModuleCreationArgs();
  return makePyModule<PyModule<T::Sweeper>>();
}

PyModule<T::ZoomFft> PyDaqServer::zoomFft_deprecated(long) {
  warnDeprecatedModuleCreationArgs();
  return makePyModule<PyModule<T::ZoomFft>>();
}

PyModule<T::DeviceSettings> PyDaqServer::deviceSettings_deprecated(long) {
  warnDeprecatedModuleCreationArgs();
  return makePyModule<PyModule<T::DeviceSettings>>();
}

PyModule<T::PidAdvisor> PyDaqServer::pidAdvisor_deprecated(long) {
  warnDeprecatedModuleCreationArgs();
  return makePyModule<PyModule<T::PidAdvisor>>();
}

void defMakeModuleMethods(py::module_& module) {
  // The server class must already be an attribute of the module, otherwise this lookup throws. The
  // borrowed class_ handle lets methods be added to the existing class.
  auto server = py::reinterpret_borrow<py::class_<PyDaqServer>>(module.attr("qxDAQServer"));
  for (CoreModuleType const type : pythonModules) {
    std::string const name = getModuleApiName(type, ApiType::Python);
    MakeModuleDispatcher::dispatch(type, [&]<class Module>() {
      // py::type::of throws for a class pybind11 does not know, so the module classes must be
      // registered before this function runs.
      std::string const doc = factoryDoc(py::type::of<Module>());
      // pybind11 copies the name and the doc text while it defines the method, so both strings
      // need to live only until def returns.
      server.def(name.c_str(), &PyDaqServer::makePyModule<Module>, doc.c_str());
    });
  }
  // Where a name is already defined, pybind11 adds an overload and tries it after the earlier one:
  // sweep() finds the factory, sweep(10) fails there and lands in sweep_deprecated. For record,
  // record(5.0, 100) runs with flags 1, while record(5.0) matches neither form because timeout_ms
  // has no default.
  server
      .def("record", &PyDaqServer::record_deprecated, py::arg("duration_s"), py::arg("timeout_ms"),
           py::arg("flags") = 1u,
           "DEPRECATED, use record() without arguments.\n\nArgs:\n"
           "  duration_s: Maximum recording time for single triggers in seconds;\n"
           "    superseded by the module parameter 'buffersize'.\n"
           "  timeout_ms: Ignored.\n"
           "  flags: Superseded by the module parameter 'flags':\n"
           "    FILL   = 0x0001: Fill holes.\n"
           "    ALIGN  = 0x0002: Align data that contains a timestamp.\n"
           "    THROW  = 0x0004: Throw EOFError exception if sample loss is detected.\n"
           "    DETECT = 0x0008: Detect data loss holes.")
      .def("sweep", &PyDaqServer::sweep_deprecated, py::arg("timeout_ms"),
           (std::string("DEPRECATED, use sweep() without arguments.") + kTimeoutArgDoc).c_str())
      .def("zoomFFT", &PyDaqServer::zoomFft_deprecated, py::arg("timeout_ms"),
           (std::string("DEPRECATED, use zoomFFT() without arguments.") + kTimeoutArgDoc).c_str())
      .def("deviceSettings", &PyDaqServer::deviceSettings_deprecated, py::arg("timeout_ms"),
           (std::string("DEPRECATED, use deviceSettings() without arguments.") + kTimeoutArgDoc).c_str())
      .def("pidAdvisor", &PyDaqServer::pidAdvisor_deprecated, py::arg("timeout_ms"),
           (std::string("DEPRECATED, use pidAdvisor() without arguments.") + kTimeoutArgDoc).c_str());
}

}  // namespace tolva
