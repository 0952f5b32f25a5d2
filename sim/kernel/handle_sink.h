#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kj/common.h>
#include <kj/exception.h>

#include "sim/node_value.h"
#include "sim/stream_sink.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"
#include "tolva/io/protocol/capnp/streaming/streaming.capnp.h"

namespace tolva::sim::kernel {

using tolva_capnp::AnnotatedValue;

// One batch kept until the client's stream has room for it.
struct PendingBatch {
  std::uint64_t timestamp = 0;
  NodeType type = NodeType::int64;
  bool isValue = false;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;
  NodeValue value;
  // Demodulator samples: the `count` samples as this many demodulator
  // records, encoded (sim/kernel/demod_records.h). They are in `data`, or
  // where the instrument made them while `owner` holds them.
  std::uint32_t demodRecords = 0;
  std::uint64_t ticksPerSample = 0;
  std::shared_ptr<void const> owner;
  std::span<std::uint8_t const> held;
  std::span<std::uint8_t const> records() const { return owner ? held : std::span<std::uint8_t const>(data); }
};

// The largest call a stream sends, in batch weight (one batch may exceed it).
inline constexpr std::size_t maxCallBytes = std::size_t{4} << 20;
// A joined demodulator record of this many bytes at least is written into
// memory of the connection's own, which the call's message refers to, instead
// of into the message: the message need not be allocated and cleared afresh
// for each call. At most this many such values go in one call (each is a
// segment of the message), and none while this many pieces of memory wait
// to be written (if writes are not seen to take them, the calls copy again).
inline constexpr std::size_t minReferencedBytes = std::size_t{64} << 10;
inline constexpr std::size_t maxReferencedValues = 16;
inline constexpr std::size_t maxCallsWaitingForWrites = 64;
// A record of this many samples at least that the instrument lets the sink
// hold goes out alone, where the instrument made it, and the message refers
// to it there: it is large enough for a client, and joining would copy it.
inline constexpr std::uint64_t minLoneDemodSamples = 16384;
// Memory of calls gone out that a connection keeps for the next ones: as
// much as the calls waiting for their writes may take, as Cap'n Proto lets
// as many calls be in flight as the socket's send buffer holds, per stream.
inline constexpr std::size_t keptCallBytes = maxCallsWaitingForWrites * maxCallBytes;
// The vectors of batches gone out that a stream keeps for the next ones.
inline constexpr std::size_t maxSpareBytes = std::size_t{16} << 20;

class KernelSession;

// One subscribed leaf's stream into the client's handle. Batches go out as
// sendValues calls, those of one turn of the loop together; while Cap'n
// Proto's flow control holds a call back, later batches gather as well, and beyond the connection's stream cap the
// oldest are dropped and reported by one streaming error. What has gathered
// goes out oldest first in calls of up to maxCallBytes each. The first failed
// call ends the stream for good.
class HandleSink final : public StreamSink {
 public:
  HandleSink(KernelSession& session, std::string path, tolva_capnp::StreamingHandle::Client handle);
  ~HandleSink() noexcept override {
    countPending(0, pendingBytes_);
    try {
      handle_ = nullptr;
    } catch (...) {
    }
  }

  void deliver(StreamBatch const& batch) override;
  bool takesDemodRecords(std::string_view) const override { return true; }
  void detach() {
    ended_ = true;
    handle_ = nullptr;
  }
  bool ended() const { return ended_; }

 private:
  void queue(std::string_view leaf, PendingBatch batch);
  // Keeps pendingBytes_ and the server's count of stream data held unsent together.
  void countPending(std::size_t added, std::size_t removed) noexcept;
  // A vector for a batch's bytes: one that an earlier batch has left, so that
  // copying a batch in does not touch fresh memory each time.
  std::vector<std::uint8_t> takeData();
  void keepData(std::vector<std::uint8_t> data);
  std::uint64_t ticksPerSample(std::string_view leaf);
  void flush();
  void end(kj::Exception const& exception);
  void encode(AnnotatedValue::Builder out, std::string_view leaf, PendingBatch const& batch);
  // What goes out as one value: a batch, or demodulator records that
  // continue each other (records_[firstRecord, firstRecord + records)).
  struct Item {
    std::string_view leaf;
    PendingBatch const* batch = nullptr;
    std::size_t firstRecord = 0;
    std::size_t records = 0;
    std::uint64_t samples = 0;
    bool alone = false;       // a record to send where it was made
    bool referenced = false;  // written outside the message, or sent where it was made
  };
  void plan(std::size_t taken);
  void encodeDemod(AnnotatedValue::Builder out, Item const& item, std::uint8_t* external);

  KernelSession& session_;
  std::string path_;
  kj::Maybe<tolva_capnp::StreamingHandle::Client> handle_;
  std::deque<std::pair<std::string, PendingBatch>> pending_;
  std::vector<std::vector<std::uint8_t>> spareData_;
  std::size_t spareBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  std::atomic<std::size_t>* queuedTotal_ = nullptr;
  // The call being made: its values and the demodulator records they join.
  std::vector<Item> items_;
  std::vector<std::span<std::uint8_t const>> records_;
  std::uint64_t dropped_ = 0;
  bool blocked_ = false;
  bool flushScheduled_ = false;
  bool ended_ = false;
};

}  // namespace tolva::sim::kernel
