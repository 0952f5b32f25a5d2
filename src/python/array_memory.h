#pragma once

#include <Python.h>

#include <cstddef>

namespace tolva::pydetail {

// While alive, numpy takes the data of the arrays it makes on this thread from
// the poll memory: large blocks that numpy frees are kept and handed out again,
// so that arrays filled poll after poll land in memory that is mapped already.
// Fresh pages cost more than the copies themselves at full streaming rates.
// Small blocks come from malloc. The arrays own their data as usual (resize
// and pickling work); only where the memory comes from differs.
//
// Kept blocks are at most kMaxKeptBytes in all, and a block kept unused for
// kMaxKeptSeconds goes back to the system at the next allocation or release.
// With a numpy older than 1.22 (no memory handlers) this does nothing.
// Construct and destroy with the interpreter lock held.
class ScopedPollArrayMemory {
 public:
  ScopedPollArrayMemory();
  ~ScopedPollArrayMemory();
  ScopedPollArrayMemory(ScopedPollArrayMemory const&) = delete;
  ScopedPollArrayMemory& operator=(ScopedPollArrayMemory const&) = delete;

 private:
  PyObject* previous_ = nullptr;
};

// Blocks from this size on are mapped on their own and kept when freed.
inline constexpr std::size_t kMinKeptBlock = std::size_t{1} << 20;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 30;
inline constexpr double kMaxKeptSeconds = 10.0;

}  // namespace tolva::pydetail
