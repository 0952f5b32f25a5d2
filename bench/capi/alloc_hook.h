#pragma once

#include <cstdint>

// Counts the heap allocations of the whole program (every form of operator
// new and aligned_alloc are replaced in alloc_hook.cpp), and those of the
// calling thread while it has counting switched on.
namespace tolva::bench {

std::uint64_t allocationsInProcess() noexcept;
std::uint64_t allocationsOnThisThread() noexcept;
void countThisThread(bool on) noexcept;

}  // namespace tolva::bench
