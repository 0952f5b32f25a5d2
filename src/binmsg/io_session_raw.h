#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "binmsg/client_socket.h"
#include "binmsg/handle_tcp.h"
#include "binmsg/state_engine.h"

namespace tolva {

// Settings of one socket session. The defaults are those of a live
// connection; tests shorten them or drive them from a clock of their own.
struct SessionOptions {
  ethernet::TransferLimits limits;
  // The longest wait for a line of the text greeting, and its longest line.
  std::chrono::milliseconds lineTimeout{15000};
  std::size_t maxLineLength = 4096;
};

// One send queue: framed blocks and raw text gathered as items, sent with one
// gathered write. Item vectors stay allocated and are reused.
class GatherBufferSessionRaw {
 public:
  static constexpr std::size_t maxItems = 64;
  static constexpr std::size_t capacity = 131072;

  explicit GatherBufferSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle);

  void setHandle(std::shared_ptr<ethernet::HandleTcp> handle) { writer_.setHandle(std::move(handle)); }
  bool almostFull() const noexcept { return count_ >= maxItems - 1 || bytes_ >= capacity; }
  // The header and, when not empty, the payload (taken by exchanging vectors).
  void appendBlock(session_protocol::BlockHeader const& header, std::vector<std::uint8_t>& payload);
  void appendRaw(std::uint8_t const* data, std::size_t size);
  void reset();
  void startSend();
  void waitSend() { writer_.waitAsync(); }
  bool sendInFlight() const { return sending_ && writer_.pending() && !writer_.finished(); }

  std::size_t count() const noexcept { return count_; }
  std::size_t bytes() const noexcept { return bytes_; }
  ethernet::WriteBuffer& writer() noexcept { return writer_; }

 private:
  std::vector<std::uint8_t>& nextItem();
  void checkRoom() const;

  bool sending_ = false;
  std::size_t count_ = 0;
  ethernet::WriteBuffer writer_;
  std::vector<std::vector<std::uint8_t>> items_;
  std::vector<boost::asio::const_buffer> spans_;
  std::size_t bytes_ = 0;
};

// The receive buffers of a session: a fixed pool, made when the first
// receive starts, and one receive at a time, decoded as soon as it is done,
// so that the decoder says where the next one goes: into a pool buffer, or
// straight into a large block it is joining (the block's bytes are then
// copied once). A buffer whose records wait for their consumer is held until
// they are all released; while none is free, no receive starts and the
// peer's bytes wait in TCP (see readAsync).
class ScatterBufferReleasing {
 public:
  enum class BufferState : std::uint8_t { fresh = 1, free = 2, receiving = 16, held = 64 };
  // The most receives a pass decodes, so that a poll ends while bytes keep coming.
  static constexpr std::size_t receivesPerPass = 13;
  // What a pass may hold and the one receiving, twice over: what a steady
  // poll uses. 26 MiB of address space, resident as the receives touch it.
  static constexpr std::size_t poolBuffers = 2 * receivesPerPass;
  static constexpr std::size_t bufferSize = 1048576;

  void setHandle(std::shared_ptr<ethernet::HandleTcp> handle);
  // Starts the next receive, where `engine` wants its bytes, unless one is in flight.
  void readAsync(session_protocol::StateEngine& engine);
  // Decodes the receives that are done, starting each next one, into `messages`.
  void process(session_protocol::StateEngine& engine, SessionRawQueue& messages);
  // Gives a receive buffer back for reuse.
  void release(std::size_t index);

  std::size_t size() const noexcept { return buffers_.size(); }
  BufferState state(std::size_t index) const { return states_[index]; }
  // Buffers made beyond the pool so far, each when every buffer was held and
  // none receiving.
  std::uint64_t extraBuffers() const noexcept { return extraBuffers_; }

 private:
  // What `receiving_` holds when no receive is in flight, or when the one in
  // flight goes straight into the decoder's block.
  static constexpr std::size_t noReceive = SIZE_MAX;
  static constexpr std::size_t blockReceive = SIZE_MAX - 1;

  void grow();
  ethernet::ReadBuffer& receivingBuffer() { return receiving_ == blockReceive ? *blockReader_ : *buffers_[receiving_]; }

