#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/threading/exception_carrier.h"
#include "base/utils/module_names.h"
#include "nodes/poll_flags.h"
#include "session/module_factory.h"

namespace tolva {

class ClientSession;
class CoreModule;

// Writes the kind as its decimal value.
std::ostream& operator<<(std::ostream& out, CoreModuleType type);

namespace modules {

// Creates the module of `type` on `session` and starts its thread; the
// module may already be running when this returns. The thread's exceptions go
// to `carrier`. An empty `directory` makes the module use the framework's
// default folder; `sessionName` is handed on unchanged. A type outside 0 to 13,
// or one whose module this build does not hold, throws tolva::Exception
// "Unknown module type requested (<type>)." and creates nothing. A failing
// constructor or start leaves no module behind.
std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                       ClientSession& session, std::string const& directory,
                                       std::string const& sessionName);

// A recorder buffering `duration` seconds with the given poll flags, started.
std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                                         double duration, PollFlags flags,
                                                         std::string const& directory,
                                                         std::string const& sessionName);

// The sessions' factory over the two functions above.
class CoreModuleFactory : public ModuleFactory {
 public:
  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, std::string const& saveDirectory,
                                         std::string const& sessionDirectory) override;
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double duration, PollFlags flags,
                                                           std::string const& saveDirectory,
                                                           std::string const& sessionDirectory) override;
};

// Installs a CoreModuleFactory as the sessions' factory, the first time it is
// called in the process; later calls do nothing, so a factory that a program
// installed after that first call stays.
void installCoreModuleFactoryOnce();

}  // namespace modules
}  // namespace tolva
