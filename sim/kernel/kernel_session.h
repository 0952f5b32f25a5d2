#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <kj/async.h>
#include <kj/debug.h>

#include "base/logging/log_record.h"
#include "sim/buffer_pool.h"
#include "sim/connection.h"
#include "sim/kernel/handle_sink.h"
#include "sim/kernel/kernel_values.h"

namespace tolva::sim::kernel {

// Replies the client reads are far below this; a bigger message is refused.
inline constexpr std::uint64_t traversalLimitWords = std::uint64_t{1} << 30;

// One kernel connection: its RPC system, the subscribers it has named, the
// streams into their handles and the tasks that feed them.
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

}  // namespace tolva::sim::kernel
