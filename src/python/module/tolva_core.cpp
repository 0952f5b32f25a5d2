// The extension module tolva.core._core: the order in which its parts are set up.

#include <pybind11/pybind11.h>

#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "base/utils/version/meridan_version.h"
#include "modules/factory/module_factory.h"
#include "session/api_session.h"
#include "session/module_exit.h"
#include "python/interpreter_lock.h"
#include "python/list_enum.h"
#include "python/numpy_api.h"
#include "python/py_daq_server.h"
#include "python/py_discovery.h"
#include "python/py_module.h"
#include "python/py_error.h"
#include "python/tracing/tolva_core_tracing.h"
#include "python/wavl_compiler.h"

namespace py = pybind11;

namespace {

// Python versions past their end of life, with the date it was reached.
void warnIfEndOfLife() {
  std::map<std::pair<int, int>, std::string> const endOfLife{{{3, 7}, "2023-06-27"}};
  auto const found = endOfLife.find({PY_MAJOR_VERSION, PY_MINOR_VERSION});
  if (found == endOfLife.end()) return;
  std::string const version = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  std::string const message = "Python " + version + " reached its end of life on " + found->second +
                              ".\nPlease upgrade your Python version as it will not be maintained after that date."
                              "\nA future version of Meridan will drop support for Python " +
                              version + ".";
  // The import goes on whatever becomes of the warning.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message.c_str(), 1) != 0) PyErr_Clear();
  std::cout << "DEPRECATION: " << message << std::endl;
}

// Module threads end before the interpreter does: a daemon thread may keep a
// server object, and with it its modules, alive to the end of the process.
void stopModulesAtInterpreterExit() {
  py::module_::import("atexit").attr("register")(py::cpp_function(
      [] { tolva::withoutInterpreterLock([] { tolva::detail::stopModulesForExit(); }); }));
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  tolva::importNumpyArray();

  module.attr("__doc__") = "Quenvar Meridan Python API Driver.";
  module.attr("__version__") = tolva::MeridanVersion::versionString;
  module.attr("__commit_hash__") = tolva::MeridanVersion::commitHash;

  tolva::makeErrorModule(module);
  tolva::tracing::python::makeTracingModule(module);

  py::dict modules = py::module_::import("sys").attr("modules");
  modules["tolva.core.errors"] = module.attr("errors");
  modules["tolva.core._tracing"] = module.attr("_tracing");

  // Only the first face to start in a process names it.
  tolva::ApiSession::setApiType(tolva::ApiType::Python);
  tolva::makeWavlCompiler(module, "compile_wavl", true);
  // The sessions create their modules through it from now on.
  tolva::modules::installCoreModuleFactoryOnce();
  stopModulesAtInterpreterExit();
  tolva::defineDiscovery(module);
  tolva::defineDaqServer(module);
  tolva::defineModuleClasses(module);
  tolva::defMakeModuleMethods(module);

  warnIfEndOfLife();
  tolva::defineListEnum(module);
}
