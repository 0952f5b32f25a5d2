#include "binmsg/handle_tcp.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/steady_sleep.h"

namespace tolva::ethernet {

namespace asio = boost::asio;
using boost::system::error_code;

HandleTcp::HandleTcp(TransferLimits limits)
    : limits_(std::move(limits)), socket_(context_), deadline_(context_), lastExecution_(now()) {}

HandleTcp::HandleTcp(kj::AutoCloseFd fd, TransferLimits limits)
    : limits_(std::move(limits)), socket_(context_), deadline_(context_), lastExecution_(now()) {
  socket_.assign(asio::ip::tcp::v4(), fd.release());
}

HandleTcp::~HandleTcp() {
  try {
    deadline_.cancel();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "HandleSocket dtor", true);
    return;
  }
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void HandleTcp::connect(asio::ip::tcp::endpoint const& endpoint) {
  socket_.open(endpoint.protocol());
  socket_.set_option(asio::ip::tcp::no_delay(true));
  socket_.set_option(asio::socket_base::reuse_address(true));
  try {
    socket_.connect(endpoint);
  } catch (boost::system::system_error const& e) {
    BOOST_THROW_EXCEPTION(QXSocketException(e.what()));
  } catch (...) {
    BOOST_THROW_EXCEPTION(QXSocketException("Unknown error occurred during TCP connection"));
  }
}

std::size_t HandleTcp::updateEvent() {
  if (context_.stopped()) {
    context_.restart();
  }
  auto const ran = context_.poll_one();
  lastExecution_ = now();
  return ran;
}

void HandleTcp::runOne() {
  if (context_.stopped()) {
    context_.restart();
  }
  context_.run_one();
  lastExecution_ = now();
}

void HandleTcp::runOneFor(std::chrono::nanoseconds limit) {
  if (context_.stopped()) {
    context_.restart();
  }
  context_.run_one_for(limit);
  lastExecution_ = now();
}

std::string HandleTcp::name() const {
  return socket_.is_open() ? std::to_string(const_cast<asio::ip::tcp::socket&>(socket_).native_handle()) : "-1";
}

HandleTcp::TimePoint HandleTcp::now() const {
  return limits_.clock ? limits_.clock->now() : TimePoint(TimeTracker::Clock::now());
}

void HandleTcp::close() noexcept {
  error_code ignored;
  deadline_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void HandleTcp::abort() noexcept {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void* EventHandle::HandlerMemory::take(std::size_t bytes) {
  if (!inUse_ && bytes <= size) {
    inUse_ = true;
    return storage_;
  }
  // A second record at once, or a larger one than foreseen: still served.
  return ::operator new(bytes);
}

void EventHandle::HandlerMemory::give(void* pointer) noexcept {
  if (pointer == storage_) {
    inUse_ = false;
  } else {
    ::operator delete(pointer);
  }
}

void EventHandle::startTransfer() noexcept {
  finished_ = false;
  transferSize_ = 0;
  error_.clear();
  timeoutOver_ = false;
}

void EventHandle::handleTransfer(error_code const& error, std::size_t size) noexcept {
  finished_ = true;
  error_ = error;
  transferSize_ = size;
}

void EventHandle::handleTimeout() {
  timeoutOver_ = true;
  if (!finished_) {
    TOLVA_LOG(warning) << "Timeout is over but transfer is not marked as finished!";
  }
}

namespace {

[[noreturn]] void handleError(error_code const& error, char const* operation, std::function<void()> const& reset) {
  auto const detail = "the connection to the device was";
  auto const low = ". Low level error: (" + error.to_string() + ") " + error.message();
  if (error == asio::error::connection_reset) {
    BOOST_THROW_EXCEPTION(QXIOConnectionResetException(std::string("During a ") + operation + ", " + detail +
                                                       " reset" + low.substr(0)));
  }
  if (error == asio::error::eof) {
    reset();
    BOOST_THROW_EXCEPTION(QXIOConnectionResetException(std::string("During a ") + operation + ", " + detail +
                                                       " closed" + low));
  }
  reset();
  BOOST_THROW_EXCEPTION(QXIOInternalException(std::string("During a ") + operation + ", " + detail +
                                              " lost. This is usually due to a networking issue" + low));
}

// The wait shared by receives and sends. It blocks on the handle's loop until
// the transfer ends; a transfer still running after the warning time is
// logged once, and one that moves no byte for the stall limit aborts the
// socket and fails as a lost connection.
void transferWait(bool& pending, HandleTcp& handle, EventHandle& event, bool& timedOut, char const* operation,
                  std::function<void()> const& reset) {
  if (pending) {
    pending = false;
    handle.updateEvent();
    if (event.transferFinished()) {
      if (timedOut) {
        TOLVA_LOG(status) << "Recovered from timeout during TCP " << operation << ".";
        timedOut = false;
      }
    } else {
      auto const& limits = handle.limits();
      auto const start = handle.now();
      auto lastProgress = start;
      auto lastBytes = event.transferSize();
      bool warned = false;
      // Short slices keep the clock checks going while the loop has nothing
      // to run; a handler that runs ends the slice at once.
      auto const slice = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100), limits.warnAfter);
      while (!event.transferFinished()) {
        handle.runOneFor(std::max<std::chrono::nanoseconds>(slice, std::chrono::milliseconds(1)));
        if (event.transferFinished()) {
          break;
        }
        auto const now = handle.now();
        if (event.transferSize() != lastBytes) {
          lastBytes = event.transferSize();
          lastProgress = now;
        }
        if (!warned && now - start >= limits.warnAfter) {
          warned = true;
          event.handleTimeout();
          if (!timedOut) {
            auto const since = std::chrono::duration<double>(now - handle.lastEventLoopExecution()).count();
            TOLVA_LOG(status) << "Socket " << handle.name() << " timed out during TCP " << operation
                              << " (last event loop advancement: " << since << " s ago)";
            timedOut = true;
          }
        }
        if (now - lastProgress >= limits.stallLimit) {
          // The peer stopped taking data: give the connection up rather than
          // hang. Closing the descriptor completes the transfer as aborted.
          handle.abort();
          while (!event.transferFinished()) {
            handle.runOne();
          }
          handleError(asio::error::timed_out, operation, reset);
        }
      }
    }
  }
  if (event.transferError()) {
    handleError(event.transferError(), operation, reset);
  }
}

}  // namespace

ReadBuffer::ReadBuffer(std::shared_ptr<HandleTcp> handle, std::size_t maxSize)
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(maxSize)),
      maxSize_(maxSize),
      handle_(std::move(handle)),
      event_(std::make_shared<EventHandle>()) {
  readPosition_ = data_.get();
}

