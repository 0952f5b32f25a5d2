#include "session/module_factory.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "session/core_module.h"

namespace tolva {

namespace {

// The one factory of the process. Readers copy the pointer under the lock and
// build outside it, so a factory replaced during a creation lives until that
// creation is done.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<ModuleFactory> factory;
};

Installed& installed() {
  static Installed& instance = neverDestroyed<Installed>();
  return instance;
}

std::shared_ptr<ModuleFactory> requireFactory(CoreModuleType type) {
  auto factory = installedModuleFactory();
  if (!factory) {
    BOOST_THROW_EXCEPTION(Exception(unknownModuleTypeMessage(type)));
  }
  return factory;
}

}  // namespace

void installModuleFactory(std::shared_ptr<ModuleFactory> factory) {
  auto& slot = installed();
  std::unique_lock lock(slot.mutex);
  slot.factory.swap(factory);
  lock.unlock();
  // The previous factory, if this was its last holder, goes here, outside the
  // lock.
}

std::shared_ptr<ModuleFactory> installedModuleFactory() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.factory;
}

std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                       ClientSession& session, std::string const& saveDirectory,
                                       std::string const& sessionDirectory) {
  return requireFactory(type)->makeModule(type, carrier, session, saveDirectory, sessionDirectory);
}

std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                                         double duration, PollFlags flags,
                                                         std::string const& saveDirectory,
                                                         std::string const& sessionDirectory) {
  return requireFactory(CoreModuleType::Recorder)
      ->makeDeprecatedRecorderModule(carrier, session, duration, flags, saveDirectory, sessionDirectory);
}

}  // namespace tolva
