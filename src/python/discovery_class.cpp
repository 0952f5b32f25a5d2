// The class qxDiscovery as Python sees it: its methods, argument names and
// docstrings.

#include "python/py_discovery.h"

namespace py = pybind11;

namespace tolva {

// The type is registered without py::module_local, so pybind11 shares it between extension modules
// and refuses a second registration: call this once per process.
void defineDiscovery(py::module_& module) {
  // The names in py::arg are the Python keywords too, so renaming dev breaks callers that write
  // find(dev=...). No call guard is set: each method starts with the interpreter lock held.
  py::class_<PyDiscovery>(module, "qxDiscovery", "Class to find devices and get their connectivity properties.")
      .def(py::init<>())
      .def("findAll", &PyDiscovery::findAll,
           "Return a list of all discoverable devices.\n\n"
           "Returns:\n  List of all discoverable devices.")
      .def("find", &PyDiscovery::find, py::arg("dev"),
           "Return the device id for a given device address.\n\n"
           "Args:\n  dev: Device address string e.g. JVLI-DEV2000.\n\n"
           "Returns:\n  Device id.")
      .def("get", &PyDiscovery::get, py::arg("dev"),
           "Return the device properties for a given device id.\n\n"
           "Args:\n  dev: Device id string e.g. DEV2000.\n\n"
           "Returns:\n  Device properties.")
      .def("setDebugLevel", &PyDiscovery::setDebugLevel, py::arg("severity"),
           "Set debug level.\n\n"
           "Args:\n  severity: debug level (0 trace to 6 fatal).");
}

}  // namespace tolva
