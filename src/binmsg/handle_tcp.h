#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <kj/io.h>

#include "base/utils/clock.h"

namespace tolva {

// On this platform the system timer needs no switching; the guard exists so
// that a connection can hold it for its lifetime wherever it does.
class EnableHighResolutionTimer {
 public:
  EnableHighResolutionTimer() = default;
};

namespace ethernet {

// Does nothing on this platform.
inline void maybeEnableTcpFastLoopback(int) {}

// How long a transfer may take before it is reported, and how long it may go
// without moving a byte before the connection counts as lost. Both are read
// from `clock`, which tests replace by one they advance by hand.
struct TransferLimits {
  std::chrono::nanoseconds warnAfter = std::chrono::seconds(10);
  std::chrono::nanoseconds stallLimit = std::chrono::seconds(60);
  std::shared_ptr<TimeTracker> clock;
};

// A TCP socket with an event loop of its own. Nothing runs the loop in the
// background: it advances only when the owner calls updateEvent or runOne,
// on the owner's thread.
class HandleTcp {
 public:
  using TimePoint = TimeTracker::TimePoint;

  explicit HandleTcp(TransferLimits limits = {});
  // Adopts a connected IPv4 TCP descriptor; the AutoCloseFd gives it up.
  explicit HandleTcp(kj::AutoCloseFd fd, TransferLimits limits = {});
  ~HandleTcp();

  HandleTcp(HandleTcp const&) = delete;
  HandleTcp& operator=(HandleTcp const&) = delete;

  // Opens for the endpoint's family, TCP_NODELAY and SO_REUSEADDR on, and
  // connects, blocking. A failed connect throws QXSocketException.
  void connect(boost::asio::ip::tcp::endpoint const& endpoint);

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  boost::asio::steady_timer& deadline() noexcept { return deadline_; }
  boost::asio::io_context& context() noexcept { return context_; }

  // Runs at most one ready handler without blocking; returns how many ran.
  std::size_t updateEvent();
  // Blocks until one handler has run or the loop has no work.
  void runOne();
  // As runOne, but gives up after `limit`.
  void runOneFor(std::chrono::nanoseconds limit);

  std::string name() const;
  TimePoint lastEventLoopExecution() const noexcept { return lastExecution_; }
  TimePoint now() const;
  TransferLimits const& limits() const noexcept { return limits_; }

  // Cancels the deadline and shuts the socket down both ways, ignoring errors.
  void close() noexcept;
  // Closes the descriptor: every transfer in flight completes as aborted.
  void abort() noexcept;

 private:
  TransferLimits limits_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  TimePoint lastExecution_{};
};

// Progress of one transfer, written by its completion handler.
class EventHandle {
 public:
  // Memory for the I/O library's record of the one receive in flight, so
  // that starting a receive takes nothing from the heap. The completion
  // handler holds the EventHandle, so the memory outlives the record.
  class HandlerMemory {
   public:
    static constexpr std::size_t size = 512;
    void* take(std::size_t bytes);
    void give(void* pointer) noexcept;

   private:
    alignas(std::max_align_t) unsigned char storage_[size];
    bool inUse_ = false;
  };

  HandlerMemory& handlerMemory() noexcept { return handlerMemory_; }

  void startTransfer() noexcept;
  void handleTransfer(boost::system::error_code const& error, std::size_t size) noexcept;
  void handleTimeout();
  void addProgress(std::size_t bytes) noexcept { transferSize_ += bytes; }

  bool transferFinished() const noexcept { return finished_; }
  std::size_t transferSize() const noexcept { return transferSize_; }
  boost::system::error_code const& transferError() const noexcept { return error_; }
  bool isTimeoutOver() const noexcept { return timeoutOver_; }

 private:
  bool finished_ = true;
  std::size_t transferSize_ = 0;
  boost::system::error_code error_;
  bool timeoutOver_ = false;
  HandlerMemory handlerMemory_;
};

// The allocator bound to a receive's completion handler: the handler memory
// of its EventHandle.
template <class T>
class ReceiveAllocator {
 public:
  using value_type = T;

