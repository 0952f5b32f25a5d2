// The module classes of the Python face in the test-only module: its own
// qxDAQServer and module classes (module-local, so that they do not meet
// those of tolva.core._core), whose sessions create their modules through this
// module's factory: the real save engine, or a module that records what
// reaches it.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <complex>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/framework/basic_core_module.h"
#include "modules/factory/module_factory.h"
#include "modules/framework/module_param_vector.h"
#include "python/py_daq_server.h"
#include "python/py_module.h"
#include "session/module_factory.h"

namespace py = pybind11;

namespace tolva {
namespace {

// What the modules of this module were asked to do, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

Journal& journal() {
  static Journal instance;
  return instance;
}

template <class Value>
std::string describe(char const* kind, std::string const& path, Value const& value) {
  std::ostringstream out;
  out << "set " << kind << ' ' << path << ' ' << value;
  return out.str();
}

// A module of the given type name with parameters of each kind: double "x",
// integer "count", text "text", a double vector "vector" and the read-only
// Its progress is 0.5.
class RecordingModule : public BasicCoreModule {
 public:
  RecordingModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session)
      : BasicCoreModule(std::move(name), carrier, session, "", "") {
    auto factory = paramFactory();
    factory.makeParam<ModuleParamDouble>(x_, "x", ParamLimits<double>{}, 0.0);
    factory.makeParam<ModuleParamInt>(count_, "count", ParamLimits<long>{}, 0L);
    factory.makeParam<ModuleParamString>(text_, "text", {}, std::string());
    factory.makeParam<ModuleParamVector<double>>(vector_, "vector", {}, std::vector<double>{});
  }

  void run() override {
    handleExternalRequests();
    sleepFor(std::chrono::milliseconds(1));
  }
  double doProgress() const override { return 0.5; }

 protected:
  void doExecute() override {
    journal().add("execute");
    BasicCoreModule::doExecute();
  }
  void doSet(std::string const& path, std::string const& value) override {
    journal().add(describe("text", path, value));
    BasicCoreModule::doSet(path, value);
  }
  void doSet(std::string const& path, std::int64_t value) override {
    journal().add(describe("int", path, value));
    BasicCoreModule::doSet(path, value);
  }
  void doSet(std::string const& path, double value) override {
    journal().add(describe("double", path, value));
    BasicCoreModule::doSet(path, value);
  }
  void doSet(std::string const& path, std::complex<double> const& value) override {
    journal().add(describe("complex", path, value));
  }
  void doSet(std::string const& path, CoreVectorData const& value) override {
    journal().add(describe("vector", path, value.getSize()));
    BasicCoreModule::doSet(path, value);
  }

 private:
  std::shared_ptr<ModuleParamDouble> x_;
  std::shared_ptr<ModuleParamInt> count_;
  std::shared_ptr<ModuleParamString> text_;
  std::shared_ptr<ModuleParamVector<double>> vector_;
};

class RecordingFactory : public ModuleFactory {
 public:
  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, std::string const& directory,
                                         std::string const& sessionDirectory) override {
    journal().add("create " + getModuleApiName(type, ApiType::C));
    if (type == CoreModuleType::SaveEngine) {
      return modules::makeModule(type, carrier, session, directory, sessionDirectory);
    }
    auto module = std::make_shared<RecordingModule>(getModuleApiName(type, ApiType::C), carrier, session);
    module->start();
    return module;
  }
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double duration, PollFlags flags,
                                                           std::string const& directory,
                                                           std::string const& sessionDirectory) override {
    std::ostringstream out;
    out << "recorder " << duration << ' ' << static_cast<unsigned>(flags);
    journal().add(out.str());
    return makeModule(CoreModuleType::Recorder, carrier, session, directory, sessionDirectory);
  }
};

}  // namespace

void defineModuleSupport(py::module_& module) {
  installModuleFactory(std::make_shared<RecordingFactory>());
  auto server = module.def_submodule("server", "qxDAQServer and the module classes, with recording modules.");
  defineDaqServer(server, true);
  defineModuleClasses(server, true);
  defMakeModuleMethods(server);
  // No face creates the save engine; the tests reach it through this.
  using SaveEngineModule = PyModule<CoreModuleType::SaveEngine>;
  py::class_<SaveEngineModule, PyModuleBase>(server, "SaveEngineModule", py::module_local());
  server.def(
      "save_engine", [](PyDaqServer& daq) { return daq.makePyModule<SaveEngineModule>(); }, py::arg("daq"),
      "Creates the real save engine through this module's factory.");
  module.def("module_journal", [] { return journal().take(); });
}

}  // namespace tolva
