#include "connection/fiber_stack_marks.h"

#include <unistd.h>

#include <cstdint>

#ifdef TOLVA_FIBER_STACK_MARKS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include "base/errors/assertion.h"

namespace tolva::fiber_stacks {

#ifdef TOLVA_FIBER_STACK_MARKS

namespace {

// A fiber body's first frames lie a few hundred bytes below the top of its stack
// (kj's start routine and bookkeeping sit above them); the range a body marks
// ends at the page above its mark's frame and starts this far above the far end
// of the stack, so that it never reaches the guard page below. Frame addresses,
// not the marks' own: ASan may keep locals on a fake stack elsewhere.
constexpr std::size_t kTopReserve = std::size_t{16} << 10;

// What this thread told ASan.
struct Books {
  StackRange thread;     // the thread's own stack, as ASan had it before a fiber ran
  StackRange current;    // the stack ASan takes for the running one
  StackRange announced;  // where the announced switch goes, while `switching`
  bool switching = false;
  void* fakeStack = nullptr;  // ASan's fake stack of the thread, set aside while a switch is announced
};

thread_local Books books;

StackRange resolved(StackRange stack) { return stack.bottom == nullptr ? books.thread : stack; }

// On `to`: finishes an announced switch, then tells ASan that `to` runs.
void take(StackRange to) noexcept {
  if (books.switching) {
    __sanitizer_finish_switch_fiber(books.fakeStack, nullptr, nullptr);
    books.switching = false;
    books.current = books.announced;
  }
  if (books.current == to) return;
  StackRange const target = resolved(to);
  void* fakeStack = nullptr;
  StackRange left;
  __sanitizer_start_switch_fiber(&fakeStack, target.bottom, target.bytes);
  __sanitizer_finish_switch_fiber(fakeStack, &left.bottom, &left.bytes);
  if (books.current.bottom == nullptr) books.thread = left;
  books.current = to;
}

// On the stack about to be left for `to`, which kj then switches to. Every mark
// takes its stack before it announces, so no switch is pending here.
void announce(StackRange to) noexcept {
  StackRange const target = resolved(to);
  __sanitizer_start_switch_fiber(&books.fakeStack, target.bottom, target.bytes);
  books.switching = true;
  books.announced = to;
}

}  // namespace

FiberBody::FiberBody(std::size_t stackBytes) {
  TOLVA_ASSERT(stackBytes > 2 * kTopReserve, "a fiber's stack holds its top reserve");
  auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto const frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t const top = (frame + page - 1) / page * page;
  std::size_t const bytes = stackBytes - kTopReserve;
  stack_ = StackRange{reinterpret_cast<void const*>(top - bytes), bytes};
  take(stack_);
}

FiberBody::~FiberBody() {
  // Every frame below this one is gone. Where a throw on this stack came before
  // our mark (a fiber resumed by its cancellation, another fiber's stack on the
  // books), ASan cleared the wrong range and left their redzones poisoned.
  auto const* bottom = static_cast<char const*>(stack_.bottom);
  auto const* frame = static_cast<char const*>(__builtin_frame_address(0));
  ASAN_UNPOISON_MEMORY_REGION(bottom, static_cast<std::size_t>(frame - bottom));
  announce(StackRange{});
}

FiberWait::FiberWait() : fiber_(books.current) {
  TOLVA_ASSERT(fiber_.bottom != nullptr && !books.switching, "a fiber wait lies inside a fiber body");
  announce(StackRange{});
}

FiberWait::~FiberWait() { take(fiber_); }

void backOnThreadStack() noexcept { take(StackRange{}); }

#else

FiberBody::FiberBody(std::size_t) {}
FiberBody::~FiberBody() = default;
FiberWait::FiberWait() = default;
FiberWait::~FiberWait() = default;
void backOnThreadStack() noexcept {}

#endif

}  // namespace tolva::fiber_stacks
