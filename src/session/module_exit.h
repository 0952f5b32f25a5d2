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

// Stops every registered module and every one registered from now on, and
// refuses every start of a module thread and every call on a module from now
// on. Safe from any thread and more than once. It first waits for the starts
// and the creations under way, whose threads run before they are registered,
// then for the module threads to end, and last for the calls under way: 5 s
// in all from its first call, after which what has not ended is given up.
void stopModulesForExit() noexcept;

// Whether stopModulesForExit has begun.
bool exitBegun();

// Throws the refusal a call on a module meets once the exit has begun (the
// one ModuleCall throws): for a call under way whose wait for its module's
// thread the exit's stop ended, since nothing it waited for will come.
[[noreturn]] void refuseModuleCall();

// Held by a module creation from before its module's thread starts until the
// module is registered. Sets up the exit hooks first; throws once the exit has
// begun: no module is made then.
class ModuleCreation {
 public:
  ModuleCreation();
  ~ModuleCreation();
  ModuleCreation(ModuleCreation const&) = delete;
  ModuleCreation& operator=(ModuleCreation const&) = delete;
};

// Held by every start of a module's thread, the first and each after a stop.
// Throws once the exit has begun: a module the exit stopped is not started
// again.
class ModuleStart {
 public:
  ModuleStart();
  ~ModuleStart();
  ModuleStart(ModuleStart const&) = delete;
  ModuleStart& operator=(ModuleStart const&) = delete;
};

// Held by every call on a registered module for the call's length. Throws once
// the exit has begun: the modules are stopped then, and a call could use what
// the destruction of the globals takes away.
class ModuleCall {
 public:
  ModuleCall();
  ~ModuleCall();
  ModuleCall(ModuleCall&& other) noexcept;
  ModuleCall(ModuleCall const&) = delete;
  ModuleCall& operator=(ModuleCall const&) = delete;
  ModuleCall& operator=(ModuleCall&&) = delete;

 private:
  bool held_ = true;
};

}  // namespace detail
}  // namespace tolva