  explicit ReceiveAllocator(EventHandle::HandlerMemory& memory) noexcept : memory_(&memory) {}
  template <class U>
  ReceiveAllocator(ReceiveAllocator<U> const& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->take(n * sizeof(T))); }
  void deallocate(T* pointer, std::size_t) noexcept { memory_->give(pointer); }

  template <class U>
  bool operator==(ReceiveAllocator<U> const& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <class U>
  friend class ReceiveAllocator;
  EventHandle::HandlerMemory* memory_;
};

// One receive buffer of the session.
class ReadBuffer {
 public:
  ReadBuffer(std::shared_ptr<HandleTcp> handle, std::size_t maxSize);
  ~ReadBuffer();

  ReadBuffer(ReadBuffer const&) = delete;
  ReadBuffer& operator=(ReadBuffer const&) = delete;

  // Starts a receive of up to n bytes. Throws QXIOException when one is
  // pending or n is above the maximum size.
  void readAsync(std::size_t n);
  // Starts a receive of up to n bytes into `target`, storage of the caller's
  // that stays valid until the receive is waited for or the socket is closed.
  // Throws QXIOException when one is pending.
  void readAsyncInto(std::uint8_t* target, std::size_t n);
  // Completes the receive, waiting for it if needed; socket errors throw.
  void waitAsync();

  bool pending() const noexcept { return pending_; }
  bool finished() const noexcept { return event_->transferFinished(); }
  std::shared_ptr<HandleTcp> const& handle() const noexcept { return handle_; }

  // What the decoder reads: the valid bytes from the read position on.
  std::uint8_t* dataStart() noexcept { return data_.get(); }
  std::uint8_t*& readPosition() noexcept { return readPosition_; }
  std::size_t length() const noexcept { return length_; }
  std::uint8_t const* dataEnd() const noexcept { return data_.get() + length_; }
  bool holdsBytes() const noexcept { return length_ != 0; }
  // No valid bytes, read position at the start.
  void empty() noexcept;

 private:
  void startRead(std::uint8_t* target, std::size_t n);

  std::uint8_t* readPosition_ = nullptr;
  // Receives write it before anything reads it: never zero-filled.
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t maxSize_;
  bool pending_ = false;
  std::size_t length_ = 0;
  bool timedOut_ = false;
  std::shared_ptr<HandleTcp> handle_;
  std::shared_ptr<EventHandle> event_;
};

// One send slot: sends a gathered sequence of spans with one write.
class WriteBuffer {
 public:
  WriteBuffer(std::shared_ptr<HandleTcp> handle, std::size_t size);
  ~WriteBuffer();

  WriteBuffer(WriteBuffer const&) = delete;
  WriteBuffer& operator=(WriteBuffer const&) = delete;

  void setHandle(std::shared_ptr<HandleTcp> handle) { handle_ = std::move(handle); }
  // Starts sending every byte of the spans in order; the spans must stay
  // valid until the send has been waited for. Throws QXIOException when a
  // send is pending.
  void writeAsync(std::vector<boost::asio::const_buffer> const& spans);
  // Completes the send. A send that moves no byte for the stall limit closes
  // the socket and throws QXIOInternalException.
  void waitAsync();

  bool pending() const noexcept { return pending_; }
  bool finished() const;
  // Bytes the send in flight has moved so far.
  std::size_t transferred() const;
  // Gives up a send that stopped moving: closes the socket and throws
  // QXIOInternalException as for a lost connection.
  [[noreturn]] void abandonStalled();
  std::vector<std::uint8_t>& data() noexcept { return data_; }

 // The state its completion handlers share.
  struct Progress;

 private:
  std::vector<std::uint8_t> data_;
  std::size_t size_;
  bool pending_ = false;
  bool timedOut_ = false;
  std::shared_ptr<HandleTcp> handle_;
  std::shared_ptr<Progress> progress_;
};

}  // namespace ethernet
}  // namespace tolva
