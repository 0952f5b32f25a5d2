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
};

// How long the exit waits for the module creations under way.
constexpr std::chrono::seconds kCreationPatience{5};

// Never destroyed: the hooks run while the globals go.
ExitRegistry& registry() {
  static auto* const instance = new ExitRegistry();
  return *instance;
}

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

void stopModulesForExit() noexcept {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.exiting = true;
  // A module whose creation is under way runs before it is registered: it is
  // waited for, so that it is stopped with the others.
  r.creationsEnded.wait_for(lock, kCreationPatience, [&r] { return r.creations == 0; });
  // Every thread is asked first, so that they end side by side: a process
  // with many modules waits for the slowest, not for the sum of them.
  for (CoreModule* module : r.modules) {
    try {
      module->requestStop();
    } catch (...) {
      // Its stop below tries again.
    }
  }
  for (CoreModule* module : r.modules) {
    try {
      module->stop();
    } catch (...) {
      // A thread that does not join in time is given up; nothing is logged,
      // since the logs may be gone by now.
    }
  }
}

}  // namespace tolva::detail
