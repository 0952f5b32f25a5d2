#pragma once

#include <type_traits>
#include <utility>

// A thread_local object with a destructor is declared between these two: it
// goes at the end of its own thread, which no other thread's exit() forestalls,
// and the build's check of exit-time destructors lets it through.
#if defined(__clang__)
#define TOLVA_PER_THREAD_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")
#define TOLVA_PER_THREAD_END _Pragma("clang diagnostic pop")
#else
#define TOLVA_PER_THREAD_BEGIN
#define TOLVA_PER_THREAD_END
#endif

namespace tolva {

// A static object that the process never destroys: `static T const& x =
// neverDestroyed<T>(arguments...);`. exit() may come from any thread while the
// library's module, session and connection threads still run; it destroys the
// statics in the reverse order they were made, and a thread that reads one
// afterwards reads freed memory. A static that such a thread may read is made
// this way (the build refuses other statics with an exit-time destructor). The
// object stays reachable through the reference, so no leak check counts it.
template <class T, class... Arguments>
T& neverDestroyed(Arguments&&... arguments) {
  // Deliberately never deleted (see above).
  return *new T(std::forward<Arguments>(arguments)...);
}

// The same for a value whose type is that of the expression that makes it:
// `static auto const& x = neverDestroyedValue(make());`.
template <class T>
std::decay_t<T>& neverDestroyedValue(T&& value) {
  // Deliberately never deleted (see above).
  return *new std::decay_t<T>(std::forward<T>(value));
}

}  // namespace tolva
