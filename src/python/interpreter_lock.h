#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolva {

// Takes the interpreter lock back. While the interpreter ends, Python ends a
// thread that asks for the lock (a daemon thread) by unwinding its stack; that
// unwinding would pass the binding layer's frames. Such a thread stops here
// instead, and waits for the end of the process.
inline void takeInterpreterLockBack(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Runs `work` without the interpreter lock when the calling thread holds it,
// so that other Python threads go on while it waits, and takes the lock back
// afterwards; `work` must not touch Python objects. A failure of `work` is
// rethrown once the lock is held again.
//
// The lock is taken back by a plain call rather than by a destructor, by
// takeInterpreterLockBack.
template <class Work>
std::invoke_result_t<Work&> withoutInterpreterLock(Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  if (PyGILState_Check() == 0) return work();
  if constexpr (std::is_void_v<Result>) {
    withoutInterpreterLock([&] {
      work();
      return true;
    });
  } else {
    PyThreadState* const state = PyEval_SaveThread();
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(work());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    takeInterpreterLockBack(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace tolva
