#include "python/py_discovery.h"

#include "base/logging/logger.h"
#include "python/py_data.h"
#include "python/python_text.h"

namespace py = pybind11;

namespace tolva {

py::list PyDiscovery::findAll() {
  auto const ids = connectivity_.findAll();
  py::list list;
  for (auto const& id : ids) {
    list.append(pythonText(id));
  }
  return list;
}

py::str PyDiscovery::find(std::string const& address) { return pythonText(connectivity_.find(address)); }

py::object PyDiscovery::get(std::string const& id) const { return PyData(connectivity_.get(id)).release(); }

void PyDiscovery::setDebugLevel(int severity) {
  if (!logsInitialised_) logsInitialised_ = logging::initLogs("qxPythonDiscovery");
  logging::setLogLevel(static_cast<logging::Severity>(severity));
}

}  // namespace tolva
