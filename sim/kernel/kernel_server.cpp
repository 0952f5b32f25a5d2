#include "sim/kernel/kernel_server.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/debug.h>

#include "base/logging/log_record.h"
#include "sim/buffer_pool.h"
#include "sim/kernel/demod_records.h"
#include "sim/kernel/demod_values.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"
#include "tolva/io/protocol/capnp/streaming/streaming.capnp.h"

// The kernel's Session over two-party Cap'n Proto RPC, one per connection.
// It answers from the node store: listings, reads and writes, and streams the
// leaves a client subscribes to through the client's streaming handles. The
// schema version of the hello decides which calls exist: getValue and setValue
// from 1.5.0, deprecatedSetValue2 from 1.2.0; below, they are unimplemented.
namespace tolva::sim {

namespace {

using tolva_capnp::AnnotatedValue;
using tolva_capnp::Session;
using tolva_capnp::Value;
using ValueResult = tolva_capnp::Result<AnnotatedValue, tolva_capnp::Error>;

constexpr std::uint32_t codeNotFound = 0x4003;
constexpr std::uint32_t codeKeyword = 0x4005;
constexpr std::uint32_t codeGeneral = 0x8000;
constexpr std::uint32_t codeLength = 0x8010;
constexpr std::uint32_t codeReadOnly = 0x8013;
constexpr std::uint32_t codeTypeMismatch = 0x801A;
constexpr std::uint32_t codeInvalidArgument = 0x801F;
constexpr std::uint32_t codeWriteOnly = 0x8020;

// Value types of vector data as the client's events name them.
constexpr std::uint16_t vectorValueType = 67;
constexpr std::uint16_t scopeValueType = 71;

// Replies the client reads are far below this; a bigger message is refused.
constexpr std::uint64_t traversalLimitWords = std::uint64_t{1} << 30;

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator<(Version const& o) const {
    if (major != o.major) return major < o.major;
    if (minor != o.minor) return minor < o.minor;
    return patch < o.patch;
  }
};

Version parseVersion(std::string const& text) {
  Version v;
  std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.patch);
  return v;
}

std::string hex(capnp::Data::Reader data) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : data) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string text(capnp::Text::Reader t) { return std::string(t.cStr(), t.size()); }

std::string describe(Value::Reader value) {
  std::ostringstream out;
  switch (value.which()) {
    case Value::INT64:
      out << "int64 " << value.getInt64();
      break;
    case Value::DOUBLE:
      out << "double " << value.getDouble();
      break;
    case Value::COMPLEX:
      out << "complex " << value.getComplex().getReal() << "," << value.getComplex().getImag();
      break;
    case Value::STRING:
      out << "string " << text(value.getString());
      break;
    case Value::VECTOR_DATA:
      out << "vectorData valueType=" << value.getVectorData().getValueType()
          << " elementType=" << unsigned(value.getVectorData().getVectorElementType())
          << " bytes=" << value.getVectorData().getData().size();
      break;
    case Value::LARGE_VECTOR_DATA:
      out << "largeVectorData segments=" << value.getLargeVectorData().getDataSegments().size();
      break;
    default:
      out << "member " << unsigned(value.which());
  }
  return out.str();
}

char const* lookupName(tolva_capnp::LookupMode mode) {
  return mode == tolva_capnp::LookupMode::WITH_EXPANSION ? "withExpansion" : "directLookup";
}

char const* completeName(tolva_capnp::ReturnFromSetWhen when) {
  switch (when) {
    case tolva_capnp::ReturnFromSetWhen::ASAP:
      return "asap";
    case tolva_capnp::ReturnFromSetWhen::DEVICE_ACK:
      return "deviceAck";
    case tolva_capnp::ReturnFromSetWhen::UNUSED_ASYNC:
      return "unusedAsync";
    default:
      return "unusedTransactional";
  }
}

std::uint32_t codeOf(WriteStatus status) {
  switch (status) {
    case WriteStatus::notFound:
      return codeNotFound;
    case WriteStatus::readOnly:
      return codeReadOnly;
    case WriteStatus::typeMismatch:
      return codeTypeMismatch;
    case WriteStatus::invalidValue:
      return codeInvalidArgument;
    case WriteStatus::invalidKeyword:
      return codeKeyword;
    case WriteStatus::tooLarge:
      return codeLength;
    case WriteStatus::ok:
      break;
  }
  return codeGeneral;
}

void setError(tolva_capnp::Error::Builder error, std::uint32_t code, std::string const& message,
              tolva_capnp::ErrorKind kind) {
  error.setCode(code);
  error.setMessage(message);
  error.setCategory("qxsim");
  error.setKind(kind);
  error.setSource("qxsim");
}

