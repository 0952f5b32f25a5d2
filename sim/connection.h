#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <kj/async-io.h>
#include <kj/async.h>

#include "sim/fault_plan.h"
#include "sim/sim_core.h"
#include "sim/stream_sink.h"
#include "sim/wire_log.h"

namespace tolva::sim {

class FaultedStream;

// One client connection as the protocol servers see it: its stream (with the
// connection's planned fault applied underneath), the simulation it serves,
// and where it records what it received. Lives on the server's loop thread.
class SimConnection {
 public:
  SimConnection(SimCore& core, std::uint64_t id, std::string listener, Protocol protocol, FaultSpec fault,
                kj::Own<kj::AsyncIoStream> stream);
  ~SimConnection();
  SimConnection(SimConnection const&) = delete;
  SimConnection& operator=(SimConnection const&) = delete;

  kj::AsyncIoStream& stream();
  SimCore& core() { return core_; }
  NodeStore& store() { return core_.store(); }
  std::uint64_t id() const { return id_; }
  // "binmsg" or the kernel's scope ("qx", "dev1234").
  std::string const& listener() const { return listener_; }
  Protocol protocol() const { return protocol_; }
  FaultSpec const& fault() const { return fault_; }
  // The binary message session's own subscriber id.
  SubscriberId sessionSubscriber() const { return SubscriberId::forSession(id_); }

  // Every request a protocol server takes in goes through here: it is
  // recorded in the wire log, and a fault planned after this request takes
  // effect before the server answers it.
  void noteRequest(WireRecord record);
  // A binary message request, recorded without a copy of its payload of its own.
  void noteRequest(std::uint16_t type, std::uint16_t reference, std::span<std::uint8_t const> payload);
  std::uint64_t requests() const { return requests_; }

  // Ends the connection: the stream reads end, writes fail, and the server
  // closes the socket. The reason is logged.
  void close(std::string const& reason);
  bool closed() const;
  // Resolves once the connection has been closed by a fault or close().
  kj::Promise<void> whenClosed();

  // Keeps `owner` until a write to the stream that ends a piece at `end` is
  // done (or given up), so that memory a message only refers to lives until
  // the message has gone to the socket. Cap'n Proto writes a message as one
  // write of its segments. Without such a write the owner stays until the
  // connection ends.
  void keepUntilWritten(std::shared_ptr<void const> owner, void const* end);
  std::size_t keptUntilWritten() const;

 private:
  SimCore& core_;
  std::uint64_t const id_;
  std::string const listener_;
  Protocol const protocol_;
  FaultSpec const fault_;
  std::uint64_t requests_ = 0;
  kj::Own<FaultedStream> stream_;
};

// Reads one line ending in a newline, at most `limit` bytes before it, one
// byte at a time so that nothing behind the line is taken. Resolves to
// nothing when the stream ends or the line is too long.
kj::Promise<kj::Maybe<std::string>> readLine(kj::AsyncInputStream& stream, std::size_t limit);

// Reads and drops everything until the stream ends.
kj::Promise<void> drain(kj::AsyncInputStream& stream);

}  // namespace tolva::sim
