#pragma once

#include <memory>

namespace tolva {

class CoreModule;

namespace detail {

// The end of the process ends every module thread first. A program may end
// while modules run: a C program returning from main without destroying its
// connection, or a Python script whose daemon thread keeps the server object
// alive. The owner is then never destroyed, and without this the module
// threads would run on while the library's globals are destroyed under them.
//
// Every module a session makes is registered here. The first of three hooks
// stops and joins them all: the Python module's exit function, the end of the
// main thread (its thread-local objects go first when the process exits, before
// any global), and a function given to std::atexit. A module registered after
// that is stopped at once.

// Registers a running module. The pointer returned shares the module and is
// the one to keep: once it and its copies are gone, the module leaves the
// registry before it is released.
std::shared_ptr<CoreModule> stopAtExit(std::shared_ptr<CoreModule> module);

// Stops every registered module (a join that times out is given up) and every
// one registered from now on. Safe from any thread and more than once. It
// first waits (a few seconds at most) for the creations under way, whose
// threads run before they are registered.
void stopModulesForExit() noexcept;

// Held by a module creation from before its module's thread starts until the
// module is registered. Throws once the exit has begun: no module is made then.
class ModuleCreation {
 public:
  ModuleCreation();
  ~ModuleCreation();
  ModuleCreation(ModuleCreation const&) = delete;
  ModuleCreation& operator=(ModuleCreation const&) = delete;
};

}  // namespace detail
}  // namespace tolva