// A node's value as the Value union holds it. Strings and byte nodes both go
// as `string`: the client reads bytes from no other member.
void writeNodeValue(Value::Builder out, NodeType type, NodeValue const& value) {
  std::visit(
      [&](auto const& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          out.setInt64(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out.setDouble(v);
        } else if constexpr (std::is_same_v<V, std::complex<double>>) {
          auto c = out.initComplex();
          c.setReal(v.real());
          c.setImag(v.imag());
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.setString(capnp::Text::Reader(v.data(), v.size()));
        } else if constexpr (std::is_same_v<V, Bytes>) {
          auto t = out.initString(static_cast<unsigned>(v.size()));
          if (!v.empty()) std::memcpy(t.begin(), v.data(), v.size());
        } else if constexpr (std::is_same_v<V, VectorValue>) {
          auto d = out.initVectorData();
          d.setValueType(vectorValueType);
          d.setVectorElementType(static_cast<std::uint8_t>(v.elementType));
          d.setData(kj::arrayPtr(v.bytes.data(), v.bytes.size()));
        } else {
          out.initNone();
        }
      },
      value);
  (void)type;
}

void writeSnapshot(AnnotatedValue::Builder out, NodeSnapshot const& node) {
  out.getMetadata().setPath(node.path);
  out.getMetadata().setTimestamp(node.timestamp);
  writeNodeValue(out.initValue(), node.type, node.value);
}

// What the client sent, as a node value for `type`, or nothing for a kind
// the store cannot take.
std::optional<NodeValue> readValue(Value::Reader value, NodeType type) {
  switch (value.which()) {
    case Value::INT64:
      return NodeValue(std::int64_t(value.getInt64()));
    case Value::DOUBLE:
      return NodeValue(value.getDouble());
    case Value::COMPLEX:
      return NodeValue(std::complex<double>(value.getComplex().getReal(), value.getComplex().getImag()));
    case Value::STRING:
      return NodeValue(text(value.getString()));
    case Value::VECTOR_DATA: {
      auto const d = value.getVectorData();
      auto const data = d.getData();
      if (type == NodeType::vector) {
        VectorValue v;
        v.elementType = static_cast<QXVectorElementType_enum>(d.getVectorElementType());
        v.bytes.assign(data.begin(), data.end());
        return NodeValue(std::move(v));
      }
      if (d.getVectorElementType() != 0) return std::nullopt;
      return NodeValue(Bytes(data.begin(), data.end()));
    }
    case Value::LARGE_VECTOR_DATA: {
      auto const d = value.getLargeVectorData();
      VectorValue v;
      v.elementType = static_cast<QXVectorElementType_enum>(d.getVectorElementType());
      for (auto const segment : d.getDataSegments()) v.bytes.insert(v.bytes.end(), segment.begin(), segment.end());
      if (type != NodeType::vector) return std::nullopt;
      return NodeValue(std::move(v));
    }
    default:
      return std::nullopt;
  }
}

// One batch kept until the client's stream has room for it.
struct PendingBatch {
  std::uint64_t timestamp = 0;
  NodeType type = NodeType::int64;
  bool isValue = false;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;
  NodeValue value;
  // Demodulator samples: the `count` samples as this many demodulator
  // records, encoded (appendDemodRecords), which the call copies. They are
  // in `data`, or where the instrument made them while `owner` holds them.
  std::uint32_t demodRecords = 0;
  std::uint64_t ticksPerSample = 0;
  std::shared_ptr<void const> owner;
  std::span<std::uint8_t const> held;
  std::span<std::uint8_t const> records() const { return owner ? held : std::span<std::uint8_t const>(data); }
};

// About what the batch weighs on the wire.
std::size_t weight(PendingBatch const& batch) {
  if (batch.demodRecords > 0) return std::size_t{batch.count} * 16 + std::size_t{batch.demodRecords} * 120;
  return batch.data.size() + 64;
}

// The largest call a stream sends, in batch weight (one batch may exceed it).
constexpr std::size_t maxCallBytes = std::size_t{4} << 20;
// A joined demodulator record of this many bytes at least is written into
// memory of the connection's own, which the call's message refers to, instead
// of into the message: the message need not be allocated and cleared afresh
// for each call. At most this many such values go in one call (each is a
// segment of the message), and none while this many calls' memory waits to
// be written (if writes are not seen to take it, the calls copy again).
constexpr std::size_t minReferencedBytes = std::size_t{64} << 10;
constexpr std::size_t maxReferencedValues = 16;
constexpr std::size_t maxCallsWaitingForWrites = 64;
// Memory of calls gone out that a connection keeps for the next ones: as
// much as the calls waiting for their writes may take, as Cap'n Proto lets
// as many calls be in flight as the socket's send buffer holds, per stream.
constexpr std::size_t keptCallBytes = maxCallsWaitingForWrites * maxCallBytes;
// The vectors of batches gone out that a stream keeps for the next ones.
constexpr std::size_t maxSpareBytes = std::size_t{16} << 20;

