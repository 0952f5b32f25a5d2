#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/utils/module_names.h"
#include "session/client_connection_factory.h"
#include "tolva/qx_api_version.h"

namespace tolva {

class ClientSession;
class CoreModule;

namespace detail {

// The measurement modules one session facade has created, each on a client
// session of its own, under a handle: the module's address, unique among the
// living modules and never zero. The module, its session and the carrier its
// threads report their failures to are kept under the handle, so that a
// module's failure reaches the calls on that module only; a module is stopped
// before it is released, and released before its session and its carrier.
// Used from the facade's thread only.
class ModuleMap {
 public:
  using Handle = std::uint64_t;
  using Modules = std::unordered_map<Handle, std::shared_ptr<CoreModule>>;
  using const_iterator = Modules::const_iterator;

  // The connection settings of the facade, the session directory name given to
  // every module and the factory of every module session's connection.
  ModuleMap(std::string host, unsigned short port, QXAPIVersion_enum apiLevel, std::string sessionDirectory,
            std::unique_ptr<ClientConnectionFactory> factory);
  // Stops every module still registered (a join that times out is logged),
  // then releases the modules, then their sessions and carriers.
  ~ModuleMap();

  ModuleMap(ModuleMap const&) = delete;
  ModuleMap& operator=(ModuleMap const&) = delete;

  // Creates the module on a new connected session, starts and registers it.
  // Failures of the session or the module factory register nothing.
  Handle makeModule(CoreModuleType type);
  Handle makeDeprecatedRecorderModule(double duration, unsigned flags);

  // A new connected session of its own; API level 0 becomes level 1.
  std::unique_ptr<ClientSession> makeModuleSession(std::string const& host, unsigned short port,
                                                   QXAPIVersion_enum apiLevel);
  // The same with the facade's settings.
  std::unique_ptr<ClientSession> makeSession();

  const_iterator find(Handle handle) const { return modulesByHandle_.find(handle); }
  const_iterator begin() const { return modulesByHandle_.begin(); }
  const_iterator end() const { return modulesByHandle_.end(); }
  std::size_t size() const { return modulesByHandle_.size(); }

  // Throws the oldest failure that the threads of the module under `handle`
  // stored, if any (once); an unknown handle has none.
  void rethrowFailure(Handle handle);
  // The oldest stored failure of each module, in no particular order; each is
  // taken from its carrier.
  std::vector<std::exception_ptr> popFailures();
  // Every module's carrier drops the failures that come from now on, or
  // accepts them again and forgets the stored ones.
  void stopCarriers();
  void restartCarriers();

  // Stops the module and removes it and its session; an unknown handle does
  // nothing. A join that times out throws and leaves the module registered.
  // Returns the oldest failure the module's threads left unreported (a save
  // the stop could not write, say), or none.
  std::exception_ptr erase(Handle handle);
  // Stops every module, then removes all modules and sessions. A join that
  // times out throws and leaves both maps as they were.
  void clear();

 private:
  template <class Make>
  Handle registerModule(Make&& make);

  // Declared first: a carrier outlives the module that reports to it.
  std::unordered_map<Handle, std::unique_ptr<threading::ExceptionCarrier>> carriersByHandle_;
  Modules modulesByHandle_;
  std::unordered_map<Handle, std::unique_ptr<ClientSession>> sessionsByHandle_;
  std::string host_;
  unsigned short port_;
  QXAPIVersion_enum apiLevel_;
  std::string sessionDirectory_;
  std::unique_ptr<ClientConnectionFactory> factory_;
};

}  // namespace detail
}  // namespace tolva
