#pragma once

#include <cstddef>
#include <mutex>
#include <set>

namespace tolva {

// Owns the blocks of memory the C interface hands out as module event records
// of one module. The caller frees a block through the repository or leaves it
// there: whatever is left is freed when the repository goes, with a log line
// that counts it. The C interface fills and frees records without holding the
// module's lock, so the set of blocks has a mutex of its own: two callers on
// one module cannot corrupt it.
class PointerRepository {
 public:
  PointerRepository() = default;
  PointerRepository(PointerRepository const&) = delete;
  PointerRepository& operator=(PointerRepository const&) = delete;
  ~PointerRepository();

  // A new block of `size` bytes (std::bad_alloc when there is no memory).
  void* allocate(std::size_t size);
  // Throws tolva::Exception "Attempt to free untracked memory." for an address
  // the repository does not hold (null, freed before, another repository's).
  void deallocate(void* block);
  // Frees the block first, then allocates: the old contents are not kept.
  void* reallocate(void* block, std::size_t size);
  bool contains(void* block) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<void*> blocks_;
};

}  // namespace tolva
