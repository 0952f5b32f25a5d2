#include "sim/connection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <kj/debug.h>

#include "base/logging/log_record.h"

namespace tolva::sim {

// The connection's stream with its fault applied: writes that go nowhere
// (stall), a cut after so many bytes (disconnect), reads in portions of so
// many bytes per clock step (slow reader), and garbage in place of a reply.
class FaultedStream final : public kj::AsyncIoStream {
 public:
  FaultedStream(SimCore& core, FaultSpec const& fault, kj::Own<kj::AsyncIoStream> inner)
      : core_(core), fault_(fault), inner_(kj::mv(inner)) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    closed_ = paf.promise.fork();
    closeFulfiller_ = kj::mv(paf.fulfiller);
    bool const fromStart = !fault_.afterRequest;
    stalled_ = fault_.kind == FaultKind::stall && fromStart;
    if (fault_.kind == FaultKind::disconnect && fromStart) byteLimit_ = fault_.bytes;
    if (fault_.kind == FaultKind::slowReader) {
      budget_ = fault_.bytes;
      stepObserver_ = core_.onStep([this] { refill(); });
    }
  }

  ~FaultedStream() noexcept(false) {
    if (stepObserver_) core_.removeStepObserver(stepObserver_);
  }

  void close(std::string const& reason) {
    if (isClosed_) return;
    isClosed_ = true;
    TOLVA_LOG(info) << "qxsim: connection closed: " << reason;
    // The peer sees the end of the stream at once; the socket itself closes
    // when the connection's task lets go of it.
    try {
      inner_->shutdownWrite();
    } catch (...) {
    }
    inner_->abortRead();
    closeFulfiller_->fulfill();
  }

  bool isClosed() const { return isClosed_; }
  kj::Promise<void> whenClosed() { return closed_.addBranch(); }