ReadBuffer::~ReadBuffer() {
  try {
    while (pending_ && !event_->transferFinished()) {
      handle_->updateEvent();
      if (!event_->transferFinished()) {
        steadySleep(std::chrono::milliseconds(5));
      }
    }
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ReadBuffer dtor", true);
  }
}

void ReadBuffer::readAsync(std::size_t n) {
  if (pending_) {
    BOOST_THROW_EXCEPTION(QXIOException("Transfer is still pending!"));
  }
  if (n > maxSize_) {
    BOOST_THROW_EXCEPTION(QXIOException("Requested a too large data package."));
  }
  startRead(data_.get(), n);
}

void ReadBuffer::readAsyncInto(std::uint8_t* target, std::size_t n) {
  if (pending_) {
    BOOST_THROW_EXCEPTION(QXIOException("Transfer is still pending!"));
  }
  startRead(target, n);
}

void ReadBuffer::startRead(std::uint8_t* target, std::size_t n) {
  length_ = n;
  readPosition_ = data_.get();
  event_->startTransfer();
  auto event = event_;
  auto const allocator = ReceiveAllocator<void>(event_->handlerMemory());
  handle_->socket().async_read_some(
      asio::buffer(target, n),
      asio::bind_allocator(allocator, [event = std::move(event)](error_code const& error, std::size_t size) {
        event->handleTransfer(error, size);
      }));
  pending_ = true;
}

void ReadBuffer::waitAsync() {
  transferWait(pending_, *handle_, *event_, timedOut_, "Read", [this] { empty(); });
  length_ = event_->transferSize();
  readPosition_ = data_.get();
}

void ReadBuffer::empty() noexcept {
  length_ = 0;
  readPosition_ = data_.get();
}

// Shared with the completion handlers, so that a handler that runs after its
// buffer is gone finds the send abandoned instead of a dangling buffer.
struct WriteBuffer::Progress {
  EventHandle event;
  std::vector<asio::const_buffer> spans;
  std::size_t total = 0;
  bool abandoned = false;
};

namespace {

void continueWrite(std::shared_ptr<HandleTcp> const& handle, std::shared_ptr<WriteBuffer::Progress> const& progress);

}  // namespace

WriteBuffer::WriteBuffer(std::shared_ptr<HandleTcp> handle, std::size_t size)
    : size_(size), handle_(std::move(handle)), progress_(std::make_shared<Progress>()) {
  data_.reserve(size_);
}

WriteBuffer::~WriteBuffer() { progress_->abandoned = true; }

bool WriteBuffer::finished() const { return progress_->event.transferFinished(); }

std::size_t WriteBuffer::transferred() const { return progress_->event.transferSize(); }

void WriteBuffer::abandonStalled() {
  handle_->abort();
  while (!progress_->event.transferFinished()) {
    handle_->runOne();
  }
  pending_ = false;
  handleError(asio::error::timed_out, "Write", [] {});
}

void WriteBuffer::writeAsync(std::vector<asio::const_buffer> const& spans) {
  if (pending_) {
    BOOST_THROW_EXCEPTION(QXIOException("Transfer is still pending!"));
  }
  progress_->event.startTransfer();
  progress_->spans = spans;
  progress_->total = asio::buffer_size(spans);
  pending_ = true;
  continueWrite(handle_, progress_);
}

void WriteBuffer::waitAsync() {
  transferWait(pending_, *handle_, progress_->event, timedOut_, "Write", [] {});
}

namespace {

// One write_some after another, so that the wait sees every byte that moves.
void continueWrite(std::shared_ptr<HandleTcp> const& handle, std::shared_ptr<WriteBuffer::Progress> const& progress) {
  auto& event = progress->event;
  if (event.transferSize() >= progress->total) {
    event.handleTransfer({}, progress->total);
    return;
  }
  // The spans still to send, the first one cut at the bytes already sent.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = event.transferSize();
  for (auto const& span : progress->spans) {
    if (skip >= span.size()) {
      skip -= span.size();
      continue;
    }
    rest.push_back(span + skip);
    skip = 0;
    if (rest.size() == 64) {
      break;
    }
  }
  std::weak_ptr<HandleTcp> weakHandle = handle;
  handle->socket().async_write_some(rest, [weakHandle, progress](error_code const& error, std::size_t size) {
    auto& event = progress->event;
    if (progress->abandoned) {
      event.handleTransfer(error ? error : asio::error::operation_aborted, event.transferSize());
      return;
    }
    event.addProgress(size);
    if (error) {
      event.handleTransfer(error, event.transferSize());
      return;
    }
    if (auto handle = weakHandle.lock()) {
      continueWrite(handle, progress);
    } else {
      event.handleTransfer(asio::error::operation_aborted, event.transferSize());
    }
  });
}

}  // namespace

}  // namespace tolva::ethernet
