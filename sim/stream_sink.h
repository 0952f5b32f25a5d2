#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sim/node_value.h"
#include "tolva/qx_records.h"

namespace tolva::sim {

// Who holds a subscription: a binary message session (numbered by the
// server) or a session client by its 16-byte client id.
struct SubscriberId {
  std::array<std::uint8_t, 16> bytes{};

  static SubscriberId forSession(std::uint64_t sessionNumber);
  static SubscriberId fromClientId(std::span<std::uint8_t const> uuid);  // takes the first 16 bytes
  std::string toString() const;

  friend auto operator<=>(SubscriberId const&, SubscriberId const&) = default;
};

// One batch of data for one subscribed leaf. The records are packed back to
// back in the layouts of qx_records.h, so a protocol server can copy them or
// read them field by field:
//   demodSample QXDemodSample, counterSample QXCntSample, triggerSample
//   QXTrigSample, impedanceSample QXImpedanceSample, auxinSample QXAuxInSample, pidErrorSample QXDoubleDataTS,
//   dioSample QXDIOSample; scopeWave one QXScopeWave header followed by its
//   int16 samples (count is then 1).
// A setting that changed carries kind value: `value` holds what the node holds
// now and `timestamp` when it changed; `data` is empty.
struct StreamBatch {
  std::string_view path;  // absolute, lower case
  NodeType type;
  bool isValue = false;
  std::uint32_t count = 0;
  std::span<std::uint8_t const> data;
  NodeValue const* value = nullptr;
  std::uint64_t timestamp = 0;
  // Demodulator samples may come encoded as well: `encodedRecords`
  // demodulator records (sim/kernel/demod_records.h) back to back, each its
  // header and its pairs, for `encodedTicksPerSample`; those that continue
  // each other may be joined into one (writeJoinedDemodRecords). When every
  // sink of the stream takes them, `data` is empty and `count` tells the
  // samples.
  std::span<std::uint8_t const> encoded;
  std::uint32_t encodedRecords = 0;
  std::uint64_t encodedTicksPerSample = 0;
  // Holds the memory of `encoded`: a sink that keeps a copy of this keeps
  // the records as they are beyond the call, without copying them. Nobody
  // writes to them while it is held. Empty when the records live only
  // during the call.
  std::shared_ptr<void const> encodedOwner;
  // A scope segment (one QXScopeWave in `data`): the segments of its shot, and
  // how the binary protocol cuts its frames into blocks sent one after the
  // other; `scopeDroppedBlock` (when not -1) is left out, as if lost.
  std::uint32_t scopeSegments = 1;
  std::uint32_t scopeBlocks = 1;
  std::int64_t scopeDroppedBlock = -1;
};

// Receives the batches of a subscription. Called on the server's loop thread
// (or the thread that drives an in-process core); the spans are valid only
// during the call, unless the batch's encodedOwner is kept.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void deliver(StreamBatch const& batch) = 0;
  // Whether demodulator batches of the stream `path` that come encoded need
  // not carry their samples for this sink.
  virtual bool takesDemodRecords(std::string_view /*path*/) const { return false; }
};

}  // namespace tolva::sim
