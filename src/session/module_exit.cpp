#include "session/module_exit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "session/core_module.h"

namespace tolva::detail {
namespace {

struct ExitRegistry {
  std::mutex mutex;
  std::condition_variable creationsEnded;
  std::unordered_set<CoreModule*> modules;
  int creations = 0;
  bool exiting = false;
  // The starts of module threads and the calls on modules have a lock of
  // their own: the exit holds the one above while it joins the threads, and a
  // thread that starts another or calls a module then is refused at once
  // instead of waiting for its own join.
  std::mutex activityMutex;
  std::condition_variable activityEnded;
  int starts = 0;
  int calls = 0;
  bool refusing = false;
  // Set by the first call of stopModulesForExit: the later ones keep to it.
  std::chrono::steady_clock::time_point exitDeadline;
};

// How long the exit waits in all for the creations, starts and calls under way
// and for the module threads to end. A thread held longer (by a request to a
// server that stopped answering, say) is given up: the globals go, and the
// process ends with it.
constexpr std::chrono::seconds kExitPatience{5};

using Deadline = std::chrono::steady_clock::time_point;

constexpr char const* kCallRefusal = "The process is exiting: no module call is made.";

// Never destroyed: the hooks run while the globals go.
ExitRegistry& registry() {
  static auto* const instance = new ExitRegistry();
  return *instance;
}

// Counts one start or call under way in `count`; throws `refusal` once the
// exit has begun.
void beginActivity(int& count, char const* refusal) {
  auto& r = registry();
  std::lock_guard lock(r.activityMutex);
  if (r.refusing) BOOST_THROW_EXCEPTION(Exception(refusal));
  ++count;
}

void endActivity(int& count) {
  auto& r = registry();
  {
    std::lock_guard lock(r.activityMutex);
    --count;
  }
  r.activityEnded.notify_all();
}

// Waits, until `deadline` at most, until nothing is counted in `count`.
void awaitActivity(int const& count, Deadline deadline) {
  auto& r = registry();
  std::unique_lock lock(r.activityMutex);
  r.activityEnded.wait_until(lock, deadline, [&count] { return count == 0; });
}

void stopRegisteredModules(Deadline deadline) noexcept;

bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// Destroyed when the main thread ends, which for the main thread is the exit
// of the process: exit() destroys the calling thread's thread-local objects
// before it runs any other exit function.
struct MainThreadEnd {
  MainThreadEnd() = default;
  MainThreadEnd(MainThreadEnd const&) = delete;
  MainThreadEnd& operator=(MainThreadEnd const&) = delete;
  ~MainThreadEnd() { stopModulesForExit(); }
};

void armExitHooks() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { stopModulesForExit(); }); });
  if (onMainThread()) {
    TOLVA_PER_THREAD_BEGIN
    thread_local MainThreadEnd mainThreadEnd;
    TOLVA_PER_THREAD_END
    static_cast<void>(mainThreadEnd);
  }
}

}  // namespace

std::shared_ptr<CoreModule> stopAtExit(std::shared_ptr<CoreModule> module) {
  armExitHooks();
  auto& r = registry();
  CoreModule* const raw = module.get();
  bool exiting = false;
  {
    std::lock_guard lock(r.mutex);
    r.modules.insert(raw);
    exiting = r.exiting;
  }
  if (exiting) {
    try {
      raw->stop();
    } catch (...) {
      // Ending anyway.
    }
  }
  return std::shared_ptr<CoreModule>(raw, [kept = std::move(module)](CoreModule* released) mutable {
    {
      std::lock_guard lock(registry().mutex);
      registry().modules.erase(released);
    }
    kept.reset();
  });
}

ModuleCreation::ModuleCreation() {
  // Armed before the module exists, not once it is registered: an exit that
  // begins while the first module is being made then finds its hook set, so
  // it refuses the creations after this one and stops this module with the
  // others before any global goes. Armed only at the end of the creation, the
  // hook came too late for such an exit, which destroyed the globals while
  // the new module's thread and the ones made after it ran on.
  armExitHooks();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.exiting) BOOST_THROW_EXCEPTION(Exception("The process is exiting: no module is made."));
  ++r.creations;
}

ModuleCreation::~ModuleCreation() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    --r.creations;
  }
  r.creationsEnded.notify_all();
}

ModuleStart::ModuleStart() { beginActivity(registry().starts, "The process is exiting: no module thread is started."); }

ModuleStart::~ModuleStart() { endActivity(registry().starts); }

ModuleCall::ModuleCall() { beginActivity(registry().calls, kCallRefusal); }

ModuleCall::ModuleCall(ModuleCall&& other) noexcept : held_(std::exchange(other.held_, false)) {}

ModuleCall::~ModuleCall() {
  if (held_) endActivity(registry().calls);
}

bool exitBegun() {
  auto& r = registry();
  std::lock_guard lock(r.activityMutex);
  return r.refusing;
}

void refuseModuleCall() { BOOST_THROW_EXCEPTION(Exception(kCallRefusal)); }

void stopModulesForExit() noexcept {
  auto& r = registry();
  Deadline deadline;
  {
    std::lock_guard lock(r.activityMutex);
    // The patience runs from the first hook: the hooks after it (the end of
    // the main thread, then std::atexit) wait for nothing it gave up.
    if (!r.refusing) r.exitDeadline = std::chrono::steady_clock::now() + kExitPatience;
    r.refusing = true;
    deadline = r.exitDeadline;
  }
  // No thread starts from now on: a module the exit stopped stays stopped
  // (an execute or a new run would start it again while the globals go). The
  // starts under way end first, so that the stops below find their threads.
  awaitActivity(r.starts, deadline);
  stopRegisteredModules(deadline);
  // Nor is a module called from now on (a call may build what the globals'
  // destruction takes away, such as a pattern of Boost.Regex, whose cache
  // goes with them). The calls under way, which the stops above let end, are
  // waited for outside the registry's lock: one may be releasing its module.
  awaitActivity(r.calls, deadline);
}

namespace {

void stopRegisteredModules(Deadline deadline) noexcept {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.exiting = true;
  // A module whose creation is under way runs before it is registered: it is
  // waited for, so that it is stopped with the others.
  r.creationsEnded.wait_until(lock, deadline, [&r] { return r.creations == 0; });
  // Every thread is asked first, so that they end side by side: a process
  // with many modules waits for the slowest, not for the sum of them. A
  // request waits for no lock that a module thread holds while it waits on
  // the server.
  for (CoreModule* module : r.modules) {
    try {
      module->requestStop();
    } catch (...) {
      // Its stop below tries again.
    }
  }
  for (CoreModule* module : r.modules) {
    // Joined once its threads have ended; a thread that has not ended by the
    // deadline is given up, and nothing is logged, since the logs may be gone
    // by now.
    if (!module->awaitLoopsReturn(deadline)) continue;
    try {
      module->stop();
    } catch (...) {
      // As above.
    }
  }
}

}  // namespace

}  // namespace tolva::detail
