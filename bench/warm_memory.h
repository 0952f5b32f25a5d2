#pragma once

// Benchmarks that compare a subject with a copy into warm memory keep their
// subject's memory warm too: freed memory stays with the process and large
// blocks come from its heap, so that what one iteration frees, the next one
// reuses without a page fault. Without it, a subject that allocates anew each
// iteration measures the system's page faults, whose cost changes many times
// over with what other processes left of the memory.
#include <malloc.h>

namespace tolva::bench {

inline void keepFreedMemory() {
  static bool const kept = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 0x7fffffff);
    return true;
  }();
  static_cast<void>(kept);
}

}  // namespace tolva::bench
