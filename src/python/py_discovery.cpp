#include "python/py_discovery.h"

#include "base/logging/logger.h"
#include "python/py_data.h"

namespace py = pybind11;

namespace tolva {

py::list PyDiscovery::findAll() {
  auto const ids = connectivity_.findAll();
  py::list list;
  for (auto const& id : ids) {
    PyObject* text = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    list.append(py::reinterpret_steal<py::str>(text));
  }
  return list;
}

std::string PyDiscovery::find(std::string const& address) { return connectivity_.find(address); }

py::object PyDiscovery::get(std::string const& id) const { return PyData(connectivity_.get(id)).release(); }

void PyDiscovery::setDebugLevel(int severity) {
  if (!logsInitialised_) logsInitialised_ = logging::initLogs("qxPythonDiscovery");
  logging::setLogLevel(static_cast<logging::Severity>(severity));
}

}  // namespace tolva