std::uint64_t textWords(std::size_t length) { return (length + 8) / 8; }

// The words a batch takes in a sendValues call, so that the call's message is
// made in one piece of the right size instead of growing piece by piece. Value
// batches are counted without their payload: a short guess costs only a
// further segment.
std::uint64_t valueWords(std::string_view leaf) {
  return capnp::sizeInWords<AnnotatedValue>() + capnp::sizeInWords<AnnotatedValue::Metadata>() +
         textWords(leaf.size()) + capnp::sizeInWords<Value>();
}

// The words of one demodulator record of `samples` samples.
std::uint64_t demodValueWords(std::string_view leaf, std::uint64_t samples) {
  return valueWords(leaf) + capnp::sizeInWords<tolva_capnp::VectorData>() + demodRecordHeaderBytes / 8 + 2 * samples;
}

std::uint64_t messageWords(std::string_view leaf, PendingBatch const& batch) {
  std::uint64_t const perValue = valueWords(leaf);
  if (batch.isValue) return perValue;
  switch (batch.type) {
    case NodeType::counterSample:
      return perValue + 1 + std::uint64_t{batch.count} * capnp::sizeInWords<tolva_capnp::CntSample>();
    case NodeType::triggerSample:
      return perValue + 1 + std::uint64_t{batch.count} * capnp::sizeInWords<tolva_capnp::TriggerSample>();
    default:
      return perValue + capnp::sizeInWords<tolva_capnp::VectorData>() + (batch.data.size() + 7) / 8;
  }
}

}  // namespace

class KernelSession;

// One subscribed leaf's stream into the client's handle. Batches go out as
// sendValues calls, those of one turn of the loop together; while Cap'n
// Proto's flow control holds a call back, later batches gather as well, and beyond the connection's stream cap the
// oldest are dropped and reported by one streaming error. What has gathered
// goes out oldest first in calls of up to maxCallBytes each. The first failed
// call ends the stream for good.
class HandleSink final : public StreamSink {
 public:
  HandleSink(KernelSession& session, std::string path, tolva_capnp::StreamingHandle::Client handle)
      : session_(session), path_(std::move(path)), handle_(kj::mv(handle)) {}
  ~HandleSink() noexcept override {
    try {
      handle_ = nullptr;
    } catch (...) {
    }
  }

  void deliver(StreamBatch const& batch) override;
  bool takesDemodRecords() const override { return true; }
  void detach() {
    ended_ = true;
    handle_ = nullptr;
  }
  bool ended() const { return ended_; }

 private:
  void queue(std::string_view leaf, PendingBatch batch);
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
    bool referenced = false;  // written outside the message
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
  // The call being made: its values and the demodulator records they join.
  std::vector<Item> items_;
  std::vector<std::span<std::uint8_t const>> records_;
  std::uint64_t dropped_ = 0;
  bool blocked_ = false;
  bool flushScheduled_ = false;
  bool ended_ = false;
};

class SessionImpl;

class KernelSession : public kj::TaskSet::ErrorHandler {
 public:
  explicit KernelSession(SimConnection& connection)
      : connection_(connection),
        version_(parseVersion(connection.core().options().hello.schema)),
        network_(connection.stream(), capnp::rpc::twoparty::Side::SERVER, readerOptions()),
        tasks_(*this) {}

  ~KernelSession() noexcept(false) {
    // The store must not call into this session's handles once it is gone.
    for (auto const& subscriber : subscribers_) store().unsubscribeAll(subscriber);
    for (auto const& sink : sinks_) sink->detach();
  }

  kj::Promise<void> run();

  void taskFailed(kj::Exception&& exception) override {
    TOLVA_LOG(debug) << "qxsim: kernel session task failed: " << exception.getDescription().cStr();
  }

  SimConnection& connection() { return connection_; }
  NodeStore& store() { return connection_.store(); }
  Version const& version() const { return version_; }
  kj::TaskSet& tasks() { return tasks_; }
  std::size_t streamCap() const { return connection_.core().options().streamQueueBytes; }
  // Memory for the large values of the calls, which they refer to until they
  // have been written.
  BufferPool& callPool() { return *callPool_; }

