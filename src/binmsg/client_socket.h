#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "binmsg/block_header.h"
#include "binmsg/session_raw_sequence.h"

namespace tolva {

namespace session_protocol {
// The server's side of the text greeting; clients never send it.
struct BinmsgHelloExchange {
  std::uint32_t version = 0;
};
}  // namespace session_protocol

// The byte transport under a binary message connection: reads the text
// greeting, sends framed and raw messages, and polls received blocks into the
// connection's queue. Public operations forward to the protected do* ones.
class ClientSocket {
 public:
  virtual ~ClientSocket() = default;

  void sendHelloMsg(session_protocol::BinmsgHelloExchange hello) { doSendHelloMsg(hello); }
  // Never blocks: appends the records of every block completed since the last
  // poll and gives back the buffers of released records.
  void poll(SessionRawQueue& messages) { doPoll(messages); }
  // One text line of the greeting, without its newline.
  std::string readLineSync() const { return doReadLineSync(); }
  // Frames the session buffer as one block and queues it; the session buffer
  // is left empty.
  void write(MessageType type, std::uint16_t reference) { doWrite(type, reference); }
  // Queues bytes unframed.
  void write(std::uint8_t const* data, std::size_t size) { doWrite(data, size); }
  // Starts sending what is queued; waits only for the send before it.
  void flush() { doFlush(); }
  // Blocks the calling thread until a receive or send of the transport has
  // completed, or `limit` has passed. False when this transport cannot wait
  // so; the caller then pauses its own way.
  bool waitForActivity(std::chrono::nanoseconds limit) { return doWaitForActivity(limit); }
  bool includeTimestamp() const { return doIncludeTimestamp(); }
  std::size_t maxSendSize() const { return doMaxSendSize(); }
  // Where the caller builds the payload of its next block.
  std::vector<std::uint8_t>& sessionBuffer() { return doSessionBuffer(); }

 protected:
  virtual void doSendHelloMsg(session_protocol::BinmsgHelloExchange hello) = 0;
  virtual void doPoll(SessionRawQueue& messages) = 0;
  virtual std::string doReadLineSync() const = 0;
  virtual void doWrite(MessageType type, std::uint16_t reference) = 0;
  virtual void doWrite(std::uint8_t const* data, std::size_t size) = 0;
  virtual void doFlush() = 0;
  virtual bool doIncludeTimestamp() const = 0;
  virtual std::size_t doMaxSendSize() const = 0;
  virtual std::vector<std::uint8_t>& doSessionBuffer() = 0;
  virtual bool doWaitForActivity(std::chrono::nanoseconds) { return false; }
};

}  // namespace tolva
