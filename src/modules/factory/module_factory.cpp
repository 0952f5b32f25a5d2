/*
 * Turns a module type into a running module. makeModule checks the type's number, picks the class
 * in a switch and hands the new object to startModule, which starts it and returns it as a
 * CoreModule pointer. CoreModuleFactory offers the same two creators to the sessions through the
 * ModuleFactory interface and keeps no state of its own, and installCoreModuleFactoryOnce puts one
 * such factory in place.
 */
#include "modules/factory/module_factory.h"

#include <cstdint>
#include <mutex>
#include <ostream>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "modules/advisors/pid/pid_advisor.h"
#include "modules/advisors/pll/pll_advisor.h"
#include "modules/advisors/precomp/precomp_advisor.h"
#include "modules/awg/awg_module.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/devicesettings/device_settings_save.h"
#include "modules/framework/save_engine.h"
#include "modules/impedance/impedance_module.h"
#include "modules/mds/mds_module.h"
#include "modules/qa/quantum_analyzer_module.h"
#include "modules/recorder/recorder_module.h"
#include "modules/scope/scope_module.h"
#include "modules/sweeper/sweeper.h"
#include "modules/zoomfft/zoom_fft_module.h"
#include "session/core_module.h"

namespace tolva {

// The cast selects the stream's integer overload; writing `type` itself would call this operator
// again without end.
std::ostream& operator<<(std::ostream& out, CoreModuleType type) {
  return out << static_cast<std::int32_t>(type);
}

namespace modules {
namespace {

// BOOST_THROW_EXCEPTION records the place of the throw, which is this helper and not its caller.
[[noreturn]] void throwUnknownType(CoreModuleType type) {
  BOOST_THROW_EXCEPTION(Exception(unknownModuleTypeMessage(type)));
}

// Owns the new module before its thread starts: when the start throws, the
// pointer releases the module on the way out.
template <class Module>
std::shared_ptr<CoreModule> startModule(std::shared_ptr<Module> module) {
  // makeShared has returned by now, so the constructors are done and a shared_ptr owns the module
  // before this call starts its thread.
  module->start();
  return module;
}

// An enum variable can hold a number that no enumerator names, for example -1 cast from a caller's
// integer, so the test runs on the number. QuantumAnalyzer has to stay the highest enumerator: one
// above it is refused here even when the switch has a case for it.
bool isModuleType(CoreModuleType type) {
  auto const value = static_cast<std::int32_t>(type);
  return value >= 0 && value <= static_cast<std::int32_t>(CoreModuleType::QuantumAnalyzer);
}

}  // namespace

std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                       ClientSession& session, std::string const& directory,
                                       std::string const& sessionName) {
  if (!isModuleType(type)) throwUnknownType(type);
  // Without a default label, a compiler that warns about incomplete switches can point at an
  // enumerator that lacks its case.
  switch (type) {
    case CoreModuleType::Sweeper:
      return startModule(Sweeper::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::SaveEngine:
      return startModule(SaveEngine::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::Awg:
      return startModule(AwgModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::PllAdvisor:
      return startModule(PllAdvisor::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::PidAdvisor:
      return startModule(PidAdvisor::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::PrecompensationAdvisor:
      return startModule(PrecompAdvisor::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::DeviceSettings:
      return startModule(DeviceSettingsSave::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::MultiDeviceSync:
      return startModule(MultiDeviceSyncModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::DataAcquisition:
      return startModule(DataAcquisitionModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::ZoomFft:
      return startModule(ZoomFFTModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::Scope:
      return startModule(ScopeModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::QuantumAnalyzer:
      return startModule(QuantumAnalyzerModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::Impedance:
      return startModule(ImpedanceModule::makeShared(carrier, session, directory, sessionName));
    case CoreModuleType::Recorder:
      // This path fixes the duration at 0.0 and the flags at 1; makeDeprecatedRecorderModule takes
      // both from its caller.
      return startModule(RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, directory, sessionName));
  }
  // Holds while the enumerators run from 0 without a gap and each has its case above.
  TOLVA_UNREACHABLE("isModuleType refuses every type the switch does not name");
}

std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                                         double duration, PollFlags flags,
                                                         std::string const& directory,
                                                         std::string const& sessionName) {
  return startModule(RecorderModule::makeShared(carrier, session, duration, flags, directory, sessionName));
}

std::shared_ptr<CoreModule> CoreModuleFactory::makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                                          ClientSession& session, std::string const& saveDirectory,
                                                          std::string const& sessionDirectory) {
  // The namespace qualifier is needed: the bare name would find this member function first and
  // recurse. The strings go by position, so sessionDirectory arrives as the free function's
  // sessionName.
  return modules::makeModule(type, carrier, session, saveDirectory, sessionDirectory);
}

std::shared_ptr<CoreModule> CoreModuleFactory::makeDeprecatedRecorderModule(
    threading::ExceptionCarrier& carrier, ClientSession& session, double duration, PollFlags flags,
    std::string const& saveDirectory, std::string const& sessionDirectory) {
  return modules::makeDeprecatedRecorderModule(carrier, session, duration, flags, saveDirectory, sessionDirectory);
}

void installCoreModuleFactoryOnce() {
  static std::once_flag once;
  // Concurrent first callers wait here until the installation has finished. If it throws, the flag
  // stays unset and the next call tries again.
  std::call_once(once, [] { installModuleFactory(std::make_shared<CoreModuleFactory>()); });
}

}  // namespace modules
}  // namespace tolva
