#include "binmsg/io_session_raw.h"

#include <algorithm>
#include <exception>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/exception/exception.hpp>
#include <boost/system/system_error.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

namespace asio = boost::asio;
using boost::system::error_code;

// ---- send queue ----

GatherBufferSessionRaw::GatherBufferSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle)
    : writer_(std::move(handle), 0) {}

void GatherBufferSessionRaw::checkRoom() const {
  if (count_ >= maxItems) {
    BOOST_THROW_EXCEPTION(QXIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
}

std::vector<std::uint8_t>& GatherBufferSessionRaw::nextItem() {
  if (count_ < items_.size()) {
    auto& item = items_[count_];
    item.clear();
    return item;
  }
  return items_.emplace_back();
}

void GatherBufferSessionRaw::appendBlock(session_protocol::BlockHeader const& header,
                                         std::vector<std::uint8_t>& payload) {
  checkRoom();
  header.serialize(nextItem());
  ++count_;
  bytes_ += session_protocol::BlockHeader::sizeBytes();
  if (!payload.empty()) {
    checkRoom();
    auto& item = nextItem();
    item.swap(payload);
    ++count_;
    bytes_ += item.size();
  }
  payload.clear();
}

void GatherBufferSessionRaw::appendRaw(std::uint8_t const* data, std::size_t size) {
  checkRoom();
  auto& item = nextItem();
  item.assign(data, data + size);
  ++count_;
  bytes_ += size;
}

void GatherBufferSessionRaw::reset() {
  writer_.data().clear();
  spans_.clear();
  count_ = 0;
  bytes_ = 0;
  sending_ = false;
}

void GatherBufferSessionRaw::startSend() {
  sending_ = true;
  spans_.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    spans_.emplace_back(items_[i].data(), items_[i].size());
  }
  writer_.writeAsync(spans_);
}

// ---- receive pool ----

void ScatterBufferReleasing::setHandle(std::shared_ptr<ethernet::HandleTcp> handle) {
  handle_ = std::move(handle);
  blockReader_ = std::make_unique<ethernet::ReadBuffer>(handle_, 0);
}

void ScatterBufferReleasing::grow() {
  buffers_.push_back(std::make_shared<ethernet::ReadBuffer>(handle_, bufferSize));
  states_.push_back(BufferState::fresh);
}

void ScatterBufferReleasing::readAsync(session_protocol::StateEngine& engine) {
  if (receiving_ != noReceive) {
    return;
  }
  if (auto const target = engine.receiveTarget(); !target.empty()) {
    blockReader_->readAsyncInto(target.data(), target.size());
    receiving_ = blockReceive;
    return;
  }
  if (buffers_.empty()) {
    buffers_.reserve(poolBuffers + 1);
    states_.reserve(poolBuffers + 1);
    while (buffers_.size() < poolBuffers) {
      grow();
    }
  }
  auto const free = std::find_if(states_.begin(), states_.end(), [](BufferState state) {
    return state == BufferState::fresh || state == BufferState::free;
  });
  // A poll releases every record it has handed out before it receives, so
  // at most one pass's buffers are held while a consumer keeps up: the pool
  // is never short then. Only when every buffer is held could the session
  // take in nothing more, and a caller waiting for bytes would wait for
  // ever: one that waits for a reply behind stream data that nobody polls,
  // or an owner that keeps its records while it waits for the rest. Then one
  // buffer is made beyond the pool; it goes again once it is free.
  std::size_t index = static_cast<std::size_t>(free - states_.begin());
  if (free == states_.end()) {
    grow();
    ++extraBuffers_;
    index = buffers_.size() - 1;
  }
  buffers_[index]->readAsync(bufferSize);
  states_[index] = BufferState::receiving;
  receiving_ = index;
}

void ScatterBufferReleasing::process(session_protocol::StateEngine& engine, SessionRawQueue& messages) {
  // Handlers of sends may be ready before the receive's: a few are run.
  constexpr int handlersPerReceive = 4;
  for (std::size_t pass = 0; pass < receivesPerPass; ++pass) {
    readAsync(engine);
    auto& buffer = receivingBuffer();
    int handlers = 0;
    while (!buffer.finished() && handlers < handlersPerReceive && handle_->updateEvent() > 0) {
      ++handlers;
    }
    if (!buffer.finished()) {
      break;
    }
    auto const index = receiving_;
    receiving_ = noReceive;
    try {
      buffer.waitAsync();
    } catch (...) {
      if (index != blockReceive) {
        states_[index] = BufferState::free;
      }
      throw;
    }
    if (index == blockReceive) {
      engine.acceptReceived(buffer.length(), messages);
      continue;
    }
    // A decoding error leaves the buffer held: records may point into it.
    states_[index] = BufferState::held;
    engine.process(buffer, messages, static_cast<std::uint16_t>(index));
    if (buffer.holdsBytes()) {
      states_[index] = BufferState::held;
    } else {
      buffer.empty();
      states_[index] = BufferState::free;
    }
  }
  // Buffers made beyond the pool go back once free, one per pass.
  if (buffers_.size() > poolBuffers && (states_.back() == BufferState::fresh || states_.back() == BufferState::free)) {
    buffers_.pop_back();
    states_.pop_back();
  }
  engine.updatePending(receiving_ == noReceive ? 0 : 1);
  // The next poll (or a wait for activity) goes on with a receive in flight.
  readAsync(engine);
}

void ScatterBufferReleasing::release(std::size_t index) {
  buffers_[index]->empty();
  states_[index] = BufferState::free;
}

void releaseSessionBuffers(SessionRawQueue& messages,
                           std::function<void(std::uint16_t)> const& release) {
  if (messages.empty()) {
    return;
  }
  // Runs of consecutive records from one buffer; records whose buffer already
  // went back separate runs, so a reused buffer id starts a run of its own.
  std::size_t i = 0;
  while (i < messages.size()) {
    if (messages[i].isBufferReleased()) {
      ++i;
      continue;
    }
    auto const id = messages[i].bufferId();
    std::size_t end = i;
    bool allReleased = true;
    while (end < messages.size() && !messages[end].isBufferReleased() && messages[end].bufferId() == id) {
      allReleased = allReleased && messages[end].isReleased() && !messages[end].isInUse();
      ++end;
    }
    if (allReleased) {
      release(id);
      for (std::size_t k = i; k < end; ++k) {
        messages[k].markBufferReleased();
      }
    }
    i = end;
  }
  while (!messages.empty() && messages.front().isBufferReleased()) {
    messages.pop_front();
  }
}

// ---- socket, pool and queues ----

InterfaceSessionRaw::InterfaceSessionRaw(SessionOptions options)
    : options_(std::move(options)),
      handle_(std::make_shared<ethernet::HandleTcp>(options_.limits)) {
  filling_ = std::make_unique<GatherBufferSessionRaw>(handle_);
  sending_ = std::make_unique<GatherBufferSessionRaw>(handle_);
}

InterfaceSessionRaw::~InterfaceSessionRaw() {
  try {
    auto& socket = handle_->socket();
    if (socket.is_open()) {
      error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close();
    }
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "InterfaceSessionRaw dtor", true);
  }
  filling_.reset();
  sending_.reset();
  // The pool goes last: its buffers wait for their cancelled receives on the
  // handle, which they keep alive.
}

