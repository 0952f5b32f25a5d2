#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <type_traits>

#include <boost/throw_exception.hpp>

#include "base/threading/call_interruption.h"

namespace tolva {

// Asks the interpreter, every 0.1 s at most, whether a signal came for the
// main thread (Ctrl-C), and runs the signal's handler there: a handler that
// raises (the default one of SIGINT raises KeyboardInterrupt) ends the call
// that waits. The interpreter lock is taken for the question when the waiting
// thread does not hold it.
class PythonSignalCheck final : public threading::InterruptionCheck {
 public:
  static constexpr std::chrono::milliseconds kPace{100};

  void check() override {
    auto const now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kPace;
    int failed = 0;
    if (PyGILState_Check() != 0) {
      failed = PyErr_CheckSignals();
    } else {
      PyGILState_STATE const state = PyGILState_Ensure();
      failed = PyErr_CheckSignals();
      PyGILState_Release(state);
    }
    if (failed != 0) BOOST_THROW_EXCEPTION(threading::CallInterrupted());
  }

 private:
  std::chrono::steady_clock::time_point next_{};
};

// Whether the calling thread, which holds the interpreter lock, is the
// interpreter's main thread: the only one that Python hands signals to.
inline bool onInterpreterMainThread() {
  static unsigned long const main =
      pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main;
}

// Runs `work`, a call of the Python face, so that its waits end when a signal
// handler raises on the main thread (PythonSignalCheck): the call then raises
// what the handler raised, KeyboardInterrupt for Ctrl-C. Entered with the
// interpreter lock held; `work` may release it. Other threads' calls wait on,
// as they did: Python runs signal handlers on the main thread only.
template <class Work>
std::invoke_result_t<Work&> interruptibly(Work&& work) {
  static_assert(!std::is_reference_v<std::invoke_result_t<Work&>>, "a call's result is a value");
  std::optional<PythonSignalCheck> check;
  std::optional<threading::ScopedInterruptionCheck> scope;
  if (onInterpreterMainThread()) {
    check.emplace();
    scope.emplace(*check);
  }
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      work();
      // A handler's exception that the call let pass goes to the caller as well.
      if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
    } else {
      auto result = work();
      if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
      return result;
    }
  } catch (threading::CallInterrupted const&) {
    if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
    throw;
  }
}

}  // namespace tolva
