#include "session/module_map.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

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

// What the map keeps under a handle. Calls hold `hold` shared; a removal
// holds it alone, and marks the entry removed for the calls that waited. A
// waiting removal bars new calls, so calls without pause cannot keep it out.
struct ModuleMap::Entry {
  threading::WriterFirstSharedMutex hold;
  bool removed = false;
  // Declared first: a carrier outlives the module that reports to it, and a
  // session the module that runs on it.
  std::unique_ptr<threading::ExceptionCarrier> carrier;
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<CoreModule> module;
};

ModuleMap::Use::Use(std::shared_ptr<Entry> entry, std::shared_lock<threading::WriterFirstSharedMutex> hold,
                    ModuleCall call)
    : call_(std::move(call)), entry_(std::move(entry)), hold_(std::move(hold)) {}

CoreModule& ModuleMap::Use::module() const { return *entry_->module; }

void ModuleMap::Use::rethrowFailure() const { entry_->carrier->rethrowException(); }

ModuleMap::ModuleMap(std::string host, unsigned short port, QXAPIVersion_enum apiLevel, std::string sessionDirectory,
                     std::unique_ptr<ClientConnectionFactory> factory)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      sessionDirectory_(std::move(sessionDirectory)),
      factory_(std::move(factory)) {}

ModuleMap::~ModuleMap() {
  // A module runs on its session: every module is stopped and let go before
  // its session goes.
  for (auto& [handle, entry] : entries_) {
    try {
      entry->module->stop();
    } catch (...) {
      logException(logging::Severity::error, std::current_exception(), "ModuleMap dtor");
      // The module's thread may still be using its session and its carrier:
      // both are kept rather than freed under it.
      TOLVA_LOG(error) << "Module '" << entry->module->name() << "' did not stop; its session is left open.";
      static_cast<void>(entry->session.release());
      static_cast<void>(entry->carrier.release());
    }
  }
  for (auto& [handle, entry] : entries_) {
    entry->module.reset();
    entry->session.reset();
    entry->carrier.reset();
  }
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
  auto entry = std::make_shared<Entry>();
  Handle handle = 0;
  {
    std::lock_guard const creating(creation_);
    ModuleCreation const duringExit;
    entry->carrier = std::make_unique<threading::ExceptionCarrier>(carrierCapacity);
    entry->session = makeSession();
    std::shared_ptr<CoreModule> module = make(*entry->session, *entry->carrier);
    if (!module) {
      BOOST_THROW_EXCEPTION(Exception("The module factory returned no module."));
    }
    handle = static_cast<Handle>(reinterpret_cast<std::uintptr_t>(module.get()));
    entry->module = stopAtExit(std::move(module));
  }
  // A failure from here on stops the module before its session and carrier go with the entry.
  try {
    std::lock_guard const lock(mutex_);
    if (entries_.contains(handle)) {
      BOOST_THROW_EXCEPTION(Exception("The module factory returned a module that is registered already."));
    }
    entries_.emplace(handle, entry);
  } catch (...) {
    try {
      entry->module->stop();
    } catch (...) {
      logException(logging::Severity::error, std::current_exception(), "ModuleMap::makeModule");
    }
    entry->module.reset();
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

std::optional<ModuleMap::Use> ModuleMap::use(Handle handle) const {
  // Refused once the process is exiting.
  ModuleCall call;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard const lock(mutex_);
    auto const found = entries_.find(handle);
    if (found == entries_.end()) return std::nullopt;
    entry = found->second;
  }
  // Outside the map's lock: a removal of this module that holds the entry
  // waits for the calls on it, not for the whole map.
  std::shared_lock hold(entry->hold);
  if (entry->removed) return std::nullopt;
  return Use(std::move(entry), std::move(hold), std::move(call));
}

bool ModuleMap::contains(Handle handle) const {
  std::lock_guard const lock(mutex_);
  return entries_.contains(handle);
}

std::size_t ModuleMap::size() const {
  std::lock_guard const lock(mutex_);
  return entries_.size();
}

std::vector<std::pair<ModuleMap::Handle, std::shared_ptr<ModuleMap::Entry>>> ModuleMap::entries() const {
  std::lock_guard const lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::exception_ptr ModuleMap::release(Handle handle, Entry& entry) {
  {
    std::lock_guard const lock(mutex_);
    entries_.erase(handle);
  }
  entry.removed = true;
  std::exception_ptr const failure = entry.carrier->popException();
  entry.module.reset();
  entry.session.reset();
  entry.carrier.reset();
  return failure;
}

std::optional<std::exception_ptr> ModuleMap::erase(Handle handle) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard const lock(mutex_);
    auto const found = entries_.find(handle);
    if (found == entries_.end()) return std::nullopt;
    entry = found->second;
  }
  std::unique_lock const hold(entry->hold);
  // Removed by another thread while this waited.
  if (entry->removed) return std::nullopt;
  entry->module->requestStop();
  entry->module->stop();
  return release(handle, *entry);
}

void ModuleMap::rethrowFailure(Handle handle) const {
  if (auto const used = use(handle)) used->rethrowFailure();
}

std::vector<std::exception_ptr> ModuleMap::popFailures() {
  std::lock_guard const lock(mutex_);
  std::vector<std::exception_ptr> failures;
  for (auto& [handle, entry] : entries_) {
    if (auto failure = entry->carrier->popException()) failures.push_back(std::move(failure));
  }
  return failures;
}

void ModuleMap::stopCarriers() {
  std::lock_guard const lock(mutex_);
  for (auto& [handle, entry] : entries_) entry->carrier->stop();
}

void ModuleMap::restartCarriers() {
  std::lock_guard const lock(mutex_);
  for (auto& [handle, entry] : entries_) entry->carrier->restart();
}

void ModuleMap::requestStops() {
  for (auto const& [handle, entry] : entries()) {
    std::unique_lock const hold(entry->hold);
    if (!entry->removed) entry->module->requestStop();
  }
}

void ModuleMap::clear() {
  // Every module is held alone, and asked to stop even when an earlier one
  // timed out; the first failure is reported once all were tried, and then
  // nothing is released.
  auto const held = entries();
  std::vector<std::unique_lock<threading::WriterFirstSharedMutex>> holds;
  holds.reserve(held.size());
  std::exception_ptr failure;
  for (auto const& [handle, entry] : held) {
    holds.emplace_back(entry->hold);
    if (entry->removed) continue;
    try {
      entry->module->stop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  for (auto const& [handle, entry] : held) {
    if (!entry->removed) static_cast<void>(release(handle, *entry));
  }
}

}  // namespace tolva::detail
