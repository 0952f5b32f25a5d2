#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tolva::threading {

// A shared mutex for holds that calls take shared and a removal takes alone:
// once a thread waits for the exclusive hold, no new shared holder gets in, so
// the removal waits for the holders it found, never for the calls that keep
// coming after it (std::shared_mutex on glibc lets those in and may make the
// removal wait for as long as they keep coming). Exclusive waiters go in the
// order the lock hands out. Not recursive: a thread that holds it shared must
// not take it shared again, since a waiting removal would bar that second hold.
// Meets the SharedMutex requirements: std::shared_lock and std::unique_lock
// take it.
class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() = default;
  WriterFirstSharedMutex(WriterFirstSharedMutex const&) = delete;
  WriterFirstSharedMutex& operator=(WriterFirstSharedMutex const&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  bool sharedMayEnter() const { return !exclusive_ && exclusiveWaiting_ == 0; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t shared_ = 0;
  std::size_t exclusiveWaiting_ = 0;
  bool exclusive_ = false;
};

}  // namespace tolva::threading
