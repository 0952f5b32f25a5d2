/*
 * Lets a test play the kernels and the connection manager behind a broker, with the timing and
 * failures it chooses. Calls on a kernel go through one helper that records them, then takes the
 * answer from public fields, at once or behind a gate. The manager owns the kernels, picks among
 * them by index and gives each a canceler. Both sides keep a text log, so a test can compare what
 * was asked and in which order. Fields are read when an answer is made, not when the call comes
 * in, so changes made while a gate is closed still count.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kj/async.h>
#include <kj/timer.h>

#include "base/errors/exception.h"
#include "broker/broker.h"
#include "connection/stub_connections.h"
#include "device/path_tokens.h"

namespace tolva::testing {

using utils::ts::ExceptionOr;

// A kernel connection that answers from its fields and records every call.
// Answers come at once, or when the test opens its gate; a set failure
// replaces every answer.
class ScriptedKernel : public PendingAsyncConnection {
 public:
  explicit ScriptedKernel(std::string name) : name(std::move(name)) { connected = true; }
  ~ScriptedKernel() noexcept override { destroyed = true; }

  // Answers wait until open() from now on.
  void hold() {
    // Open the gate before holding again: replacing an unfulfilled fulfiller breaks its promise,
    // and the calls waiting on it fail.
    auto paf = kj::newPromiseAndFulfiller<void>();
    gate_ = kj::mv(paf.fulfiller);
    forked_ = paf.promise.fork();
  }
  // Needs an earlier hold(), since gate_ is null until then.
  void open() { gate_->fulfill(); }

  // Records the call, unless it is empty (recorded already).
  template <class T, class F>
  Hopefully<T> answer(std::string call, F value) {
    if (!call.empty()) calls.push_back(std::move(call));
    // Runs when the answer is due, so a failure set while the gate is closed also reaches calls
    // already waiting. It keeps `this`, so the kernel must still be alive when it runs.
    auto make = [this, value = std::move(value)]() mutable -> ExceptionOr<T> {
      if (failure) {
        return ExceptionOr<T>(failure);
      }
      if constexpr (std::is_void_v<T>) {
        // For a void answer the callable is run for its effect alone; poll() fills the event this
        // way.
        value();
        return utils::ts::ok();
      } else {
        return ExceptionOr<T>(value());
      }
    };
    KJ_IF_MAYBE(forked, forked_) {
      return Hopefully<T>(forked->addBranch().then(kj::mv(make)));
    }
    return Hopefully<T>(kj::Promise<ExceptionOr<T>>(make()));
  }
  static auto none() {
    return [] {};
  }

  Hopefully<bool> isKx4Server() const override {
    // The interface makes this query const, but recording it appends to `calls`, hence the cast.
    // It relies on the kernel itself not being a const object.
    return const_cast<ScriptedKernel*>(this)->answer<bool>("isKx4Server", [this] { return kx4; });
  }
  Hopefully<bool> hasTransactionSupport() const override {
    return const_cast<ScriptedKernel*>(this)->answer<bool>("hasTransactionSupport", [this] { return transactions; });
  }
  Hopefully<void> beginTransaction() override { return answer<void>("beginTransaction", none()); }
  Hopefully<void> endTransaction() override { return answer<void>("endTransaction", none()); }
  Hopefully<void> updateDevices() override { return answer<void>("updateDevices", none()); }
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override {
    // Kept before the answer is made, so the test can reach the callback even if the call fails or
    // is held. The weak pointer does not prolong its life.
    cancelCallback = callback;
    return answer<void>("setCancelCallback", none());
  }
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback>) override {
    return answer<void>("setProgressCallback", none());
  }
  Hopefully<std::vector<std::string>> listNodes(NodePaths const&, std::uint32_t flags) override {
    // Only the flags go into the record, not the paths: flags of 3 give "listNodes 3".
    return answer<std::vector<std::string>>("listNodes " + std::to_string(flags), [this] { return nodes; });
  }
  Hopefully<JsonString> listNodesJson(NodePaths const&, std::uint32_t) override {
    return answer<JsonString>("listNodesJson", [this] { return json; });
  }
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(NodePaths const&, std::uint32_t) override {
    return answer<std::vector<std::unique_ptr<LazyNodeEvent>>>("getNodes", [] {
      return std::vector<std::unique_ptr<LazyNodeEvent>>();
    });
  }
  Hopefully<std::vector<std::uint8_t>> getBinaryData(NodePath const& path) override {
    return answer<std::vector<std::uint8_t>>("getBinaryData " + path.string(), [this] {
      return std::vector<std::uint8_t>(binary.begin(), binary.end());
    });
  }
  Hopefully<double> getDoubleData(NodePath const& path) override {
    return answer<double>("getDoubleData " + path.string(), [this] { return value; });
  }
  Hopefully<std::optional<std::int64_t>> setIntegerData(NodePath const& path, std::int64_t v,
                                                        SetValueMode mode) override {
    // The mode is recorded as its number and the answer echoes the value: setting 5 with a mode
    // numbered 0 records the path followed by " 5 0" and answers 5.
    return answer<std::optional<std::int64_t>>(
        "setIntegerData " + path.string() + " " + std::to_string(v) + " " + std::to_string(int(mode)),
        [v] { return std::optional<std::int64_t>(v); });
  }
  Hopefully<void> subscribe(NodePath const& path) override { return answer<void>("subscribe " + path.string(), none()); }
  Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path) override {
    return answer<std::vector<std::string>>("unsubscribe " + path.string(), [this] { return nodes; });
  }
  Hopefully<std::vector<SyncTimestamp>> sync() override {
    return answer<std::vector<SyncTimestamp>>("sync", [this] { return syncAnswer; });
  }
  Hopefully<void> connectDevice(DeviceSerial const& serial, UnparsedDeviceInterface const& interface,
                                std::string const& parameters) override {
    // With empty parameters the record still ends in the space that follows the interface.
    return answer<void>("connectDevice " + serial.toStringLowerCase() + " " + interface.get() + " " + parameters,
                        none());
  }
  Hopefully<void> disconnectDevice(DeviceSerial const& serial) override {
    return answer<void>("disconnectDevice " + serial.toStringLowerCase(), none());
  }
  // The next of `values`, each given out once, as the event's path; without
  // any, a value named after the kernel, unless it has none. As the adapter
  // of a binary message connection does, the poll starts on a later turn of
  // the loop, where it first empties the event.
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) override {
    // Recorded here, at the call, so that `calls` keeps the order of the requests although the
    // poll itself starts later. The empty text passed to answer() below keeps it from being
    // recorded twice. The time-out is only recorded, never waited for.
    calls.push_back("poll " + std::to_string(timeout.count()));
    return kj::evalLater([this, &event] {
      // Emptied before the gate or a failure is looked at, so a failed poll leaves an empty event
      // and uses up none of `values`. The caller must keep the event alive until the promise is
      // done.
      event.valueType = 0;
      event.count = 0;
      return answer<void>(std::string(), [this, &event] { fill(event); }).promise();
    });
  }
  // With the name "k" and values "a" and "b", four polls give "a", "b", "k", "k". With hasValue
  // false the last two leave the event empty, while "a" and "b" are still given out.
  void fill(QXEvent& event) {
    std::string path = name;
    if (!values.empty()) {
      path = values.front();
      values.pop_front();
    } else if (!hasValue) {
      return;
    }
    // Type, count and path are all that is set; the value's own data is not written, so events are
    // told apart by path.
    event.valueType = QXVT_DOUBLE_DATA;
    event.count = 1;
    // copy() writes no terminator, so the zero is added by hand. If the array held 8 bytes, a path
    // of 10 characters would be cut to 7 and the zero put at index 7.
    path.copy(event.path, sizeof(event.path) - 1);
    event.path[std::min(path.size(), sizeof(event.path) - 1)] = '\0';
  }
  // Answers straight from the field: not recorded, not held by the gate and not replaced by a
  // failure.
  bool needsDirectPolling() const override { return direct; }

  std::string name;
  std::vector<std::string> calls;
  std::exception_ptr failure;
  bool kx4 = false;
  bool transactions = true;
  bool direct = false;
  bool hasValue = true;
  std::deque<std::string> values;
  double value = 0;
  std::string binary;
  // The answer of both listNodes() and unsubscribe().
  std::vector<std::string> nodes;
  JsonString json;
  std::vector<SyncTimestamp> syncAnswer;
  std::weak_ptr<CancelCallback> cancelCallback;
  bool destroyed = false;

 private:
  kj::Own<kj::PromiseFulfiller<void>> gate_;
  // Stays set after open(), so later calls still go through a branch and are answered on a later
  // turn of the loop, not at once.
  kj::Maybe<kj::ForkedPromise<void>> forked_;
};

// A connection manager over scripted kernels, in the order they were added.
// Paths are served by the kernels their first token is routed to; devices not
// routed are looked up on kernel `lookupKernel` unless a lookup failure is
// scripted for them.
class ScriptedManager : public BrokerConnectionManager {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  ~ScriptedManager() noexcept override {}

  // The reference stays valid as more kernels are added, because the vector holds pointers to
  // them; it ends with drop().
  ScriptedKernel& add(std::string name) {
    auto& stored = kernels_.emplace_back(std::make_unique<ScriptedKernel>(std::move(name)));
    cancelers_[stored.get()] = std::make_unique<kj::Canceler>();
    return *stored;
  }
  ScriptedKernel& kernel(std::size_t i) { return *kernels_.at(i); }
  // Drops a kernel as the index does when its connection ends.
  void drop(std::size_t i) {
    auto* gone = kernels_.at(i).get();
    // Canceled first, so that work wrapped in the canceler ends while the kernel still exists.
    // Later kernels then move down one index: after drop(0), the former kernel 1 is kernel 0. The
    // indices in `routes` and `lookupKernel` are not adjusted.
    cancelers_.at(gone)->cancel("dropped");
    cancelers_.erase(gone);
    kernels_.erase(kernels_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  Hopefully<Connections> getServersForPath(NodePath const& path) override {
    asked.push_back("path " + path.string());
    auto const tokens = tokenizePath(path.string());
    return kj::Promise<ExceptionOr<Connections>>(served(tokens.empty() ? "" : std::string(tokens.front())));
  }
  Hopefully<Connections> getServersForPaths(NodePaths const& paths, SkipEmptyPaths skip) override {
    std::string text = "paths";
    for (auto const& p : paths) text += " " + p.string();
    // The skip flag changes the record but not the answer: "/a" and "/b" with it set give "paths
    // /a /b skip".
    asked.push_back(text + (skip.get() ? " skip" : ""));
    return kj::Promise<ExceptionOr<Connections>>(pathsServeNone ? Connections() : getAllServers());
  }
  Hopefully<std::reference_wrapper<AsyncClientConnection>> connectDevice(
      DeviceSerial const& serial, UnparsedDeviceInterface const& interface) override {
    // Nothing is connected: the answer is the same lookup as getServerFor(), and only the record
    // differs.
    asked.push_back("connectDevice " + serial.toStringLowerCase() + " " + interface.get());
    return lookup(serial);
  }
  Hopefully<std::reference_wrapper<AsyncClientConnection>> getServerFor(DeviceSerial const& serial) override {
    asked.push_back("getServerFor " + serial.toStringLowerCase());
    return lookup(serial);
  }
  std::vector<std::reference_wrapper<AsyncClientConnection>> getAllServers() const override {
    std::vector<std::reference_wrapper<AsyncClientConnection>> all;
    for (auto const& k : kernels_) all.emplace_back(*k);
    return all;
  }
  Hopefully<void> onDisconnect() override {
    // Looked at once, at the call: setting selfGone later does not finish a promise already given
    // out.
    if (selfGone) return utils::ts::ok();
    return kj::Promise<ExceptionOr<void>>(kj::NEVER_DONE);
  }
  bool serverGone() const override { return selfGone; }
  kj::Canceler* cancelerOf(AsyncClientConnection const& connection) const override {
    auto const found = cancelers_.find(&connection);
    // Null for a connection that is not, or no longer, among the kernels.
    return found == cancelers_.end() ? nullptr : found->second.get();
  }
  LostDevices& lostDevices() override { return lost; }

  // From a path's first token to indices into the kernels, so {0, 2} serves it by two of them. A
  // token without an entry gives an empty set, not a failure.
  std::map<std::string, std::vector<std::size_t>> routes;
  // Keys are serials in the form toStringLowerCase() gives; another spelling never matches. The
  // same holds for gatedSerial.
  std::map<std::string, std::exception_ptr> lookupFailures;
  std::size_t lookupKernel = 0;
  // The lookup of this device waits for the gate when one is set.
  std::string gatedSerial;
  kj::Maybe<kj::ForkedPromise<void>> lookupGate;
  std::vector<std::string> asked;
  bool selfGone = false;
  LostDevices lost;
  // Path sets are served by every kernel unless this is set.
  bool pathsServeNone = false;

 private:
  ExceptionOr<Connections> served(std::string const& token) {
    Connections found;
    for (auto i : routes[token]) found.emplace_back(*kernels_.at(i));
    return found;
  }
  Hopefully<std::reference_wrapper<AsyncClientConnection>> lookup(DeviceSerial const& serial) {
    using Record = ExceptionOr<std::reference_wrapper<AsyncClientConnection>>;
    auto const key = serial.toStringLowerCase();
    // Takes the key by value because it may run long after lookup() has returned. Failures and
    // lookupKernel are read at that time, and a scripted failure wins over the kernel.
    auto make = [this, key]() -> Record {
      if (auto const f = lookupFailures.find(key); f != lookupFailures.end()) return Record(f->second);
      return Record(std::reference_wrapper<AsyncClientConnection>(*kernels_.at(lookupKernel)));
    };
    KJ_IF_MAYBE(gate, lookupGate) {
      // Other devices are answered at once, so a test can let their lookups overtake the gated
      // one.
      if (key != gatedSerial) return kj::Promise<Record>(make());
      return Hopefully<std::reference_wrapper<AsyncClientConnection>>(gate->addBranch().then(kj::mv(make)));
    }
    return kj::Promise<Record>(make());
  }

  std::vector<std::unique_ptr<ScriptedKernel>> kernels_;
  // Declared after kernels_ and so destroyed before it: work still pending is canceled while the
  // kernels exist.
  std::map<AsyncClientConnection const*, std::unique_ptr<kj::Canceler>> cancelers_;
};

}  // namespace tolva::testing