  // A fault planned after a request takes effect.
  void afterRequest(std::uint64_t seed) {
    switch (fault_.kind) {
      case FaultKind::stall:
        stalled_ = true;
        break;
      case FaultKind::disconnect:
        close("disconnect fault after request " + std::to_string(*fault_.afterRequest));
        break;
      case FaultKind::garbage: {
        stalled_ = true;  // the reply never goes out: the garbage takes its place
        auto bytes = kj::heapArray<kj::byte>(fault_.bytes);
        auto const source = garbageBytes(fault_.seed ? fault_.seed : seed, fault_.bytes);
        if (!source.empty()) std::memcpy(bytes.begin(), source.data(), source.size());
        auto promise = inner_->write(bytes.begin(), bytes.size()).attach(kj::mv(bytes));
        faultTask_ = promise.then([this] { close("garbage fault after request " + std::to_string(*fault_.afterRequest)); },
                                  [this](kj::Exception&& e) { close(e.getDescription().cStr()); })
                         .eagerlyEvaluate(nullptr);
        break;
      }
      case FaultKind::none:
      case FaultKind::shortHello:
      case FaultKind::slowReader:
      case FaultKind::script:
      case FaultKind::lookup:
        break;
    }
  }

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    if (isClosed_) return size_t(0);
    if (fault_.kind != FaultKind::slowReader) return guard(inner_->tryRead(buffer, minBytes, maxBytes));
    return slowRead(static_cast<kj::byte*>(buffer), minBytes, maxBytes, 0);
  }

  kj::Maybe<uint64_t> tryGetLength() override { return nullptr; }

  void keepUntilWritten(std::shared_ptr<void const> owner, void const* end) {
    held_.emplace_back(end, std::move(owner));
  }
  std::size_t keptUntilWritten() const { return held_.size(); }

  kj::Promise<void> write(void const* buffer, size_t size) override {
    kj::ArrayPtr<kj::byte const> const piece(static_cast<kj::byte const*>(buffer), size);
    auto released = releasedBy(kj::arrayPtr(&piece, 1));
    if (released.empty()) return writeBytes(buffer, size);
    return writeBytes(buffer, size).attach(kj::mv(released));
  }

  kj::Promise<void> write(kj::ArrayPtr<kj::ArrayPtr<kj::byte const> const> pieces) override {
    auto released = releasedBy(pieces);
    if (released.empty()) return writePieces(pieces);
    return writePieces(pieces).attach(kj::mv(released));
  }

  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override {
    if (!isClosed_) inner_->shutdownWrite();
  }
  void abortRead() override { inner_->abortRead(); }
  // The socket's options pass through: Cap'n Proto sizes a stream's window of
  // calls in flight by the send buffer, and falls back to 64 KiB (one large
  // call at a time) where it cannot read it.
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    inner_->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, void const* value, kj::uint length) override {
    inner_->setsockopt(level, option, value, length);
  }

 private:
  // The owners kept for memory that ends one of the pieces: they go with the
  // write that takes the pieces.
  std::vector<std::shared_ptr<void const>> releasedBy(kj::ArrayPtr<kj::ArrayPtr<kj::byte const> const> pieces) {
    std::vector<std::shared_ptr<void const>> out;
    if (held_.empty()) return out;
    for (auto piece : pieces) {
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].first == static_cast<void const*>(piece.end())) {
          out.push_back(std::move(held_[i].second));
          held_[i] = std::move(held_.back());
          held_.pop_back();
          break;
        }
      }
    }
    return out;
  }

  kj::Promise<void> writeBytes(void const* buffer, size_t size) {
    if (isClosed_) return KJ_EXCEPTION(DISCONNECTED, "the server closed the connection");
    if (stalled_) return kj::READY_NOW;
    if (byteLimit_) {
      auto const room = *byteLimit_ - std::min(*byteLimit_, written_);
      if (size >= room) {
        written_ += room;
        auto last = room > 0 ? inner_->write(buffer, room) : kj::Promise<void>(kj::READY_NOW);
        return last.then([this] { close("disconnect fault after " + std::to_string(*byteLimit_) + " bytes"); });
      }
    }
    written_ += size;
    return inner_->write(buffer, size);
  }

  kj::Promise<void> writePieces(kj::ArrayPtr<kj::ArrayPtr<kj::byte const> const> pieces) {
    size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    // Without a fault that cuts or holds back the bytes the pieces go out as
    // they are; the caller keeps them until the write is done.
    if (!isClosed_ && !stalled_ && !byteLimit_) {
      written_ += total;
      return inner_->write(pieces);
    }
    auto joined = kj::heapArray<kj::byte>(total);
    size_t at = 0;
    for (auto piece : pieces) {
      if (piece.size() > 0) std::memcpy(joined.begin() + at, piece.begin(), piece.size());
      at += piece.size();
    }
    auto promise = writeBytes(joined.begin(), joined.size());
    return promise.attach(kj::mv(joined));
  }

  kj::Promise<size_t> guard(kj::Promise<size_t> read) {
    return read.exclusiveJoin(closed_.addBranch().then([] { return size_t(0); }));
  }

  kj::Promise<size_t> slowRead(kj::byte* buffer, size_t minBytes, size_t maxBytes, size_t done) {
    if (isClosed_) return done;
    if (budget_ == 0) {
      auto paf = kj::newPromiseAndFulfiller<void>();
      stepWaiter_ = kj::mv(paf.fulfiller);
      return guard(paf.promise.then([] { return size_t(1); })).then([=, this](size_t go) -> kj::Promise<size_t> {
        if (go == 0) return done;
        return slowRead(buffer, minBytes, maxBytes, done);
      });
    }
    auto const portion = std::min<size_t>(maxBytes - done, budget_);
    return guard(inner_->tryRead(buffer + done, 1, portion)).then([=, this](size_t got) -> kj::Promise<size_t> {
      budget_ -= std::min<std::uint64_t>(budget_, got);
      auto const total = done + got;
      if (got == 0 || total >= minBytes) return total;
      return slowRead(buffer, minBytes, maxBytes, total);
    });
  }

  // Steps add up, so that what the server may read after n steps does not
  // depend on when it got round to reading; an idle reader saves up only so much.
  void refill() {
    budget_ = std::min(budget_ + fault_.bytes, fault_.bytes * 1000);
    KJ_IF_MAYBE(waiter, stepWaiter_) {
      (*waiter)->fulfill();
      stepWaiter_ = nullptr;
    }
  }

  SimCore& core_;
  FaultSpec const& fault_;
  kj::Own<kj::AsyncIoStream> inner_;
  kj::ForkedPromise<void> closed_ = nullptr;
  kj::Own<kj::PromiseFulfiller<void>> closeFulfiller_;
  bool isClosed_ = false;
  bool stalled_ = false;
  std::optional<std::uint64_t> byteLimit_;
  std::uint64_t written_ = 0;
  std::uint64_t budget_ = 0;
  std::uint64_t stepObserver_ = 0;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> stepWaiter_;
  kj::Promise<void> faultTask_ = nullptr;
  // Memory that messages refer to, by where it ends, until it is written.
  std::vector<std::pair<void const*, std::shared_ptr<void const>>> held_;
};

