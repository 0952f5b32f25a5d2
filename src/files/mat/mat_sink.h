#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>

namespace tolva {

// The stream buffer a MAT file is written through: one large buffer, written
// at its place in the file (pwrite) when full or when the position moves, so
// that the many small elements of a file go out in a few large writes and a
// seek costs no call of its own. The buffer is taken from, and given back to,
// a one-buffer pool of the process, so that a save after the first writes
// through memory already in place.
//
// A failed write marks the stream bad; error() keeps its errno.
class MATFileSink : public std::streambuf {
 public:
  // Takes the open, writable descriptor `fd` (closed by close() or on destruction).
  explicit MATFileSink(int fd);
  ~MATFileSink() override;
  MATFileSink(MATFileSink const&) = delete;
  MATFileSink& operator=(MATFileSink const&) = delete;

  // Writes what is buffered, then hands the whole buffer to the caller to
  // stage bytes in until the next write through the stream; null when the
  // buffered bytes could not be written.
  unsigned char* staging(std::size_t& capacity);
  // Writes `count` bytes at `offset` of the file, past the buffer.
  bool writeAt(void const* bytes, std::size_t count, std::uint64_t offset);
  // Allocates the blocks of the file's first `size` bytes ahead of the writes,
  // where the file system allocates blocks (not in memory-backed ones); the
  // file's size stays that of what is written. Writes into allocated blocks
  // skip the file system's reservation of each block as it is written. Blocks
  // past the end of what was written by close() are handed back.
  void reserve(std::uint64_t size);

  // The file's size: the end of the furthest byte written (buffered bytes included).
  std::uint64_t size() const;
  // Writes what is buffered and closes the file; false on failure (see error()).
  bool close();
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(char const* bytes, std::streamsize count) override;
  int sync() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  struct Release {
    void operator()(unsigned char* buffer) const;
  };

  bool writePending();
  std::uint64_t position() const;

  int fd_;
  std::unique_ptr<unsigned char, Release> buffer_;
  // The file offset of the buffer's first byte.
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;
  int error_ = 0;
};

}  // namespace tolva
