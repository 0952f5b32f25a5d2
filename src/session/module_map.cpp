#include "session/module_map.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "session/client_commands.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "session/module_exit.h"
#include "session/module_factory.h"

namespace tolva::detail {

namespace {

// Failures one module's threads may hold for its caller; later ones are dropped.
constexpr unsigned long carrierCapacity = 64;

}  // namespace

ModuleMap::ModuleMap(std::string host, unsigned short port, QXAPIVersion_enum apiLevel, std::string sessionDirectory,
                     std::unique_ptr<ClientConnectionFactory> factory)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      sessionDirectory_(std::move(sessionDirectory)),
      factory_(std::move(factory)) {}

ModuleMap::~ModuleMap() {
  // A module runs on its session: every module is stopped and let go before
  // any session goes, whatever the order of the members.
  for (auto& [handle, module] : modulesByHandle_) {
    try {
      module->stop();
    } catch (...) {
      logException(logging::Severity::error, std::current_exception(), "ModuleMap dtor");
      // The module's thread may still be using its session and its carrier:
      // both are kept rather than freed under it.
      auto session = sessionsByHandle_.find(handle);
      if (session != sessionsByHandle_.end()) {
        TOLVA_LOG(error) << "Module '" << module->name() << "' did not stop; its session is left open.";
        static_cast<void>(session->second.release());
      }
      if (auto carrier = carriersByHandle_.find(handle); carrier != carriersByHandle_.end()) {
        static_cast<void>(carrier->second.release());
      }
    }
  }
  modulesByHandle_.clear();
  sessionsByHandle_.clear();
  carriersByHandle_.clear();
}

std::unique_ptr<ClientSession> ModuleMap::makeModuleSession(std::string const& host, unsigned short port,
                                                            QXAPIVersion_enum apiLevel) {
  AdditionalSessionConfig config;
  config.reportStreamingError = ReportStreamingError::yes;
  auto connection = factory_->makeClientConnection(DataServerKind::automatic, config);
  // Modules need the features of level 1 at least.
  if (apiLevel == QX_API_VERSION_0) apiLevel = QX_API_VERSION_1;
  auto session = std::make_unique<ClientSession>(host, port, std::move(connection), apiLevel);
  session->connect();
  return session;
}

std::unique_ptr<ClientSession> ModuleMap::makeSession() { return makeModuleSession(host_, port_, apiLevel_); }

template <class Make>
ModuleMap::Handle ModuleMap::registerModule(Make&& make) {
  // Room for the new entries first: with no rehash left to fail, an insertion
  // can fail only before it takes the session over.
  sessionsByHandle_.reserve(sessionsByHandle_.size() + 1);
  modulesByHandle_.reserve(modulesByHandle_.size() + 1);
  carriersByHandle_.reserve(carriersByHandle_.size() + 1);
  // Declared before the module, so that a failure below releases the module
  // before the carrier it reports to and the session it runs on.
  auto carrier = std::make_unique<threading::ExceptionCarrier>(carrierCapacity);
  auto session = makeSession();
  std::shared_ptr<CoreModule> module = make(*session, *carrier);
  if (!module) {
    BOOST_THROW_EXCEPTION(Exception("The module factory returned no module."));
  }
  auto const handle = static_cast<Handle>(reinterpret_cast<std::uintptr_t>(module.get()));
  if (modulesByHandle_.contains(handle)) {
    BOOST_THROW_EXCEPTION(Exception("The module factory returned a module that is registered already."));
  }
  module = stopAtExit(std::move(module));
  try {
    carriersByHandle_.emplace(handle, std::move(carrier));
    sessionsByHandle_.emplace(handle, std::move(session));
    modulesByHandle_.emplace(handle, module);
  } catch (...) {
    try {
      module->stop();
    } catch (...) {
      logException(logging::Severity::error, std::current_exception(), "ModuleMap::makeModule");
    }
    modulesByHandle_.erase(handle);
    if (auto kept = sessionsByHandle_.find(handle); kept != sessionsByHandle_.end()) {
      session = std::move(kept->second);
      sessionsByHandle_.erase(kept);
    }
    if (auto kept = carriersByHandle_.find(handle); kept != carriersByHandle_.end()) {
      carrier = std::move(kept->second);
      carriersByHandle_.erase(kept);
    }
    module.reset();
    throw;
  }
  return handle;
}

ModuleMap::Handle ModuleMap::makeModule(CoreModuleType type) {
  return registerModule([&](ClientSession& session, threading::ExceptionCarrier& carrier) {
    return tolva::makeModule(type, carrier, session, std::string(), sessionDirectory_);
  });
}

ModuleMap::Handle ModuleMap::makeDeprecatedRecorderModule(double duration, unsigned flags) {
  return registerModule([&](ClientSession& session, threading::ExceptionCarrier& carrier) {
    return tolva::makeDeprecatedRecorderModule(carrier, session, duration, toPollFlags(flags), std::string(),
                                               sessionDirectory_);
  });
}

std::exception_ptr ModuleMap::erase(Handle handle) {
  auto found = modulesByHandle_.find(handle);
  if (found == modulesByHandle_.end()) return nullptr;
  found->second->stop();
  modulesByHandle_.erase(found);
  sessionsByHandle_.erase(handle);
  std::exception_ptr failure;
  if (auto carrier = carriersByHandle_.find(handle); carrier != carriersByHandle_.end()) {
    failure = carrier->second->popException();
    carriersByHandle_.erase(carrier);
  }
  return failure;
}

void ModuleMap::rethrowFailure(Handle handle) {
  auto found = carriersByHandle_.find(handle);
  if (found != carriersByHandle_.end()) found->second->rethrowException();
}

std::vector<std::exception_ptr> ModuleMap::popFailures() {
  std::vector<std::exception_ptr> failures;
  for (auto& [handle, carrier] : carriersByHandle_) {
    if (auto failure = carrier->popException()) failures.push_back(std::move(failure));
  }
  return failures;
}

void ModuleMap::stopCarriers() {
  for (auto& [handle, carrier] : carriersByHandle_) carrier->stop();
}

void ModuleMap::restartCarriers() {
  for (auto& [handle, carrier] : carriersByHandle_) carrier->restart();
}

void ModuleMap::clear() {
  // Every module is asked to stop even when an earlier one timed out; the
  // first failure is reported once all were tried, and then nothing is
  // released.
  std::exception_ptr failure;
  for (auto& [handle, module] : modulesByHandle_) {
    try {
      module->stop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  modulesByHandle_.clear();
  sessionsByHandle_.clear();
  carriersByHandle_.clear();
}

}  // namespace tolva::detail
