#include "base/utils/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tolva::detail {

void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < kHugePageAdviceBytes) return;
  auto const start = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t const begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t const end = (start + bytes) & ~(kHugePage - 1);
  // A refusal (no huge pages on this kernel) leaves the memory as it is.
  if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

}  // namespace tolva::detail
