#pragma once

#include <cstddef>

namespace tolva::detail {

// Buffers from this size on (sample buffers, program images) are backed by
// huge pages where the kernel allows it.
inline constexpr std::size_t kHugePageAdviceBytes = std::size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB pages of [data, data + bytes) with
// huge pages, when `bytes` is at least kHugePageAdviceBytes. Best called before
// the memory is first written: a buffer of many megabytes made page by page
// costs far more than its writes (one fault for each 4 KiB). Only a hint:
// where the kernel declines, nothing changes.
void adviseHugePages(void* data, std::size_t bytes) noexcept;

// Maps the whole pages of [data, data + bytes) in one call (Linux 5.14 on)
// rather than a page fault per page, for memory that is about to be written
// in full. Only a hint: where the system declines, each page is mapped as it
// is first written.
void populateForWrite(void* data, std::size_t bytes) noexcept;

}  // namespace tolva::detail
