#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>

namespace tolva {

// The stream buffer a MAT file is written through: one large buffer, written
// at its place in the file (pwrite) when full or when the position moves, so
// that the many small elements of a file go out in a few large writes and a
// seek costs no call of its own. Values staged in it (staging()) can be
// written on a thread of the sink's own while the next are staged in a second
// buffer as large (queueWrite, otherStaging). The buffers are taken from, and
// given back to, a two-buffer pool of the process, so that a save after the
// first writes through memory already in place.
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
  // Writes `count` bytes at `offset` of the file, past the buffer, once the
  // queued writes are done.
  bool writeAt(void const* bytes, std::size_t count, std::uint64_t offset);
  // Writes `count` staged bytes at `offset`: at once until otherStaging() has
  // been called, and from then on on the sink's writer thread, in the order
  // queued. The bytes must stay unchanged until drain(), or until
  // otherStaging() hands back the buffer they lie in. False once a write has failed.
  bool queueWrite(void const* bytes, std::size_t count, std::uint64_t offset);
  // The staging buffer other than the one last handed out (staging() or
  // otherStaging()), as large, once the writes queued from it are done; null
  // when a write has failed. The two take turns, so that one is written while
  // the other is staged.
  unsigned char* otherStaging();
  // Waits for the queued writes; false when one failed (see error()).
  bool drain();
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
  int error() const { return error_.load(); }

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

  struct Write {
    void const* bytes;
    std::size_t count;
    std::uint64_t offset;
  };

  bool writePending();
  std::uint64_t position() const;
  // Writes at once; false (error_ set) on failure.
  bool writeNow(Write const& write);
  void writeQueued();
  // Ends the writer thread; queued writes not yet begun are dropped.
  void stopWriter();

  int fd_;
  std::unique_ptr<unsigned char, Release> buffer_;
  // The second staging buffer, once otherStaging() has been called; which
  // buffer was handed out last, and the number of the last write queued from each.
  std::unique_ptr<unsigned char, Release> second_;
  int lastHanded_ = 0;
  std::uint64_t lastQueuedFrom_[2] = {0, 0};
  // The writer thread and its queue: writes queued and done are numbered from 1.
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Write> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  // The file offset of the buffer's first byte.
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;
  std::atomic<int> error_ = 0;
};

}  // namespace tolva
