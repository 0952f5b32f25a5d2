/*
 * Turns bytes from one client socket into store operations and queues the answers. Whole blocks
 * are cut from a receive buffer and dispatched one at a time; each handler appends finished blocks
 * to a shared reply writer, which is flushed to the outbound queue before the next request is
 * handled. Subscribed data enters from the store through a sink, flushes pending replies first and
 * joins the same queue, so order on the wire follows order of arising. Reading and writing run as
 * two joined promises that use the session object, which therefore has to outlive both.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <kj/array.h>
#include <kj/debug.h>

#include "base/errors/vector_element_type.h"
#include "base/logging/log_record.h"
#include "sim/binmsg/binmsg_encode.h"
#include "sim/binmsg/binmsg_server.h"
#include "sim/binmsg/binmsg_wire.h"
#include "sim/outbound_queue.h"
#include "sim/sim_core.h"
#include "tolva/qx_records.h"
#include "tolva/qx_types.h"

// The binary message session: the binary hello, then requests read from the
// socket in large reads and answered in order, and the data of the session's
// subscriptions as reference-0 value messages in between.
namespace tolva::sim {

namespace {

using namespace binmsg;

// The largest request block taken: a byte write of 64 MiB with its path.
constexpr std::size_t maxBlock = (std::size_t{64} << 20) + 65536 + headerSize;
// The least room asked for when reading, and the size the receive buffer shrinks back to after a
// large block.
constexpr std::size_t readChunk = std::size_t{64} << 10;

// Commands of the asynchronous replies.
constexpr std::uint16_t asyncSubscribed = 4;
constexpr std::uint16_t asyncUnsubscribed = 5;
constexpr std::uint16_t asyncValueSent = 6;

// Copied with memcpy because a block may start at any byte of the buffer, so the field need not be
// aligned. The bytes are taken in host order, which matches the little-endian wire only on a
// little-endian host.
std::uint16_t load16(std::uint8_t const* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t load32(std::uint8_t const* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first path component, without slashes and with its case unchanged: "/dev1/demods/0" and
// "dev1" both give "dev1"; "", "/" and "//" give an empty string.
std::string rootOf(std::string_view path) {
  auto const start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return {};
  auto const end = path.find('/', start);
  return std::string(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which bytes
// above 127 are where char is signed.
std::string lowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Buffers of replies and stream data written out, kept for the next ones: at
// full rate a buffer fresh from the system for every batch costs more than the
// copy into it. Used on the server's one loop thread only.
class BufferShelf {
 public:
  // Hands out the buffer put back last, emptied but with its capacity kept; an empty shelf gives a
  // new vector without storage.
  std::vector<std::uint8_t> take() {
    if (kept_.empty()) return {};
    auto bytes = std::move(kept_.back());
    kept_.pop_back();
    bytes.clear();
    return bytes;
  }
  void put(std::vector<std::uint8_t> bytes) {
    // Judged by capacity, not size, since capacity is the memory held. A buffer above 1 MiB, or
    // one that finds 64 already kept, is freed here, which bounds the shelf at 64 MiB.
    if (kept_.size() < kKept && bytes.capacity() <= kLargest) kept_.push_back(std::move(bytes));
  }

 private:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kLargest = std::size_t{1} << 20;
  std::vector<std::vector<std::uint8_t>> kept_;
};

// `bytes` as an array that puts its buffer back on `shelf` once it is written.
kj::Array<kj::byte> toShelvedArray(std::vector<std::uint8_t> bytes, std::shared_ptr<BufferShelf> shelf) {
  // Holds its own reference to the shelf, so an array still waiting to be written can outlast the
  // session that made it.
  struct Owner {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<BufferShelf> shelf;
    ~Owner() {
      if (shelf) shelf->put(std::move(bytes));
    }
  };
  auto owner = kj::heap<Owner>(Owner{std::move(bytes), std::move(shelf)});
  // The view is taken only once the vector sits in its heap object. Attaching the owner then moves
  // just the pointer to that object, so the bytes viewed stay where they are.
  auto view = kj::arrayPtr(owner->bytes.data(), owner->bytes.size());
  return view.attach(kj::mv(owner));
}

class Session;

// The session's subscriptions deliver here; the store keeps the sink while
// the session may already be gone, so the session detaches it first.
class SessionSink final : public StreamSink {
 public:
  SessionSink(Session* session, std::vector<std::string> recordDevices)
      : session_(session), recordDevices_(std::move(recordDevices)) {}
  void deliver(StreamBatch const& batch) override;
  bool takesDemodRecords(std::string_view path) const override {
    // An exact, case-sensitive comparison: the path's first component must be spelled as
    // recordDevicesOf spelled the serial.
    return std::find(recordDevices_.begin(), recordDevices_.end(), rootOf(path)) != recordDevices_.end();
  }
  // After this, deliver() drops what it gets, so the store may go on holding the sink.
  void detach() { session_ = nullptr; }

 private:
  Session* session_;
  // The serials whose demodulators this front sends as records.
  std::vector<std::string> recordDevices_;
};

// The names are compared with what rootOf returns, which has no slash. substr(1) cuts one
// character off the normalized serial, so this relies on that form beginning with exactly one
// slash.
std::vector<std::string> recordDevicesOf(SimCore const& core) {
  std::vector<std::string> out;
  for (auto const& device : core.options().devices) {
    if (binmsgSendsDemodRecords(device)) out.push_back(NodeStore::normalize(device.serial).substr(1));
  }
  return out;
}

// One client's session. Handlers run to completion one after the other, so out_ and the buffer
// offsets need no locking. The initializers depend on member order: timestamped_ reads line_,
// which has to be declared before it.
class Session {
 public:
  Session(SimConnection& connection, SwitchLine line)
      : c_(connection),
        line_(std::move(line)),
        timestamped_(line_.v4),
        older_(connection.core().options().olderServer),
        subscriber_(connection.sessionSubscriber()),
        queue_(connection.stream(), connection.core().options().streamQueueBytes,
               &connection.core().queuedStreamBytes()),
        sink_(std::make_shared<SessionSink>(this, recordDevicesOf(connection.core()))),
        shelf_(std::make_shared<BufferShelf>()) {}

  // Detaching comes first, so that a batch reaching the sink during or after the unsubscribing no
  // longer touches this object.
  ~Session() {
    sink_->detach();
    c_.store().unsubscribeAll(subscriber_);
  }

  // The hello is a bare 12-byte header, queued before the first read so that it precedes every
  // reply. exclusiveJoin ends the session as soon as either reading or writing finishes or fails,
  // and cancels the other side.
  kj::Promise<void> run() {
    out_.headerOnly(helloMsg, 0);
    flushReplies();
    return readLoop().exclusiveJoin(queue_.pump());
  }

  // Called by the sink for each batch of a subscription. Value batches skip the test for room, so
  // only sample data is refused here; a value batch that carries no value leaves the writer empty
  // and queues nothing.
  void deliver(StreamBatch const& batch) {
    if (c_.closed()) return;
    // Replies made so far leave first: a client that synchronises relies on
    // seeing data in the order it arose.
    flushReplies();
    // A client that does not keep up: a batch that does not fit under the
    // queue's cap goes before it is copied. Made and queued, it would push
    // out older batches instead; at several full-rate streams, making the
    // batches that went took most of this thread, so the more streams were
    // subscribed, the less of them arrived.
    bool const records = batch.type == NodeType::demodSample && batch.encodedRecords > 0 &&
                         sink_->takesDemodRecords(batch.path);
    // The payload size as the batch carries it; the headers that framing adds later are not
    // counted.
    auto const bytes = records ? batch.encoded.size() : batch.data.size();
    if (!batch.isValue && !queue_.streamFits(bytes)) {
      queue_.refuseStream(bytes);
      return;
    }
    BlockWriter stream;
    // Must precede the first write, because it replaces the writer's whole buffer.
    stream.bytes() = shelf_->take();
    if (batch.isValue) {
      if (batch.value) putNodeValue(stream, 0, batch.path, *batch.value, batch.timestamp, timestamped_);
    } else if (batch.type == NodeType::scopeWave) {
      // The clockbase belongs to the device named by the path's first component. A v4 switch line
      // selects the extended scope header as well as the stamped value types.
      putScopeFrames(stream, batch, c_.core().instruments().clockbase(rootOf(batch.path)), timestamped_);
    } else if (records) {
      putDemodRecords(stream, batch);
    } else {
      putSamples(stream, batch);
    }
    if (!stream.empty()) queue_.pushStream(toShelvedArray(stream.take(), shelf_));
  }

 private:
  // The buffer goes back to the shelf once written, and the next replies are
  // written into one from there: a transfer acknowledged block by block takes
  // no fresh buffer per block.
  void flushReplies() {
    // Call this only between finished blocks, and not while an offset into out_ is still to be
    // patched: afterwards out_ is a different, empty buffer and offsets start from 0 again.
    if (out_.empty()) return;
    queue_.pushReply(toShelvedArray(out_.take(), shelf_));
    out_.bytes() = shelf_->take();
  }

  // Reads once, answers what is complete and repeats. Unread bytes lie in [begin_, end_) of
  // buffer_, with begin_ <= end_ <= buffer_.size() throughout.
  kj::Promise<void> readLoop() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A large block is through: its room goes back.
      if (buffer_.size() > 4 * readChunk && pendingBlock_ == 0) {
        buffer_.resize(readChunk);
        buffer_.shrink_to_fit();
      }
    }
    // Room counted from begin_ for the whole block under way. If 65536 bytes of a 200000-byte
    // block have come, the buffer grows to 200000 at once and the next read can take the other
    // 134464. Unread bytes are always fewer than this, so the read below has room for at least one
    // byte.
    std::size_t const want = std::max(readChunk, pendingBlock_);
    if (buffer_.size() - begin_ < want) {
      compact();
      // Growing may move the storage, so pointers or views into the buffer must not be kept from
      // one read to the next.
      if (buffer_.size() < want) buffer_.resize(want);
    } else if (buffer_.size() - end_ < readChunk / 4) {
      // Little room left behind a partial block that fits: move it to the front.
      compact();
    }
    // Resolves with at least one byte, or with 0 at the end of the stream. buffer_ has to stay
    // untouched until then, which holds because only this loop and compact() change it.
    auto read = c_.stream().tryRead(buffer_.data() + end_, 1, buffer_.size() - end_);
    return read.then([this](std::size_t got) -> kj::Promise<void> {
      if (got == 0) return kj::READY_NOW;  // the client went
      end_ += got;
      if (!processBuffered()) return kj::READY_NOW;
      return readLoop();
    });
  }

  void compact() {
    if (begin_ == 0) return;
    // memmove, because source and target overlap when more bytes are unread than lie before
    // begin_. With begin_ 100 and end_ 400, 300 bytes move down and end_ becomes 300.
    if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  // Answers every whole block in the buffer. False when the connection ends.
  bool processBuffered() {
    // Cleared on each pass and set again only if a partial block remains whose header has arrived;
    // with fewer than 12 bytes the length is still unknown.
    pendingBlock_ = 0;
    while (end_ - begin_ >= headerSize) {
      auto const* header = buffer_.data() + begin_;
      auto const type = load16(header);
      auto const length = load32(header + 4);
      auto const reference = load16(header + 8);
      // The length includes the header: below 12 the body size would wrap around. The upper bound
      // limits how far a length given by the client can make the buffer grow.
      if (length < headerSize || length > maxBlock) {
        flushReplies();
        c_.close("malformed block of type " + std::to_string(type) + " and length " + std::to_string(length));
        return false;
      }
      if (end_ - begin_ < length) {
        pendingBlock_ = length;
        break;
      }
      // A view into buffer_, valid while the request is handled since nothing resizes or compacts
      // the buffer before the next read. This is why begin_ may already move past the block.
      std::span<std::uint8_t const> const body(header + headerSize, length - headerSize);
      begin_ += length;
      // Leaves out_ empty before each request, so replies to the previous one are queued even if
      // noteRequest closes the connection.
      flushReplies();
      c_.noteRequest(type, reference, body);
      if (c_.closed()) return false;
      // Handlers read all the fields they need before beginning a reply, so a body that ends early
      // leaves no half-written block in out_. Other exceptions pass through and fail the session's
      // promise.
      try {
        handle(type, reference, body);
      } catch (MalformedRequest const& e) {
        flushReplies();
        c_.close("malformed request of type " + std::to_string(type) + ": " + e.what());
        return false;
      }
    }
    flushReplies();
    return true;
  }

  // Replies carry the request's reference, by which the client matches them. Bytes left in the
  // body after the expected fields are ignored.
  void handle(std::uint16_t type, std::uint16_t reference, std::span<std::uint8_t const> body) {
    BodyReader in(body);
    switch (type) {
      case listNodesMsg:
      case listNodesJsonMsg: {
        auto const expression = in.readString();
        auto const flags = in.read<std::uint32_t>();
        std::string text;
        if (type == listNodesMsg) {
          auto const paths = c_.store().listNodes(expression, flags, &subscriber_, PathCase::upper);
          for (auto const& path : paths) {
            if (!text.empty()) text += '\n';
            text += path;
          }
        } else {
          text = c_.store().listNodesJson(expression, flags, &subscriber_, PathCase::upper);
        }
        out_.begin(type == listNodesMsg ? nodeListMsg : nodesJsonMsg, reference);
        out_.putBytes(text.data(), text.size());
        // The text ends with a zero byte that the block length counts, so an empty listing is a
        // 13-byte block.
        out_.put(std::uint8_t{0});
        out_.end();
        return;
      }
      case getMsg:
        return get(reference, in.readString());
      case getAsPollMsg:
        return getAsPoll(reference, in.readString());
      case setIntegerMsg:
      case syncSetIntegerMsg: {
        auto const path = in.readString();
        return setNumeric(reference, path, in.read<std::int64_t>());
      }
      case setDoubleMsg:
      case syncSetDoubleMsg: {
        auto const path = in.readString();
        return setNumeric(reference, path, in.read<double>());
      }
      case setComplexMsg:
      case syncSetComplexMsg: {
        auto const path = in.readString();
        // Read into named variables because the order in which function arguments are evaluated is
        // not fixed, while the fields must be read in wire order.
        auto const real = in.read<double>();
        auto const imag = in.read<double>();
        return setNumeric(reference, path, std::complex<double>(real, imag));
      }
      case setBytesMsg:
      case syncSetBytesMsg: {
        auto const path = in.readString();
        auto const count = in.read<std::uint32_t>();
        // The count is checked against what is left of the body before anything is copied, so an
        // oversized count throws instead of allocating.
        auto const bytes = in.readBytes(count);
        return setBytes(reference, path, Bytes(bytes.begin(), bytes.end()));
      }
      case subscribeMsg: {
        auto const path = in.readString();
        if (c_.store().subscribe(subscriber_, path, sink_).empty()) return noMatch(reference, path);
        return out_.headerOnly(subscribedMsg, reference);
      }
      case unsubscribeMsg:
        // Acknowledged whether or not anything was subscribed under the path.
        c_.store().unsubscribe(subscriber_, in.readString());
        return out_.headerOnly(unsubscribedMsg, reference);
      case updateDevicesMsg:
        return out_.headerOnly(devicesUpdatedMsg, reference);
      case connectDeviceMsg: {
        auto const serial = in.readString();
        in.readString();  // the interface
        in.readString();  // the parameters
        if (!knownDevice(serial)) return unknownDevice(reference, serial);
        return out_.headerOnly(deviceConnectedMsg, reference);
      }
      case disconnectDeviceMsg: {
        auto const serial = in.readString();
        if (!knownDevice(serial)) return unknownDevice(reference, serial);
        return out_.headerOnly(deviceDisconnectedMsg, reference);
      }
      case syncMsg:
        // Every request before this one has been carried out.
        return out_.headerOnly(syncedMsg, reference);
      case asyncSubscribeMsg:
      case asyncUnsubscribeMsg:
      case asyncGetAsPollMsg: {
        auto const path = in.readString();
        auto const tag = in.read<std::uint32_t>();
        return asyncRequest(type, path, tag);
      }
      case vectorBlockMsg:
        return vectorBlock(reference, in);
      case getNodesMsg: {
        auto const expression = in.readString();
        return getNodes(reference, expression, in.read<std::uint32_t>());
      }
      case cancelMsg: {
        // Requests are answered as they arrive: nothing is left to cancel.
        auto const count = in.read<std::uint32_t>();
        // A count larger than the body holds ends in MalformedRequest at the first missing entry,
        // so the loop cannot outrun the body.
        for (std::uint32_t i = 0; i < count; ++i) in.read<std::uint16_t>();
        return;
      }
      case transactionMsg: {
        auto const marker = in.read<std::uint8_t>();
        if (marker == 1) return out_.headerOnly(transactionDoneMsg, reference);
        // Marker 0 gets no reply. Reference 0 marks streamed data, so an error is sent only when
        // there is a reference to answer to.
        if (marker != 0 && reference != 0) {
          putError(out_, reference, QX_ERROR_COMMAND, "Unknown transaction marker " + std::to_string(marker) + ".");
        }
        return;
      }
      case beginTransactionTimeoutMsg:
        return;
      case endTransactionTimeoutMsg:
        in.read<std::int64_t>();  // the time-out in seconds
        return out_.headerOnly(transactionDoneMsg, reference);
      default:
        // The block was already skipped by its length, so an unknown type costs one error reply
        // and the connection goes on.
        if (reference != 0) putError(out_, reference, QX_ERROR_COMMAND, "Unknown message type " + std::to_string(type) + ".");
        return;
    }
  }

  std::uint64_t now(std::string_view path) { return c_.core().instruments().now(rootOf(path)); }

  bool knownDevice(std::string const& serial) {
    auto const devices = c_.core().instruments().devices();
    // Only the client's serial is lowered, so the match relies on the device list being in lower
    // case.
    return std::find(devices.begin(), devices.end(), lowerCase(serial)) != devices.end();
  }

  void unknownDevice(std::uint16_t reference, std::string const& serial) {
    putError(out_, reference, QX_ERROR_DEVICE_NOT_FOUND, "Device '" + serial + "' not found.");
  }

  void noMatch(std::uint16_t reference, std::string const& path) {
    putError(out_, reference, QX_ERROR_GENERAL, "No node matches '" + path + "'.");
  }

  // A status, then the value messages it counts.
  void get(std::uint16_t reference, std::string const& path) {
    auto node = c_.store().read(path);
    out_.begin(getStatusMsg, reference);
    // The offset of the count just after the 12-byte header. An offset is kept, not a pointer,
    // since appending values may move the buffer.
    auto const status = out_.size();
    out_.put(std::uint32_t{0});
    out_.end();
    // No such node: the count stays 0, and that is the whole answer.
    if (!node) return;
    out_.patch(status, putNodeValue(out_, reference, node->path, node->value, node->timestamp, timestamped_));
  }

  // The status counts the values; the values go as reference 0, as polling
  // takes them.
  void getAsPoll(std::uint16_t reference, std::string const& path) {
    out_.begin(getStatusMsg, reference);
    auto const status = out_.size();
    out_.put(std::uint32_t{0});
    out_.end();
    out_.patch(status, putLeafValues(out_, path));
  }

  // Counts messages, not nodes: a vector of 131000 bytes needs three frames of up to 65472 bytes
  // and adds 3. Leaves that can't be read or hold no value add nothing.
  std::uint32_t putLeafValues(BlockWriter& out, std::string const& expression) {
    std::uint32_t messages = 0;
    for (auto const& leaf : c_.store().leaves(expression)) {
      if (auto node = c_.store().read(leaf)) {
        messages += putNodeValue(out, 0, node->path, node->value, node->timestamp, timestamped_);
      }
    }
    return messages;
  }

  // Set replies: the status, then the node's value as written, in its plain
  // value type (complex nodes in theirs).
  void setNumeric(std::uint16_t reference, std::string const& path, NodeValue const& value) {
    auto const result = c_.store().write(path, value);
    switch (result.status) {
      case WriteStatus::ok:
        setStatus(reference, 1);
        putNodeValue(out_, reference, result.node.path, result.node.value, result.node.timestamp, false);
        return;
      case WriteStatus::notFound:
        return setStatus(reference, 0);
      case WriteStatus::typeMismatch: {
        // A mismatch with a complex value or a complex node on either side is reported as not
        // supported; other mismatches get the type mismatch code.
        bool const complex = result.node.type == NodeType::complex || std::holds_alternative<std::complex<double>>(value);
        return putError(out_, reference, complex ? QX_ERROR_NOT_SUPPORTED : QX_ERROR_GETEVENT_TYPE_MISMATCH,
                        "The value does not fit the type of node '" + result.node.path + "'.");
      }
      case WriteStatus::readOnly:
      case WriteStatus::invalidValue:
      case WriteStatus::invalidKeyword:
      case WriteStatus::tooLarge:
        return writeError(reference, result);
    }
  }

  // Byte writes echo the number of bytes taken.
  void setBytes(std::uint16_t reference, std::string const& path, Bytes const& bytes) {
    auto const result = c_.store().write(path, bytes);
    switch (result.status) {
      case WriteStatus::ok:
        setStatus(reference, 1);
        // The value sent back is the byte count as an integer, not the stored bytes: a 5-byte
        // write is answered with 5.
        putNodeValue(out_, reference, result.node.path, static_cast<std::int64_t>(bytes.size()), result.node.timestamp,
                     false);
        return;
      case WriteStatus::notFound:
        return setStatus(reference, 0);
      case WriteStatus::invalidKeyword:
        // A current server reports this as status 3, and a type mismatch as status 4; an older one
        // leaves the switch and sends an error block instead.
        if (!older_) return setStatus(reference, 3);
        break;
      case WriteStatus::typeMismatch:
        if (!older_) return setStatus(reference, 4);
        break;
      case WriteStatus::readOnly:
      case WriteStatus::invalidValue:
      case WriteStatus::tooLarge:
        break;
    }
    writeError(reference, result);
  }

  // Status 1 means written, 0 that no node was found; setBytes adds 3 and 4.
  void setStatus(std::uint16_t reference, std::uint32_t status) {
    out_.begin(setStatusMsg, reference);
    out_.put(status);
    out_.end();
  }

  // Called only after a failed write; ok is listed just to complete the switch.
  void writeError(std::uint16_t reference, WriteResult const& result) {
    auto const& path = result.node.path;
    switch (result.status) {
      case WriteStatus::notFound:
        return putError(out_, reference, QX_ERROR_GENERAL, "Node '" + path + "' not found.");
      case WriteStatus::readOnly:
        return putError(out_, reference, QX_ERROR_READONLY, "Node '" + path + "' is read-only.");
      case WriteStatus::typeMismatch:
        return putError(out_, reference, QX_ERROR_GETEVENT_TYPE_MISMATCH,
                        "The value does not fit the type of node '" + path + "'.");
      case WriteStatus::invalidKeyword:
        return putError(out_, reference, QX_ERROR_INVALID_ARGUMENT, "No such keyword for node '" + path + "'.");
      case WriteStatus::tooLarge:
        return putError(out_, reference, QX_ERROR_LENGTH, "The value is too large for node '" + path + "'.");
      case WriteStatus::invalidValue:
      case WriteStatus::ok:
        return putError(out_, reference, QX_ERROR_INVALID_ARGUMENT, "Invalid value for node '" + path + "'.");
    }
  }

  // These replies are matched by the client's tag, not by a reference. The time is taken from the
  // path's device before the request is carried out.
  void asyncRequest(std::uint16_t type, std::string const& path, std::uint32_t tag) {
    auto const timestamp = now(path);
    if (type == asyncSubscribeMsg) {
      bool const any = !c_.store().subscribe(subscriber_, path, sink_).empty();
      return putAsyncReply(out_, path, asyncSubscribed, any ? QX_SUCCESS : QX_ERROR_GENERAL, tag, timestamp);
    }
    if (type == asyncUnsubscribeMsg) {
      c_.store().unsubscribe(subscriber_, path);
      return putAsyncReply(out_, path, asyncUnsubscribed, QX_SUCCESS, tag, timestamp);
    }
    // The reply goes first: the values follow it as poll data.
    BlockWriter values;
    // Collected apart from out_, because the reply's result depends on how many values there are
    // and yet has to precede them. They are finished blocks, so they can be appended as plain
    // bytes.
    auto const sent = putLeafValues(values, path);
    putAsyncReply(out_, path, asyncValueSent, sent > 0 ? QX_SUCCESS : QX_ERROR_GENERAL, tag, timestamp);
    out_.putBytes(values.bytes().data(), values.size());
  }

  void vectorBlock(std::uint16_t reference, BodyReader& in) {
    auto const path = in.readStringView();
    auto const total = in.read<std::uint64_t>();
    auto const offset = in.read<std::uint64_t>();
    auto const count = in.read<std::uint32_t>();
    auto const elementType = in.read<std::uint8_t>();
    // Checked before the cast, as the element size below is looked up by this type.
    if (elementType > QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
      return putError(out_, reference, QX_ERROR_INVALID_ARGUMENT,
                      "Unknown vector element type " + std::to_string(elementType) + ".");
    }
    auto const type = static_cast<QXVectorElementType_enum>(elementType);
    // Widened to 64 bits before multiplying: 536870912 elements of 8 bytes make 4294967296, which
    // would wrap to 0 in 32 bits. The product is then checked against the body.
    auto const elements = in.readBytes(std::uint64_t{count} * vectorElementSizeInBytes(type));
    auto const result = c_.store().writeVectorBlock(path, type, total, offset, elements);
    if (result.ok()) return out_.headerOnly(vectorAckMsg, reference);
    writeError(reference, result);
  }

  void getNodes(std::uint16_t reference, std::string const& expression, std::uint32_t flags) {
    auto const leaves = c_.store().getLeaves(expression, flags, &subscriber_, PathCase::lower);
    if (leaves.empty()) return noMatch(reference, expression);
    out_.begin(nodeCountMsg, reference);
    // Counts leaves, unlike get(), which counts messages. One leaf may yield several vector
    // frames, so the closing nodesEndMsg marks where the answer stops.
    out_.put(static_cast<std::uint32_t>(leaves.size()));
    out_.end();
    for (auto const& leaf : leaves) {
      auto node = c_.store().read(leaf);
      if (node && putNodeValue(out_, reference, node->path, node->value, node->timestamp, timestamped_) > 0) continue;
      // A node without a value to give (a sample stream): its code and path.
      out_.begin(errorMsg, reference);
      out_.put(static_cast<std::uint16_t>(QX_ERROR_GETEVENT_TYPE_MISMATCH));
      // The path follows the code with a 16-bit length, whereas the text in putError has a 32-bit
      // one.
      out_.putString(leaf);
      out_.end();
    }
    out_.headerOnly(nodesEndMsg, reference);
  }

  SimConnection& c_;
  SwitchLine const line_;
  bool const timestamped_;
  bool const older_;
  SubscriberId const subscriber_;
  OutboundQueue queue_;
  std::shared_ptr<SessionSink> sink_;
  // Shared with the arrays in the queue, which return their buffers even when they are destroyed
  // after this member.
  std::shared_ptr<BufferShelf> shelf_;
  BlockWriter out_;
  std::vector<std::uint8_t> buffer_;
  // Start and end of the unread bytes in buffer_.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Full length, header included, of the block that has only partly arrived; 0 if there is none or
  // its header is incomplete.
  std::size_t pendingBlock_ = 0;
};

// Defined down here because it needs the complete Session.
void SessionSink::deliver(StreamBatch const& batch) {
  if (session_) session_->deliver(batch);
}

}  // namespace

kj::Promise<void> runBinmsgSession(SimConnection& connection, SwitchLine const& line) {
  bool const older = connection.core().options().olderServer;
  TOLVA_LOG(debug) << "qxsim: binary message switch line '" << line.text << "'";
  // Both mismatches are turned away: an older server given a line without a level, and a current
  // one given a line with it.
  if (older != line.olderLevel.has_value()) {
    connection.close("switch line '" + line.text + "' is not one this server speaks");
    return kj::READY_NOW;
  }
  // The session keeps its own copy of the line, since the caller's may be gone once this function
  // returns.
  auto session = kj::heap<Session>(connection, line);
  auto promise = session->run();
  // Ties the session's life to the promise: its continuations use the session, so it is destroyed
  // only after they have finished or been cancelled.
  return promise.attach(kj::mv(session));
}

}  // namespace tolva::sim
