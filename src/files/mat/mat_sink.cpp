#include "files/mat/mat_sink.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

// Large enough that a write costs little beside the bytes it copies; see also
// MATDrawnValues, which stages the columns of a record in it: 32,768 rows of a
// demodulator's eight columns, each column's part a write of 256 KiB (writes of
// 128 KiB cost a tenth more of the save).
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

// Keeps two buffers between saves (a save staging its values in two takes
// both); a save that finds none makes its own.
class BufferPool {
 public:
  ~BufferPool() {
    for (std::size_t i = 0; i < kept_; ++i) delete[] spares_[i];
  }

  unsigned char* take() {
    {
      std::lock_guard lock(mutex_);
      if (kept_ != 0) return spares_[--kept_];
    }
    return new unsigned char[kBufferBytes];
  }

  void give(unsigned char* buffer) {
    {
      std::lock_guard lock(mutex_);
      if (kept_ < std::size(spares_)) {
        spares_[kept_++] = buffer;
        return;
      }
    }
    delete[] buffer;
  }

  static BufferPool& instance() {
    static BufferPool& pool = neverDestroyed<BufferPool>();
    return pool;
  }

 private:
  std::mutex mutex_;
  unsigned char* spares_[2] = {};
  std::size_t kept_ = 0;
};

}  // namespace

void MATFileSink::Release::operator()(unsigned char* buffer) const { BufferPool::instance().give(buffer); }

MATFileSink::MATFileSink(int fd) : fd_(fd) {
  try {
    buffer_.reset(BufferPool::instance().take());
  } catch (...) {
    ::close(fd_);
    throw;
  }
  char* const begin = reinterpret_cast<char*>(buffer_.get());
  setp(begin, begin + kBufferBytes);
}

MATFileSink::~MATFileSink() {
  stopWriter();
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t MATFileSink::position() const { return base_ + static_cast<std::uint64_t>(pptr() - pbase()); }

std::uint64_t MATFileSink::size() const { return std::max(size_, position()); }

bool MATFileSink::writeAt(void const* bytes, std::size_t count, std::uint64_t offset) {
  if (!drain() || !writeNow({bytes, count, offset})) return false;
  size_ = std::max(size_, offset + count);
  return true;
}

bool MATFileSink::writeNow(Write const& write) {
  auto const* from = static_cast<unsigned char const*>(write.bytes);
  std::size_t count = write.count;
  std::uint64_t offset = write.offset;
  while (count > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      error_ = EFBIG;
      return false;
    }
    ssize_t const written = ::pwrite(fd_, from, count, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (written == 0) {
      error_ = EIO;
      return false;
    }
    from += written;
    offset += static_cast<std::uint64_t>(written);
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool MATFileSink::queueWrite(void const* bytes, std::size_t count, std::uint64_t offset) {
  if (error_ != 0) return false;
  if (count == 0) return true;
  // With one buffer, or no writer thread to be had, the write is done at once.
  if (!second_) return writeAt(bytes, count, offset);
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writeQueued(); });
    } catch (std::system_error const&) {
      return writeAt(bytes, count, offset);
    }
  }
  auto const* const at = static_cast<unsigned char const*>(bytes);
  bool const fromSecond = at >= second_.get() && at < second_.get() + kBufferBytes;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({bytes, count, offset});
    lastQueuedFrom_[fromSecond ? 1 : 0] = ++queued_;
  }
  changed_.notify_all();
  size_ = std::max(size_, offset + count);
  return true;
}

void MATFileSink::writeQueued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Write const write = queue_.front();
    lock.unlock();
    // After a failed write the rest is only counted off.
    if (error_ == 0) writeNow(write);
    lock.lock();
    queue_.pop_front();
    ++done_;
    changed_.notify_all();
  }
}

unsigned char* MATFileSink::otherStaging() {
  if (error_ != 0) return nullptr;
  if (!second_) second_.reset(BufferPool::instance().take());
  int const other = 1 - lastHanded_;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, other] { return done_ >= lastQueuedFrom_[other]; });
  }
  if (error_ != 0) return nullptr;
  lastHanded_ = other;
  return other == 0 ? buffer_.get() : second_.get();
}

bool MATFileSink::drain() {
  if (writer_.joinable()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_ == queued_; });
  }
  return error_ == 0;
}

void MATFileSink::stopWriter() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void MATFileSink::reserve(std::uint64_t size) {
  if (fd_ < 0 || size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  // A memory-backed file system would clear every page here only for the
  // writes to fill it again.
  struct statfs fs {};
  if (::fstatfs(fd_, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return;
  // Where it fails (unsupported, no space) the writes allocate as they go and
  // fail as they would; what it did allocate past the end is handed back all the same.
  reserved_ = size;
  (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

bool MATFileSink::writePending() {
  std::size_t const pending = static_cast<std::size_t>(pptr() - pbase());
  if (pending == 0) return drain();
  bool const written = writeAt(pbase(), pending, base_);
  base_ += pending;
  setp(pbase(), epptr());
  return written;
}

unsigned char* MATFileSink::staging(std::size_t& capacity) {
  capacity = 0;
  if (!writePending()) return nullptr;
  capacity = kBufferBytes;
  lastHanded_ = 0;
  return buffer_.get();
}

bool MATFileSink::close() {
  bool ok = writePending();
  stopWriter();
  if (fd_ >= 0) {
    if (ok && reserved_ > size_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      error_ = errno;
      ok = false;
    }
    if (::close(fd_) != 0 && ok) {
      error_ = errno;
      ok = false;
    }
    fd_ = -1;
  }
  return ok;
}

MATFileSink::int_type MATFileSink::overflow(int_type c) {
  if (!writePending()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize MATFileSink::xsputn(char const* bytes, std::streamsize count) {
  if (count <= 0) return 0;
  auto const n = static_cast<std::size_t>(count);
  if (n <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), bytes, n);
    pbump(static_cast<int>(n));
    return count;
  }
  if (!writePending()) return 0;
  if (n >= kBufferBytes / 2) {
    // As large as the buffer could gather: straight to the file.
    if (!writeAt(bytes, n, base_)) return 0;
    base_ += n;
    return count;
  }
  std::memcpy(pptr(), bytes, n);
  pbump(static_cast<int>(n));
  return count;
}

int MATFileSink::sync() { return writePending() ? 0 : -1; }

MATFileSink::pos_type MATFileSink::seekoff(off_type offset, std::ios_base::seekdir direction,
                                           std::ios_base::openmode which) {
  if ((which & std::ios_base::out) == 0) return pos_type(off_type(-1));
  std::uint64_t const here = position();
  if (direction == std::ios_base::cur && offset == 0) return pos_type(static_cast<off_type>(here));
  std::uint64_t from = 0;
  if (direction == std::ios_base::cur) from = here;
  else if (direction == std::ios_base::end) from = size();
  if (offset < 0 && static_cast<std::uint64_t>(-offset) > from) return pos_type(off_type(-1));
  std::uint64_t const target = from + static_cast<std::uint64_t>(offset);
  if (!writePending()) return pos_type(off_type(-1));
  base_ = target;
  return pos_type(static_cast<off_type>(target));
}

MATFileSink::pos_type MATFileSink::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace tolva