SimConnection::SimConnection(SimCore& core, std::uint64_t id, std::string listener, Protocol protocol,
                             FaultSpec fault, kj::Own<kj::AsyncIoStream> stream)
    : core_(core),
      id_(id),
      listener_(std::move(listener)),
      protocol_(protocol),
      fault_(std::move(fault)),
      stream_(kj::heap<FaultedStream>(core, fault_, kj::mv(stream))) {}

SimConnection::~SimConnection() {
  // Whatever this connection subscribed ends with it.
  core_.store().unsubscribeAll(sessionSubscriber());
}

kj::AsyncIoStream& SimConnection::stream() { return *stream_; }

void SimConnection::noteRequest(WireRecord record) {
  ++requests_;
  record.connection = id_;
  record.listener = listener_;
  record.protocol = protocol_;
  core_.wireLog().record(std::move(record));
  if (fault_.afterRequest && *fault_.afterRequest == requests_) stream_->afterRequest(core_.options().seed);
}

void SimConnection::noteRequest(std::uint16_t type, std::uint16_t reference, std::span<std::uint8_t const> payload) {
  ++requests_;
  core_.wireLog().record(id_, listener_, protocol_, type, reference, payload);
  if (fault_.afterRequest && *fault_.afterRequest == requests_) stream_->afterRequest(core_.options().seed);
}

void SimConnection::close(std::string const& reason) { stream_->close(reason); }

void SimConnection::keepUntilWritten(std::shared_ptr<void const> owner, void const* end) {
  stream_->keepUntilWritten(std::move(owner), end);
}

std::size_t SimConnection::keptUntilWritten() const { return stream_->keptUntilWritten(); }
bool SimConnection::closed() const { return stream_->isClosed(); }
kj::Promise<void> SimConnection::whenClosed() { return stream_->whenClosed(); }

namespace {

struct LineReader {
  kj::AsyncInputStream& stream;
  std::size_t limit;
  std::string line;
  kj::byte next = 0;

  kj::Promise<kj::Maybe<std::string>> step() {
    return stream.tryRead(&next, 1, 1).then([this](size_t got) -> kj::Promise<kj::Maybe<std::string>> {
      if (got == 0) return kj::Maybe<std::string>(nullptr);
      if (next == '\n') return kj::Maybe<std::string>(kj::mv(line));
      if (line.size() >= limit) return kj::Maybe<std::string>(nullptr);
      line.push_back(static_cast<char>(next));
      return step();
    });
  }
};

}  // namespace

kj::Promise<kj::Maybe<std::string>> readLine(kj::AsyncInputStream& stream, std::size_t limit) {
  auto reader = kj::heap<LineReader>(LineReader{stream, limit, {}, 0});
  auto promise = reader->step();
  return promise.attach(kj::mv(reader));
}

kj::Promise<void> drain(kj::AsyncInputStream& stream) {
  auto buffer = kj::heapArray<kj::byte>(4096);
  auto promise = stream.tryRead(buffer.begin(), 1, buffer.size());
  return promise.attach(kj::mv(buffer)).then([&stream](size_t got) -> kj::Promise<void> {
    if (got == 0) return kj::READY_NOW;
    return drain(stream);
  });
}

}  // namespace tolva::sim
