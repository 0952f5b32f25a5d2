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
#include <utility>

namespace tolva {

namespace {

// Large enough that a write costs little beside the bytes it copies; see also
// MATDrawnValues, which stages the columns of a record in it: 32,768 rows of a
// demodulator's eight columns, each column's part a write of 256 KiB (writes of
// 128 KiB cost a tenth more of the save).
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

// Keeps one buffer between saves; a save that finds it taken makes its own.
class BufferPool {
 public:
  ~BufferPool() { delete[] spare_; }

  unsigned char* take() {
    {
      std::lock_guard lock(mutex_);
      if (spare_ != nullptr) return std::exchange(spare_, nullptr);
    }
    return new unsigned char[kBufferBytes];
  }

  void give(unsigned char* buffer) {
    {
      std::lock_guard lock(mutex_);
      if (spare_ == nullptr) {
        spare_ = buffer;
        return;
      }
    }
    delete[] buffer;
  }

  static BufferPool& instance() {
    static BufferPool pool;
    return pool;
  }

 private:
  std::mutex mutex_;
  unsigned char* spare_ = nullptr;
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
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t MATFileSink::position() const { return base_ + static_cast<std::uint64_t>(pptr() - pbase()); }

std::uint64_t MATFileSink::size() const { return std::max(size_, position()); }

bool MATFileSink::writeAt(void const* bytes, std::size_t count, std::uint64_t offset) {
  if (error_ != 0) return false;
  auto const* from = static_cast<unsigned char const*>(bytes);
  std::uint64_t const end = offset + count;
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
  size_ = std::max(size_, end);
  return true;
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
  if (pending == 0) return error_ == 0;
  bool const written = writeAt(pbase(), pending, base_);
  base_ += pending;
  setp(pbase(), epptr());
  return written;
}

unsigned char* MATFileSink::staging(std::size_t& capacity) {
  capacity = 0;
  if (!writePending()) return nullptr;
  capacity = kBufferBytes;
  return buffer_.get();
}

bool MATFileSink::close() {
  bool ok = writePending();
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