void InterfaceSessionRaw::openDevice(asio::ip::tcp::endpoint const& endpoint) {
  TOLVA_LOG(status) << "Opening session: " << endpoint.address().to_string();
  handle_->connect(endpoint);
  logSocketInfo();
}

void InterfaceSessionRaw::logSocketInfo() {
  auto& socket = handle_->socket();
  socket.set_option(asio::socket_base::send_buffer_size(1048576));
  socket.set_option(asio::socket_base::receive_buffer_size(1048576));
  asio::socket_base::send_buffer_size send;
  asio::socket_base::receive_buffer_size receive;
  asio::ip::tcp::no_delay noDelay;
  socket.get_option(send);
  socket.get_option(receive);
  socket.get_option(noDelay);
  TOLVA_LOG(debug) << "Send buffer size (SOL_SOCKET/SO_SNDBUF): " << send.value();
  TOLVA_LOG(debug) << "Receive buffer size (SOL_SOCKET/SO_RCVBUF): " << receive.value();
  TOLVA_LOG(debug) << "No delay (IPPROTO_TCP/TCP_NODELAY): " << (noDelay.value() ? 1 : 0);
}

void InterfaceSessionRaw::enableDevice() {
  filling_->setHandle(handle_);
  sending_->setHandle(handle_);
  pool_.setHandle(handle_);
}

void InterfaceSessionRaw::enableDevice(std::weak_ptr<ethernet::HandleTcp> const& handle) {
  handle_ = handle.lock();
  if (!handle_) {
    BOOST_THROW_EXCEPTION(QXSocketException("The socket handle is gone."));
  }
  enableDevice();
}

std::string InterfaceSessionRaw::readLineSync() const {
  // The greeting is read with a bound: a peer that never sends a line (or
  // sends something else, like a binary hello) must not hang the caller.
  auto& handle = *handle_;
  std::string text;
  bool done = false;
  error_code error;
  std::size_t lineEnd = 0;
  asio::async_read_until(handle.socket(), asio::dynamic_buffer(text, options_.maxLineLength + 1), '\n',
                         [&](error_code const& e, std::size_t n) {
                           done = true;
                           error = e;
                           lineEnd = n;
                         });
  auto const start = handle.now();
  bool timedOut = false;
  while (!done) {
    handle.runOneFor(std::chrono::milliseconds(20));
    if (!done && handle.now() - start >= options_.lineTimeout) {
      timedOut = true;
      error_code ignored;
      handle.socket().cancel(ignored);
      while (!done) {
        handle.runOne();
      }
    }
  }
  if (timedOut && error == asio::error::operation_aborted) {
    BOOST_THROW_EXCEPTION(ApiTimeoutException());
  }
  if (error == asio::error::not_found) {
    boost::algorithm::trim(text);
    TOLVA_LOG(debug) << "Data Server hello string is not recognized: '" << text.substr(0, 256) << "'";
    BOOST_THROW_EXCEPTION(ApiConnectionException("The server's greeting line is too long."));
  }
  if (error) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("The connection ended before the server's greeting (" +
                                                 error.message() + ")."));
  }
  // Bytes after the line are dropped: the server waits for the answer first.
  text.resize(lineEnd > 0 ? lineEnd - 1 : 0);
  return text;
}