  // Relative paths name nodes of this kernel's own device ("raw/stats/sync").
  std::string resolve(std::string const& expression) const {
    std::string out;
    std::size_t start = 0;
    while (start <= expression.size()) {
      auto end = expression.find(',', start);
      if (end == std::string::npos) end = expression.size();
      auto part = expression.substr(start, end - start);
      if (!part.empty() && part.front() != '/') part = "/" + connection_.listener() + "/" + part;
      if (!out.empty() || start > 0) out += ",";
      out += part;
      start = end + 1;
    }
    return out;
  }

  SubscriberId const* subscriberOf(capnp::Data::Reader client) {
    if (client.size() < 16) return nullptr;
    auto id = SubscriberId::fromClientId(std::span<std::uint8_t const>(client.begin(), client.size()));
    for (auto const& known : subscribers_) {
      if (known == id) return &known;
    }
    subscribers_.push_back(id);
    return &subscribers_.back();
  }

  std::shared_ptr<HandleSink> newSink(std::string const& path, tolva_capnp::StreamingHandle::Client handle) {
    sinks_.push_back(std::make_shared<HandleSink>(*this, path, kj::mv(handle)));
    return sinks_.back();
  }

  // The request goes to the wire log; false when a planned fault has ended
  // the connection and the request must go unanswered.
  bool note(std::string method, std::vector<std::pair<std::string, std::string>> fields) {
    WireRecord record;
    record.method = std::move(method);
    record.fields = std::move(fields);
    connection_.noteRequest(std::move(record));
    return !connection_.closed();
  }

  void gate(Version const& minimum, char const* method) const {
    if (version_ < minimum) {
      KJ_UNIMPLEMENTED("Method not implemented by this kernel's session schema", method);
    }
  }

 private:
  static capnp::ReaderOptions readerOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = traversalLimitWords;
    return options;
  }

  SimConnection& connection_;
  Version version_;
  std::deque<SubscriberId> subscribers_;
  std::vector<std::shared_ptr<HandleSink>> sinks_;
  std::shared_ptr<BufferPool> callPool_ = BufferPool::create(keptCallBytes);
  capnp::TwoPartyVatNetwork network_;
  kj::Maybe<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
  kj::TaskSet tasks_;
};

class SessionImpl final : public Session::Server {
 public:
  explicit SessionImpl(KernelSession& session) : session_(session) {}

