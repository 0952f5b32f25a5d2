#pragma once

#include <cstddef>

#include <kj/async.h>
#include <kj/common.h>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_FIBER_STACK_MARKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_FIBER_STACK_MARKS 1
#endif
#endif

namespace tolva::fiber_stacks {

// Marks that tell AddressSanitizer which stack runs where kj switches between a
// thread's stack and a fiber's. kj switches with _setjmp/_longjmp, and the kj we
// build against does not announce the switches, so ASan keeps taking the thread's
// stack for the running one while a fiber runs. A longjmp or a throw on the fiber
// then asks ASan to clear the poison of "the rest of the stack", a range from the
// fiber's mapping to the thread's that it refuses ("ASan is ignoring requested
// __asan_handle_no_return"); the redzones of the frames left behind stay poisoned
// under later frames, and ASan's own read of one (sigaltstack's) is reported as a
// stack-buffer-overflow. That ends every sanitized run that waits in a fiber.
//
// ASan wants each switch announced on the stack being left and finished on the one
// reached. kj makes the switches where we cannot mark them, so the marks sit on the
// fiber's side of each one: a fiber body and each wait inside it carry one, and a
// mark finishes whatever switch it finds announced. The bookkeeping is per thread.
// Builds without ASan keep no books and mark nothing.

struct StackRange {
  void const* bottom = nullptr;  // none: the thread's own stack
  std::size_t bytes = 0;
  friend bool operator==(StackRange const&, StackRange const&) = default;
};

// Lives in the fiber function for the whole body, however the body ends: the
// fiber's stack runs. `stackBytes` is the size the fiber's stack was made with.
class FiberBody {
 public:
  explicit FiberBody(std::size_t stackBytes);
  ~FiberBody();
  FiberBody(FiberBody const&) = delete;
  FiberBody& operator=(FiberBody const&) = delete;

 private:
  StackRange stack_;
};

// Lives around one wait inside a fiber body: the thread's stack runs the event
// loop until the wait returns or throws.
class FiberWait {
 public:
  FiberWait();
  ~FiberWait();
  FiberWait(FiberWait const&) = delete;
  FiberWait& operator=(FiberWait const&) = delete;

 private:
  StackRange fiber_;
};

// On the thread's stack, once a fiber body has left it for good: the books of the
// thread are as they were before the fiber ran.
void backOnThreadStack() noexcept;

// A fiber's promise that, when it is done or dropped, marks the thread's stack
// as the running one again.
template <class T>
kj::Promise<T> marked(kj::Promise<T> fiber) {
#ifdef TOLVA_FIBER_STACK_MARKS
  return fiber.attach(kj::defer(&backOnThreadStack));
#else
  return fiber;
#endif
}

}  // namespace tolva::fiber_stacks
