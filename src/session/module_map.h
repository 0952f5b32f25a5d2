#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/threading/writer_first_shared_mutex.h"
#include "base/utils/module_names.h"
#include "session/client_connection_factory.h"
#include "session/module_exit.h"
#include "tolva/qx_api_version.h"

namespace tolva {

class ClientSession;
class CoreModule;

namespace detail {

// The measurement modules one session facade has created, each on a client
// session of its own, under a handle: the module's address, unique among the
// living modules and never zero. The module, its session and the carrier its
// threads report their failures to are kept together under the handle, so
// that a module's failure reaches the calls on that module only; a module is
// stopped before it is released, and released before its session and its
// carrier.
//
// Any thread may use the map. A call on a module holds it (use()) for the
// call's length without holding the map: calls on different modules, and on
// the same module (the module's own API lock orders those), run side by side.
// Removing a module (erase, clear, the destructor) waits until the calls that
// hold it end; a call that comes after, even while the removal waits, finds no
// module. Creations are made one at a
// time, and hold the map only to register what they made.
class ModuleMap {
  struct Entry;

 public:
  using Handle = std::uint64_t;

  // A registered module held for one call: while any use holds it, the
  // module stays registered and alive.
  class Use {
   public:
    CoreModule& module() const;
    // Throws the oldest failure that the module's threads stored, if any
    // (once).
    void rethrowFailure() const;

   private:
    friend class ModuleMap;
    Use(std::shared_ptr<Entry> entry, std::shared_lock<threading::WriterFirstSharedMutex> hold, ModuleCall call);

    ModuleCall call_;
    std::shared_ptr<Entry> entry_;
    std::shared_lock<threading::WriterFirstSharedMutex> hold_;
  };

  // The connection settings of the facade, the session directory name given to
  // every module and the factory of every module session's connection.
  ModuleMap(std::string host, unsigned short port, QXAPIVersion_enum apiLevel, std::string sessionDirectory,
            std::unique_ptr<ClientConnectionFactory> factory);
  // Stops every module still registered (a join that times out is logged),
  // then releases the modules, then their sessions and carriers. No call may
  // hold a module any more.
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

  // The module under `handle`, held for a call; none for a handle that is not
  // registered, or whose module was removed while this waited for it. Throws
  // once the process is exiting (ModuleCall).
  std::optional<Use> use(Handle handle) const;
  bool contains(Handle handle) const;
  std::size_t size() const;

  // Throws the oldest failure that the threads of the module under `handle`
  // stored, if any (once); an unknown handle has none.
  void rethrowFailure(Handle handle) const;
  // The oldest stored failure of each module, in no particular order; each is
  // taken from its carrier.
  std::vector<std::exception_ptr> popFailures();
  // Every module's carrier drops the failures that come from now on, or
  // accepts them again and forgets the stored ones.
  void stopCarriers();
  void restartCarriers();
  // Asks every module's thread to stop, once no call holds the module.
  void requestStops();

  // Stops the module, once no call holds it, and removes it and its session;
  // none for an unknown handle. A join that times out throws and leaves the
  // module registered. Otherwise the oldest failure the module's threads left
  // unreported (a save the stop could not write, say), or a null one.
  std::optional<std::exception_ptr> erase(Handle handle);
  // Stops every module, once no call holds it, then removes all modules and
  // sessions. A join that times out throws and leaves every module
  // registered.
  void clear();

 private:
  template <class Make>
  Handle registerModule(Make&& make);
  // The entries registered now.
  std::vector<std::pair<Handle, std::shared_ptr<Entry>>> entries() const;
  // Under the entry's exclusive hold, once its module is stopped: unregisters
  // it and releases the module, then its session, then its carrier.
  // Returns the oldest failure the carrier held.
  std::exception_ptr release(Handle handle, Entry& entry);

  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<Handle, std::shared_ptr<Entry>> entries_;
  // One creation at a time: they share the connection factory.
  std::mutex creation_;
  std::string host_;
  unsigned short port_;
  QXAPIVersion_enum apiLevel_;
  std::string sessionDirectory_;
  std::unique_ptr<ClientConnectionFactory> factory_;
};

}  // namespace detail
}  // namespace tolva
