#pragma once

#include <memory>
#include <string>

#include "base/threading/exception_carrier.h"
#include "base/utils/module_names.h"
#include "nodes/poll_flags.h"

namespace tolva {

class ClientSession;
class CoreModule;

// Builds the measurement modules of a session. The modules live above the
// session layer, so the session only knows this interface; each face (the
// Python module, the C library) installs the real factory when it starts.
// Both operations construct the module on `session`, hand it `carrier` for the
// exceptions of its thread, start its thread and return it. An empty
// `saveDirectory` selects the module framework's default.
class ModuleFactory {
 public:
  virtual ~ModuleFactory() = default;

  virtual std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                                 ClientSession& session, std::string const& saveDirectory,
                                                 std::string const& sessionDirectory) = 0;
  // A recorder buffering `duration` seconds with the given poll flags.
  virtual std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                                   ClientSession& session, double duration,
                                                                   PollFlags flags, std::string const& saveDirectory,
                                                                   std::string const& sessionDirectory) = 0;

 protected:
  ModuleFactory() = default;
  ModuleFactory(ModuleFactory const&) = default;
  ModuleFactory& operator=(ModuleFactory const&) = default;
};

// Installs the process's module factory, replacing the one before; an empty
// pointer removes it. Safe while other threads create modules: a creation
// under way finishes with the factory it started with, which stays alive
// until then.
void installModuleFactory(std::shared_ptr<ModuleFactory> factory);
// The installed factory, or an empty pointer.
std::shared_ptr<ModuleFactory> installedModuleFactory();

// Through the installed factory. Without one, throws tolva::Exception
// "Unknown module type requested (<type>)." (the recorder's type is 2).
std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                       ClientSession& session, std::string const& saveDirectory,
                                       std::string const& sessionDirectory);
std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                                         double duration, PollFlags flags,
                                                         std::string const& saveDirectory,
                                                         std::string const& sessionDirectory);

}  // namespace tolva