  std::vector<std::shared_ptr<ethernet::ReadBuffer>> buffers_;
  std::vector<BufferState> states_;
  // Receives into the decoder's block; it owns no storage.
  std::unique_ptr<ethernet::ReadBuffer> blockReader_;
  std::size_t receiving_ = noReceive;
  std::shared_ptr<ethernet::HandleTcp> handle_;
  std::uint64_t extraBuffers_ = 0;
};

// Socket, receive pool and the two send queues of one session.
class InterfaceSessionRaw {
 public:
  explicit InterfaceSessionRaw(SessionOptions options);
  ~InterfaceSessionRaw();

  InterfaceSessionRaw(InterfaceSessionRaw const&) = delete;
  InterfaceSessionRaw& operator=(InterfaceSessionRaw const&) = delete;

  void openDevice(boost::asio::ip::tcp::endpoint const& endpoint);
  void logSocketInfo();
  void enableDevice();
  void enableDevice(std::weak_ptr<ethernet::HandleTcp> const& handle);
  std::string readLineSync() const;
  std::size_t writeSync(std::vector<std::uint8_t> const& data);

  std::unique_ptr<GatherBufferSessionRaw>& filling() noexcept { return filling_; }
  GatherBufferSessionRaw const& filling() const noexcept { return *filling_; }
  std::unique_ptr<GatherBufferSessionRaw>& sending() noexcept { return sending_; }
  ScatterBufferReleasing& pool() noexcept { return pool_; }
  std::shared_ptr<ethernet::HandleTcp> const& handle() const noexcept { return handle_; }

 private:
  SessionOptions options_;
  std::unique_ptr<GatherBufferSessionRaw> filling_;
  std::unique_ptr<GatherBufferSessionRaw> sending_;
  ScatterBufferReleasing pool_;
  std::shared_ptr<ethernet::HandleTcp> handle_;
};

// Gives back the buffers whose records are all released and drops released
// records from the queue's front.
void releaseSessionBuffers(SessionRawQueue& messages,
                           std::function<void(std::uint16_t)> const& release);

// The binary message transport over one TCP connection.
class IoSessionRaw final : public ClientSocket {
 public:
  // Connects to the endpoint. Failures throw QXSocketException.
  explicit IoSessionRaw(boost::asio::ip::tcp::endpoint const& endpoint, SessionOptions options = {});
  // Takes over a connected handle.
  IoSessionRaw(std::weak_ptr<ethernet::HandleTcp> const& handle, std::size_t maxSendSize, SessionOptions options = {});
  ~IoSessionRaw() override;

  // Whether the next write would have to wait for the send in flight. A send
  // that has moved no byte for the stall limit fails here as a lost connection.
  bool willBlock();
  bool almostFull() const noexcept { return session_.filling().almostFull(); }

  InterfaceSessionRaw& session() noexcept { return session_; }
  session_protocol::StateEngine& engine() noexcept { return engine_; }

 protected:
  void doSendHelloMsg(session_protocol::BinmsgHelloExchange hello) override;
  void doPoll(SessionRawQueue& messages) override;
  std::string doReadLineSync() const override;
  void doWrite(MessageType type, std::uint16_t reference) override;
  void doWrite(std::uint8_t const* data, std::size_t size) override;
  void doFlush() override;
  bool doIncludeTimestamp() const override { return includeTimestamp_; }
  std::size_t doMaxSendSize() const override { return maxSendSize_; }
  std::vector<std::uint8_t>& doSessionBuffer() override { return sessionBuffer_; }
  bool doWaitForActivity(std::chrono::nanoseconds limit) override;

 private:
  // The engine outlives the session: a receive in flight may write into a
  // block it joins until the session's socket is closed.
  session_protocol::StateEngine engine_;
  InterfaceSessionRaw session_;
  bool includeTimestamp_ = false;
  std::size_t maxSendSize_;
  std::vector<std::uint8_t> sessionBuffer_;
  // When the send in flight last moved a byte, for willBlock's stall check.
  std::size_t stallBytes_ = 0;
  ethernet::HandleTcp::TimePoint stallSince_{};
};

}  // namespace tolva