std::size_t InterfaceSessionRaw::writeSync(std::vector<std::uint8_t> const& data) {
  return handle_->socket().send(asio::buffer(data));
}

// ---- session ----

namespace {
constexpr std::uint16_t firstTemporaryId = 32768;

std::string const& connectionAdvice = neverDestroyed<std::string>(
    "encountered during connection. Verify that:\n - Server is running;\n - Destination host is reachable;\n"
    " - Ports are open in firewalls;\n - Server OPEN mode is ON.");
}  // namespace

IoSessionRaw::IoSessionRaw(asio::ip::tcp::endpoint const& endpoint, SessionOptions options)
    : engine_(firstTemporaryId, ScatterBufferReleasing::bufferSize), session_(std::move(options)), maxSendSize_(0) {
  try {
    session_.openDevice(endpoint);
    session_.enableDevice();
  } catch (boost::system::system_error const& e) {
    TOLVA_LOG(error) << "System error " << e.code() << " (" << e.what() << ") " << connectionAdvice;
    BOOST_THROW_EXCEPTION(QXSocketException(e.what()));
  } catch (boost::exception const&) {
    TOLVA_LOG(error) << "An error " << connectionAdvice;
    BOOST_THROW_EXCEPTION(QXSocketException());
  }
}

IoSessionRaw::IoSessionRaw(std::weak_ptr<ethernet::HandleTcp> const& handle, std::size_t maxSendSize,
                           SessionOptions options)
    : engine_(firstTemporaryId, ScatterBufferReleasing::bufferSize),
      session_(std::move(options)),
      maxSendSize_(maxSendSize) {
  session_.enableDevice(handle);
  sessionBuffer_.reserve(maxSendSize);
}

IoSessionRaw::~IoSessionRaw() = default;

void IoSessionRaw::doSendHelloMsg(session_protocol::BinmsgHelloExchange) {
  BOOST_THROW_EXCEPTION(QXIOInternalException("A client does not send the server's greeting."));
}

void IoSessionRaw::doPoll(SessionRawQueue& messages) {
  auto& pool = session_.pool();
  releaseSessionBuffers(messages, [&](std::uint16_t id) {
    if (id < pool.size()) {
      pool.release(id);
    } else {
      engine_.releaseTemporary(id);
    }
  });
  pool.process(engine_, messages);
}

bool IoSessionRaw::doWaitForActivity(std::chrono::nanoseconds limit) {
  // Receives stay outstanding, so the wait ends when bytes arrive.
  session_.pool().readAsync(engine_);
  session_.handle()->runOneFor(limit);
  return true;
}

std::string IoSessionRaw::doReadLineSync() const { return session_.readLineSync(); }

void IoSessionRaw::doWrite(MessageType type, std::uint16_t reference) {
  if (session_.filling()->almostFull()) {
    doFlush();
  }
  session_.filling()->appendBlock(session_protocol::BlockHeader(type, reference, sessionBuffer_), sessionBuffer_);
}

void IoSessionRaw::doWrite(std::uint8_t const* data, std::size_t size) {
  if (session_.filling()->almostFull()) {
    doFlush();
  }
  session_.filling()->appendRaw(data, size);
}

void IoSessionRaw::doFlush() {
  auto& filling = session_.filling();
  auto& sending = session_.sending();
  if (filling->count() == 0) {
    return;
  }
  sending->waitSend();
  sending->reset();
  std::swap(filling, sending);
  sending->startSend();
  stallBytes_ = 0;
  stallSince_ = session_.handle()->now();
}

bool IoSessionRaw::willBlock() {
  auto& handle = *session_.handle();
  handle.updateEvent();
  if (!session_.filling()->almostFull()) {
    return false;
  }
  auto& sending = *session_.sending();
  if (!sending.sendInFlight()) {
    return false;
  }
  auto const now = handle.now();
  auto const moved = sending.writer().transferred();
  if (moved != stallBytes_) {
    stallBytes_ = moved;
    stallSince_ = now;
  } else if (now - stallSince_ >= handle.limits().stallLimit) {
    sending.writer().abandonStalled();
  }
  return true;
}

}  // namespace tolva