 protected:
  kj::Promise<void> getSessionVersion(GetSessionVersionContext context) override {
    if (!session_.note("getSessionVersion", {})) return kj::NEVER_DONE;
    context.getResults().setVersion(session_.connection().core().options().hello.schema);
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodes(ListNodesContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("listNodes", {{"pathExpression", expression},
                                     {"flags", std::to_string(params.getFlags())},
                                     {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    auto const paths = store().listNodes(session_.resolve(expression), params.getFlags(),
                                         session_.subscriberOf(params.getClient()), PathCase::lower);
    auto out = context.getResults().initPaths(static_cast<unsigned>(paths.size()));
    for (unsigned i = 0; i < paths.size(); ++i) out.set(i, paths[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("listNodesJson", {{"pathExpression", expression},
                                         {"flags", std::to_string(params.getFlags())},
                                         {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    context.getResults().setNodeProps(store().listNodesJson(session_.resolve(expression), params.getFlags(),
                                                            session_.subscriberOf(params.getClient()),
                                                            PathCase::lower));
    return kj::READY_NOW;
  }

  kj::Promise<void> getValue(GetValueContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("getValue", {{"pathExpression", expression},
                                    {"lookupMode", lookupName(params.getLookupMode())},
                                    {"flags", std::to_string(params.getFlags())},
                                    {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    session_.gate({1, 5, 0}, "getValue");
    auto const resolved = session_.resolve(expression);
    if (params.getLookupMode() == tolva_capnp::LookupMode::DIRECT_LOOKUP) {
      auto out = context.getResults().initResult(1);
      readOne(resolved, out[0]);
      return kj::READY_NOW;
    }
    auto const leaves = store().listNodes(resolved, params.getFlags() | listRecursive | listAbsolute | listLeavesOnly,
                                          session_.subscriberOf(params.getClient()));
    std::vector<NodeSnapshot> nodes;
    for (auto const& leaf : leaves) {
      if (auto node = store().find(leaf)) nodes.push_back(std::move(*node));
    }
    auto out = context.getResults().initResult(static_cast<unsigned>(nodes.size()));
    for (unsigned i = 0; i < nodes.size(); ++i) writeReadable(nodes[i], out[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedGetValues(DeprecatedGetValuesContext context) override {
    auto params = context.getParams();
    std::string joined;
    for (auto const path : params.getPaths()) joined += (joined.empty() ? "" : ",") + text(path);
    if (!session_.note("deprecatedGetValues", {{"paths", joined}, {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    auto const paths = params.getPaths();
    auto out = context.getResults().initResult(paths.size());
    for (unsigned i = 0; i < paths.size(); ++i) readOne(session_.resolve(text(paths[i])), out[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> setValue(SetValueContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("setValue", {{"pathExpression", expression},
                                    {"value", describe(params.getValue())},
                                    {"lookupMode", lookupName(params.getLookupMode())},
                                    {"completeWhen", completeName(params.getCompleteWhen())},
                                    {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    session_.gate({1, 5, 0}, "setValue");
    auto const resolved = session_.resolve(expression);
    std::vector<std::string> leaves;
    if (params.getLookupMode() == tolva_capnp::LookupMode::WITH_EXPANSION) {
      leaves = store().leaves(resolved);
    } else if (store().find(resolved)) {
      leaves.push_back(NodeStore::normalize(resolved));
    }
    if (leaves.empty()) {
      auto out = context.getResults().initResult(1);
      setError(out[0].initErr(), codeNotFound, expression, tolva_capnp::ErrorKind::NOT_FOUND);
      return kj::READY_NOW;
    }
    auto out = context.getResults().initResult(static_cast<unsigned>(leaves.size()));
    for (unsigned i = 0; i < leaves.size(); ++i) writeOne(leaves[i], params.getValue(), out[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedSetValue(DeprecatedSetValueContext context) override {
    auto params = context.getParams();
    auto const path = text(params.getPath());
    if (!session_.note("deprecatedSetValue", {{"path", path},
                                              {"value", describe(params.getValue())},
                                              {"completeWhen", completeName(params.getCompleteWhen())}})) {
      return kj::NEVER_DONE;
    }
    capnp::MallocMessageBuilder scratch;
    auto result = scratch.initRoot<ValueResult>();
    writeOne(NodeStore::normalize(session_.resolve(path)), params.getValue(), result);
    auto out = context.getResults().initResult();
    if (result.which() == ValueResult::ERR) {
      out.setErr(result.getErr().asReader());
    } else {
      out.initOk();
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedSetValue2(DeprecatedSetValue2Context context) override {
    auto params = context.getParams();
    auto const path = text(params.getPath());
    if (!session_.note("deprecatedSetValue2", {{"path", path},
                                               {"value", describe(params.getValue())},
                                               {"completeWhen", completeName(params.getCompleteWhen())},
                                               {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    session_.gate({1, 2, 0}, "deprecatedSetValue2");
    writeOne(NodeStore::normalize(session_.resolve(path)), params.getValue(), context.getResults().initResult());
    return kj::READY_NOW;
  }

  kj::Promise<void> subscribe(SubscribeContext context) override {
    auto subscription = context.getParams().getSubscription();
    auto const path = text(subscription.getPath());
    if (!session_.note("subscribe", {{"path", path}, {"subscriberId", hex(subscription.getSubscriberId())}})) {
      return kj::NEVER_DONE;
    }
    auto result = context.getResults().initResult();
    auto const* subscriber = session_.subscriberOf(subscription.getSubscriberId());
    if (subscriber == nullptr) {
      setError(result.initErr(), codeInvalidArgument, "A subscription needs a 16-byte subscriber id",
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return kj::READY_NOW;
    }
    auto const resolved = session_.resolve(path);
    auto const leaves = store().leaves(resolved);
    if (leaves.empty()) {
      setError(result.initErr(), codeNotFound, path, tolva_capnp::ErrorKind::NOT_FOUND);
      return kj::READY_NOW;
    }
    for (auto const& leaf : leaves) {
      auto const node = store().find(leaf);
      if (node && !(node->props & propRead)) {
        setError(result.initErr(), codeWriteOnly, "Node " + leaf + " cannot be read, so it cannot stream",
                 tolva_capnp::ErrorKind::BAD_REQUEST);
        return kj::READY_NOW;
      }
    }
    auto sink = session_.newSink(NodeStore::normalize(resolved), subscription.getStreamingHandle());
    store().subscribe(*subscriber, resolved, sink);
    result.initOk();
    return kj::READY_NOW;
  }

  kj::Promise<void> unsubscribe(UnsubscribeContext context) override {
    auto params = context.getParams();
    std::string joined;
    for (auto const path : params.getPaths()) joined += (joined.empty() ? "" : ",") + text(path);
    if (!session_.note("unsubscribe", {{"subscriberId", hex(params.getSubscriberId())}, {"paths", joined}})) {
      return kj::NEVER_DONE;
    }
    if (auto const* subscriber = session_.subscriberOf(params.getSubscriberId())) {
      for (auto const path : params.getPaths()) store().unsubscribe(*subscriber, session_.resolve(text(path)));
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> disconnectDevice(DisconnectDeviceContext context) override {
    if (!session_.note("disconnectDevice", {})) return kj::NEVER_DONE;
    return kj::READY_NOW;
  }

 private:
  NodeStore& store() { return session_.store(); }

  // A literal path: its value, or not found.
  void readOne(std::string const& path, ValueResult::Builder out) {
    auto node = store().find(path);
    if (!node) {
      setError(out.initErr(), codeNotFound, path, tolva_capnp::ErrorKind::NOT_FOUND);
      return;
    }
    writeReadable(*node, out);
  }

  // A node that cannot be read answers with an error in its place.
  static void writeReadable(NodeSnapshot const& node, ValueResult::Builder out) {
    if (!(node.props & propRead)) {
      setError(out.initErr(), codeWriteOnly, "Node " + node.path + " cannot be read",
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return;
    }
    writeSnapshot(out.initOk(), node);
  }

  void writeOne(std::string const& leaf, Value::Reader value, ValueResult::Builder out) {
    auto const node = store().find(leaf);
    if (!node) {
      setError(out.initErr(), codeNotFound, leaf, tolva_capnp::ErrorKind::NOT_FOUND);
      return;
    }
    auto const converted = readValue(value, node->type);
    if (!converted) {
      setError(out.initErr(), codeTypeMismatch, "Value of unsupported kind for node " + leaf,
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return;
    }
    auto const written = store().write(leaf, *converted);
    if (!written.ok()) {
      setError(out.initErr(), codeOf(written.status), std::string(toString(written.status)) + ": " + leaf,
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return;
    }
    writeSnapshot(out.initOk(), written.node);
  }

  KernelSession& session_;
};

kj::Promise<void> KernelSession::run() {
  rpc_ = capnp::makeRpcServer(network_, kj::heap<SessionImpl>(*this));
  return network_.onDisconnect();
}

void HandleSink::deliver(StreamBatch const& batch) {
  if (ended_) return;
  // Kinds the Value union has no member for stay with the binary protocol.
  switch (batch.type) {
    case NodeType::impedanceSample:
    case NodeType::auxinSample:
    case NodeType::dioSample:
      return;
    default:
      break;
  }
  if (batch.type == NodeType::demodSample && !batch.isValue) {
    PendingBatch copy;
    copy.timestamp = batch.timestamp;
    copy.type = batch.type;
    copy.ticksPerSample = ticksPerSample(batch.path);
    if (batch.encodedRecords > 0 && batch.encodedTicksPerSample == copy.ticksPerSample) {
      // Encoded already, where the samples were made: a quarter of their
      // bytes waits for the call, where they are if the instrument lets the
      // sink hold them.
      copy.count = batch.count;
      copy.demodRecords = batch.encodedRecords;
      if (batch.encodedOwner) {
        copy.owner = batch.encodedOwner;
        copy.held = batch.encoded;
      } else {
        copy.data = takeData();
        copy.data.assign(batch.encoded.begin(), batch.encoded.end());
      }
    } else {
      // Encoded here, while the samples are still in the cache.
      copy.count = static_cast<std::uint32_t>(batch.data.size() / sizeof(QXDemodSample));
      copy.data = takeData();
      copy.data.clear();
      copy.demodRecords = appendDemodRecords({reinterpret_cast<QXDemodSample const*>(batch.data.data()), copy.count},
                                             copy.ticksPerSample, copy.data);
    }
    if (copy.count == 0) {
      keepData(std::move(copy.data));
      return;
    }
    queue(batch.path, std::move(copy));
  } else {
    PendingBatch copy;
    copy.timestamp = batch.timestamp;
    copy.type = batch.type;
    copy.isValue = batch.isValue;
    copy.count = batch.count;
    copy.data = takeData();
    copy.data.assign(batch.data.begin(), batch.data.end());
    if (batch.isValue && batch.value != nullptr) copy.value = *batch.value;
    queue(batch.path, std::move(copy));
  }
  while (pendingBytes_ > session_.streamCap() && pending_.size() > 1) {
    pendingBytes_ -= weight(pending_.front().second);
    keepData(std::move(pending_.front().second.data));
    pending_.pop_front();
    ++dropped_;
  }
  // Everything delivered in this turn of the loop goes out in one call.
  if (!blocked_ && !flushScheduled_) {
    flushScheduled_ = true;
    session_.tasks().add(kj::evalLater([this] {
      flushScheduled_ = false;
      if (!blocked_ && !ended_) flush();
    }));
  }
}

void HandleSink::queue(std::string_view leaf, PendingBatch batch) {
  pendingBytes_ += weight(batch);
  pending_.emplace_back(std::string(leaf), std::move(batch));
}

std::vector<std::uint8_t> HandleSink::takeData() {
  if (spareData_.empty()) return {};
  auto data = std::move(spareData_.back());
  spareData_.pop_back();
  spareBytes_ -= data.capacity();
  return data;
}

void HandleSink::keepData(std::vector<std::uint8_t> data) {
  if (data.capacity() == 0 || spareBytes_ + data.capacity() > maxSpareBytes) return;
  spareBytes_ += data.capacity();
  spareData_.push_back(std::move(data));
}

// What the client makes of the device's system properties: clock ticks per
// sample at the maximum demodulator rate.
std::uint64_t HandleSink::ticksPerSample(std::string_view leaf) {
  auto const root = std::string(leaf.substr(0, leaf.find('/', 1)));
  auto number = [&](std::string const& path) {
    auto const node = session_.store().find(path);
    if (!node) return 0.0;
    if (auto const* d = std::get_if<double>(&node->value)) return *d;
    if (auto const* i = std::get_if<std::int64_t>(&node->value)) return static_cast<double>(*i);
    return 0.0;
  };
  return demodTicksPerSample(number(root + "/system/properties/maxdemodrate"),
                             number(root + "/system/properties/timebase"));
}

void HandleSink::encode(AnnotatedValue::Builder out, std::string_view leaf, PendingBatch const& batch) {
  out.getMetadata().setPath(capnp::Text::Reader(leaf.data(), leaf.size()));
  std::uint64_t stamp = batch.timestamp;
  if (!batch.isValue && batch.data.size() >= 8) std::memcpy(&stamp, batch.data.data(), 8);
  out.getMetadata().setTimestamp(stamp);
  auto value = out.initValue();
  if (batch.isValue) {
    writeNodeValue(value, batch.type, batch.value);
    return;
  }
  switch (batch.type) {
    case NodeType::counterSample: {
      auto list = value.initVectorCntSamples(batch.count);
      for (unsigned i = 0; i < batch.count && (i + 1) * sizeof(QXCntSample) <= batch.data.size(); ++i) {
        QXCntSample s{};
        std::memcpy(&s, batch.data.data() + i * sizeof s, sizeof s);
        list[i].setTimestamp(s.timestamp);
        list[i].setCounter(s.counter);
        list[i].setTrigger(s.trigger);
      }
      return;
    }
    case NodeType::triggerSample: {
      auto list = value.initVectorTriggerSamples(batch.count);
      for (unsigned i = 0; i < batch.count && (i + 1) * sizeof(QXTrigSample) <= batch.data.size(); ++i) {
        QXTrigSample s{};
        std::memcpy(&s, batch.data.data() + i * sizeof s, sizeof s);
        list[i].setTimestamp(s.timestamp);
        list[i].setSampleTick(s.sampletick);
        list[i].setTrigger(s.trigger);
        list[i].setMissedTriggers(s.missedtriggers);
        list[i].setAwgTrigger(s.awgtrigger);
        list[i].setDio(s.dio);
        list[i].setSequenceIndex(s.sequenceindex);
      }
      return;
    }
    default: {
      auto vector = value.initVectorData();
      vector.setValueType(scopeValueType);
      vector.setVectorElementType(0);
      vector.setData(kj::arrayPtr(batch.data.data(), batch.data.size()));
    }
  }
}

// The values of a call of the `taken` oldest batches: demodulator records of
// one leaf that continue each other are joined, up to maxJoinedDemodSamples.
void HandleSink::plan(std::size_t taken) {
  items_.clear();
  records_.clear();
  bool joinable = false;
  for (std::size_t n = 0; n < taken; ++n) {
    auto const& [leaf, batch] = pending_[n];
    if (batch.demodRecords == 0) {
      items_.push_back(Item{leaf, &batch, 0, 0, 0});
      joinable = false;
      continue;
    }
    forEachAppendedDemodRecord(batch.records(), [&](std::uint64_t, std::span<std::uint8_t const> record) {
      std::uint64_t const samples = (record.size() - demodRecordHeaderBytes) / 16;
      if (joinable) {
        auto& last = items_.back();
        if (last.leaf == leaf && last.samples + samples <= maxJoinedDemodSamples &&
            continuesDemodRecords(records_[last.firstRecord], last.samples, record, batch.ticksPerSample)) {
          records_.push_back(record);
          ++last.records;
          last.samples += samples;
          return;
        }
      }
      items_.push_back(Item{leaf, &batch, records_.size(), 1, samples});
      records_.push_back(record);
      joinable = true;
    });
  }
}

// One record: the header of the first, with the joined count, then the pairs
// of each.
void HandleSink::encodeDemod(AnnotatedValue::Builder out, Item const& item, std::uint8_t* external) {
  setJoinedDemodRecords(out, item.leaf, std::span(records_).subspan(item.firstRecord, item.records), item.samples,
                        external);
}

void HandleSink::flush() {
  KJ_IF_MAYBE (handle, handle_) {
    if (pending_.empty() && dropped_ == 0) return;
    bool const lost = dropped_ > 0;
    std::size_t total = lost ? 1 : 0;
    // The list, and the streaming error with room for its message.
    std::uint64_t words = 1 + (lost ? 32 : 0);
    // A call takes the oldest batches up to a size, the rest go in the next
    // ones: smaller messages are made and read in memory already in use.
    std::size_t taken = 0;
    std::size_t takenBytes = 0;
    for (auto const& [leaf, batch] : pending_) {
      if (taken > 0 && takenBytes + weight(batch) > maxCallBytes) break;
      ++taken;
      takenBytes += weight(batch);
    }
    plan(taken);
    total += items_.size();
    // Large records go into memory of the connection's, which the message
    // refers to.
    auto& connection = session_.connection();
    std::size_t referenced = 0;
    std::size_t referencedBytes = 0;
    bool const mayRefer = connection.keptUntilWritten() < maxCallsWaitingForWrites;
    for (auto& item : items_) {
      if (item.batch->demodRecords == 0) {
        words += messageWords(item.leaf, *item.batch);
        continue;
      }
      auto const bytes = demodRecordBytes(item.samples);
      item.referenced = mayRefer && bytes >= minReferencedBytes && referenced < maxReferencedValues;
      if (item.referenced) {
        ++referenced;
        referencedBytes += bytes;
        words += demodValueWords(item.leaf, 0) - demodRecordHeaderBytes / 8;
      } else {
        words += demodValueWords(item.leaf, item.samples);
      }
    }
    std::shared_ptr<PooledBuffer> block;
    // All of one size, so that any block that has come back does.
    if (referenced > 0) block = session_.callPool().take(std::max(referencedBytes, maxCallBytes));
    auto request = handle->sendValuesRequest(capnp::MessageSize{words, 0});
    auto values = request.initValues(static_cast<unsigned>(total));
    unsigned i = 0;
    if (lost) {
      auto error = values[i++];
      error.getMetadata().setPath(path_);
      auto streaming = error.initValue().initStreamingError();
      setError(streaming, 0x8021, "Sample loss detected: " + std::to_string(dropped_) + " batches dropped",
               tolva_capnp::ErrorKind::OVERWHELMED);
      dropped_ = 0;
    }
    std::size_t at = 0;
    for (auto const& item : items_) {
      if (item.batch->demodRecords > 0) {
        std::uint8_t* external = nullptr;
        if (item.referenced) {
          external = block->data() + at;
          at += demodRecordBytes(item.samples);
        }
        encodeDemod(values[i++], item, external);
      } else {
        encode(values[i++], item.leaf, *item.batch);
      }
    }
    items_.clear();
    records_.clear();
    for (std::size_t n = 0; n < taken; ++n) {
      auto& batch = pending_.front().second;
      pendingBytes_ -= weight(batch);
      keepData(std::move(batch.data));
      pending_.pop_front();
    }
    // The message is written as one write of its segments; the last
    // referenced record ends where `at` is.
    if (block) connection.keepUntilWritten(block, block->data() + at);
    blocked_ = true;
    session_.tasks().add(request.send().then(
        [this] {
          blocked_ = false;
          if (!ended_ && !pending_.empty()) flush();
        },
        [this](kj::Exception&& exception) { end(exception); }));
  }
}

void HandleSink::end(kj::Exception const& exception) {
  if (ended_) return;
  ended_ = true;
  pending_.clear();
  pendingBytes_ = 0;
  handle_ = nullptr;
  WireRecord record;
  record.connection = session_.connection().id();
  record.listener = session_.connection().listener();
  record.protocol = Protocol::kernel;
  record.method = "streamEnded";
  record.fields = {{"path", path_},
                   {"type", exception.getType() == kj::Exception::Type::DISCONNECTED ? "DISCONNECTED" : "FAILED"},
                   {"description", exception.getDescription().cStr()}};
  session_.connection().core().wireLog().record(std::move(record));
  TOLVA_LOG(debug) << "qxsim: stream of " << path_ << " ended: " << exception.getDescription().cStr();
}

kj::Promise<void> serveKernel(SimConnection& connection) {
  auto session = kj::heap<KernelSession>(connection);
  auto done = session->run();
  return done.attach(kj::mv(session));
}

}  // namespace tolva::sim
