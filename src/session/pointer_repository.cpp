/*
 * Hands out malloc blocks and keeps their addresses in a set, so that an address it does not track
 * is refused and blocks still tracked at destruction are freed.
 */
#include "session/pointer_repository.h"

#include <cstdlib>
#include <new>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

PointerRepository::~PointerRepository() {
  if (!blocks_.empty()) {
    try {
      TOLVA_LOG(info) << "Memory leak detected: " << blocks_.size()
                      << " pointers are still in repository on lifecycle end. They will be forcibly freed.";
    } catch (...) {
      // Freeing matters more than the line.
    }
  }
  for (void* block : blocks_) std::free(block);
}

void* PointerRepository::allocate(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory; a size of 0
  // therefore asks for 1 byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  try {
    std::lock_guard lock(mutex_);
    blocks_.insert(block);
  } catch (...) {
    // A failed insert leaves the block untracked, so nothing else would free it.
    std::free(block);
    throw;
  }
  return block;
}

void PointerRepository::deallocate(void* block) {
  std::unique_lock lock(mutex_);
  auto const found = blocks_.find(block);
  if (found == blocks_.end()) {
    BOOST_THROW_EXCEPTION(Exception("Attempt to free untracked memory."));
  }
  // Untracked before it is freed: once freed, malloc may give the same address to another thread,
  // whose new entry a later erase would remove.
  blocks_.erase(found);
  lock.unlock();
  std::free(block);
}

void* PointerRepository::reallocate(void* block, std::size_t size) {
  deallocate(block);
  return allocate(size);
}

bool PointerRepository::contains(void* block) const {
  std::lock_guard lock(mutex_);
  return blocks_.contains(block);
}

std::size_t PointerRepository::size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace tolva
