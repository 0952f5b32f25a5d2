// The module classes of the Python face in the test-only module: its own
// qxDAQServer and module classes (module-local, so that they do not meet
// those of tolva.core._core), whose sessions create their modules through this
// module's factory: a module that records what reaches it.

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
// integer "savedbytes". Its progress is 0.5.
class RecordingModule : public BasicCoreModule {
 public:
  RecordingModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session)
      : BasicCoreModule(std::move(name), carrier, session, "", "") {
    auto factory = paramFactory();
    factory.makeParam<ModuleParamDouble>(x_, "x", ParamLimits<double>{}, 0.0);
    factory.makeParam<ModuleParamInt>(count_, "count", ParamLimits<long>{}, 0L);
    factory.makeParam<ModuleParamString>(text_, "text", {}, std::string());
    factory.makeParam<ModuleParamVector<double>>(vector_, "vector", {}, std::vector<double>{});
    factory.makeParam<ModuleParamInt>(saved_, "savedbytes", ParamLimits<long>{}, 0L, paramReadOnly);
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
  std::shared_ptr<ModuleParamInt> saved_;
};

class RecordingFactory : public ModuleFactory {
 public:
  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, std::string const&, std::string const&) override {
    journal().add("create " + getModuleApiName(type, ApiType::C));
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
  module.def("module_journal", [] { return journal().take(); });
}

}  // namespace tolva
