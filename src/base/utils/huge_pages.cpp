/*
 * Passes memory advice to the kernel for the part of a buffer that consists of whole pages, and
 * does nothing where the system headers lack the advice constant.
 */
#include "base/utils/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tolva::detail {

namespace {

#if defined(MADV_HUGEPAGE) || defined(MADV_POPULATE_WRITE)
// Gives `advice` for the whole `alignment`-sized pages of [data, data + bytes).
// A refusal (an older kernel) leaves the memory as it is.
void adviseWholePages(void* data, std::size_t bytes, std::uintptr_t alignment, int advice) noexcept {
  auto const start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down, which needs a power-of-two alignment. With 4096, a start
  // of 5000 and 10000 bytes give 8192 to 12288, one page.
  std::uintptr_t const begin = (start + alignment - 1) & ~(alignment - 1);
  std::uintptr_t const end = (start + bytes) & ~(alignment - 1);
  // A range holding no whole page must stop here, or the unsigned length could wrap.
  if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, advice));
}
#endif

}  // namespace

void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < kHugePageAdviceBytes) return;
  adviseWholePages(data, bytes, kHugePage, MADV_HUGEPAGE);
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

void populateForWrite(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (data == nullptr) return;
  adviseWholePages(data, bytes, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

}  // namespace tolva::detail
