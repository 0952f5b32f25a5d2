#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolva {

// Runs `work` without the interpreter lock when the calling thread holds it,
// so that other Python threads go on while it waits, and takes the lock back
// afterwards; `work` must not touch Python objects. A failure of `work` is
// rethrown once the lock is held again.
//
// The lock is taken back by a plain call rather than by a destructor: once the
// interpreter is ending, taking it ends a daemon thread by unwinding its stack,
// which must not pass through a destructor (that would end the process).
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
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace tolva
