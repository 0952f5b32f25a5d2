/*
 * Lets tests run a session with no server: a scripted connection answers from maps, hooks and a
 * queue of events, and a recording sink turns command records into text. A test fills the shared
 * script, moves the connection into a session, and afterwards reads the same script object to see
 * what the session asked for. Requests are logged in call order through one helper, while polls
 * bypass that log and only raise a counter. Events leave the queue in the order they were added,
 * one per poll, and an empty queue yields an event with no values.
 */
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/utils/clock.h"
#include "cmdlog/api_commands_info.h"
#include "connection/client_connection.h"
#include "session/api_command_info_sink.h"
#include "support/manual_clock.h"

namespace tolva::testing {

// One call a scripted connection received.
struct Call {
  std::string op;
  std::string path;
  // Holds the number that goes with a call: the SetValueMode of a write, the value type of
  // getSample or the tag of an asynchronous request. It stays -1 for calls noted without one.
  int mode = -1;
  bool operator==(Call const&) const = default;
};

// A connection that answers from a script and records every call. The state
// is shared, so that a test still sees it once a session owns the connection.
class FakeConnection final : public ClientConnection {
 public:
  struct State {
    std::vector<Call> calls;
    std::deque<std::unique_ptr<QXEvent>> events;
    // Events that come right after values the connection dropped.
    std::set<QXEvent const*> afterLoss;
    // Counts polls that find the queue empty too, so a test can tell exactly when a session
    // stopped polling.
    std::size_t polls = 0;
    bool connected = false;
    bool transactions = false;
    bool kx4 = false;
    bool asyncAccepted = true;
    // Runs after the attempt is recorded and before connected is set, so a hook that throws leaves
    // a recorded call and an unconnected state.
    std::function<void()> connectFailure;
    std::map<std::string, double> doubles;
    // Runs in each double read, after it is recorded and before it is answered.
    std::function<void(std::string const&)> whileGettingDouble;
    std::map<std::string, std::int64_t> ints;
    // Read by getBinaryData, which hands the characters out as bytes; a path without an entry
    // throws ApiNotFoundException.
    std::map<std::string, std::string> strings;
    // Returned by setIntegerData whatever value was written; empty unless a test fills it.
    std::optional<std::int64_t> appliedInt;
    std::optional<double> appliedDouble;
    std::vector<std::string> unsubscribed;
    std::vector<std::uint8_t> lastBytes;
    std::string lastString;
    // Node listings by the path asked for; the flags of each listing asked.
    std::map<std::string, std::vector<std::string>> listings;
    std::vector<std::uint32_t> listingFlags;
    // What the server's own get answers; without it the get is emulated.
    std::function<std::vector<std::unique_ptr<LazyNodeEvent>>()> lazyNodes;
    std::vector<std::uint32_t> getFlags;

    std::vector<std::string> ops() const {
      std::vector<std::string> out;
      for (auto const& c : calls) out.push_back(c.op);
      return out;
    }
  };

  FakeConnection() : state(std::make_shared<State>()) {}
  explicit FakeConnection(std::shared_ptr<State> s) : state(std::move(s)) {}

  std::shared_ptr<State> state;

  // The clone gets a new State, so it shares neither the script nor the recorded calls with its
  // source.
  std::unique_ptr<ClientConnection> doClone() const override { return std::make_unique<FakeConnection>(); }
  void connect(std::string const& host, std::uint16_t, QXAPIVersion_enum) override {
    note("connect", host);
    if (state->connectFailure) state->connectFailure();
    state->connected = true;
  }
  bool isConnected() const override { return state->connected; }
  std::int64_t getIntegerData(NodePath const& path) override {
    note("getInt", path);
    auto found = state->ints.find(path.string());
    if (found == state->ints.end()) BOOST_THROW_EXCEPTION(ApiNotFoundException(path.string()));
    return found->second;
  }
  void disconnect() override {
    note("disconnect");
    state->connected = false;
  }
  bool isKx4Server() const override { return state->kx4; }
  void setCancelCallback(std::weak_ptr<CancelCallback>) override {}
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override {}
  QXAPIVersion_enum connectionApiLevel() const override { return QX_API_VERSION_6; }
  void updateDevices() override { note("updateDevices"); }
  void disconnectDevice(DeviceSerial const&) override { note("disconnectDevice"); }
  void sync() override { note("sync"); }
  void echoDevice(DeviceSerial const&) override { note("echoDevice"); }
  void connectDevice(DeviceSerial const&, UnparsedDeviceInterface const&, std::string const&) override {
    note("connectDevice");
  }
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) override {
    note("listNodes", paths.asString());
    state->listingFlags.push_back(flags);
    // The key is exactly what asString returns for the whole set of paths. An unknown key gives an
    // empty listing, unlike the value getters, which throw.
    auto found = state->listings.find(paths.asString());
    return found == state->listings.end() ? std::vector<std::string>{} : found->second;
  }
  JsonString listNodesJson(NodePaths const& paths, std::uint32_t) override {
    note("listNodesJson", paths.asString());
    return {};
  }
  // Setting lazyNodes is what switches this support on. getNodes calls the function without
  // checking it, so an empty one would throw std::bad_function_call there.
  bool hasNewGetSupport() const override { return state->lazyNodes != nullptr; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const& paths, std::uint32_t flags) override {
    note("getNodes", paths.asString());
    state->getFlags.push_back(flags);
    return state->lazyNodes();
  }
  void getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) override {
    note("getSample", path, valueType);
    // The buffer is zeroed and its first eight bytes then take sampleTimestamp, so a sample type
    // that starts with its timestamp reads 77 and zeros. The caller must pass at least eight
    // bytes, as the second copy does not look at size.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, &sampleTimestamp, sizeof sampleTimestamp);
  }
  double getDoubleData(NodePath const& path) override {
    note("getDouble", path);
    if (state->whileGettingDouble) state->whileGettingDouble(path.string());
    auto found = state->doubles.find(path.string());
    if (found == state->doubles.end()) BOOST_THROW_EXCEPTION(ApiNotFoundException(path.string()));
    return found->second;
  }
  std::complex<double> getComplexData(NodePath const& path) override {
    note("getComplex", path);
    return {};
  }
  std::vector<std::uint8_t> getBinaryData(NodePath const& path) override {
    note("getBinary", path);
    auto found = state->strings.find(path.string());
    if (found == state->strings.end()) BOOST_THROW_EXCEPTION(ApiNotFoundException(path.string()));
    return {found->second.begin(), found->second.end()};
  }
  std::optional<double> setDoubleData(NodePath const& path, double, SetValueMode mode) override {
    note("setDouble", path, static_cast<int>(mode));
    return state->appliedDouble;
  }
  std::optional<std::complex<double>> setComplexData(NodePath const& path, std::complex<double> const&,
                                                     SetValueMode mode) override {
    note("setComplex", path, static_cast<int>(mode));
    return {};
  }
  std::optional<std::int64_t> setIntegerData(NodePath const& path, std::int64_t, SetValueMode mode) override {
    note("setInt", path, static_cast<int>(mode));
    return state->appliedInt;
  }
  void setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value, SetValueMode mode) override {
    note("setBinary", path, static_cast<int>(mode));
    state->lastBytes = value;
  }
  void setStringData(NodePath const& path, std::string const& value, SetValueMode mode) override {
    note("setString", path, static_cast<int>(mode));
    state->lastString = value;
  }
  bool hasTransactionSupport() const override { return state->transactions; }
  void beginTransaction() override { note("beginTransaction"); }
  void endTransaction() override { note("endTransaction"); }
  void poll(QXEvent& event, std::chrono::milliseconds) override {
    ++state->polls;
    // The header is cleared before the queue is looked at, so that a reused event does not show
    // the previous poll's values when nothing is left.
    event.valueType = 0;
    event.count = 0;
    lastPollFollowsLoss_ = false;
    if (state->events.empty()) return;
    auto next = std::move(state->events.front());
    state->events.pop_front();
    // The mark is looked up by address while the event is still alive, and erased with it: a later
    // event allocated at the same address must not inherit the mark.
    lastPollFollowsLoss_ = state->afterLoss.erase(next.get()) > 0;
    std::memcpy(&event, next.get(), offsetof(QXEvent, data));
    std::memcpy(event.data, next->data, sizeof(next->data));
    // The value pointer has to lead into the receiver's own data array, because the scripted event
    // and its array are freed when this call returns.
    event.value.untyped = event.data;
  }
  // Draws from the same queue and counter as poll, and reports true even when no event was left.
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const&) override {
    poll(event, timeout);
    return true;
  }
  void setVector(NodePath const& path, void const*, QXVectorElementType_enum, std::size_t,
                 SetValueMode mode) override {
    note("setVector", path, static_cast<int>(mode));
  }
  void subscribe(NodePath const& path) override { note("subscribe", path); }
  std::vector<std::string> unsubscribe(NodePath const& path) override {
    note("unsubscribe", path);
    return state->unsubscribed;
  }
  bool asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override {
    note(subscribe ? "asyncSubscribe" : "asyncUnsubscribe", path, static_cast<int>(tag));
    return state->asyncAccepted;
  }
  void getValueAsPollData(NodePath const& path) override { note("getAsEvent", path); }
  bool asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override {
    note("asyncGetAsEvent", path, static_cast<int>(tag));
    return state->asyncAccepted;
  }
  bool isServerRevisionAvailable() const override { return true; }
  bool lastPollFollowsLoss() const override { return lastPollFollowsLoss_; }

  // Belongs to the connection and not to State, so it has to be changed through the connection
  // itself.
  std::uint64_t sampleTimestamp = 77;

 private:
  void note(std::string op, std::string path = {}, int mode = -1) {
    state->calls.push_back({std::move(op), std::move(path), mode});
  }

  // Describes the latest poll only: each poll resets it before taking an event.
  bool lastPollFollowsLoss_ = false;
};

// Keeps what each pushed record says: its kind and, for the kinds whose
// values a test looks at, the value as text.
class RecordingSink final : public ApiCommandInfoSink {
 public:
  struct Entry {
    std::string kind;
    std::string value;
  };

  void push(ApiCommandInfo const& info) override {
    Entry entry{info.asString(), {}};
    if (auto const* s = dynamic_cast<SetStringInfo const*>(&info)) entry.value = std::string(s->value);
    if (auto const* b = dynamic_cast<SetByteInfo const*>(&info)) entry.value = std::string(b->text());
    if (auto const* t = dynamic_cast<TransactionalSetByteInfo const*>(&info)) entry.value = std::string(t->text());
    if (auto const* p = dynamic_cast<PollInfo const*>(&info)) entry.value = std::to_string(p->timeoutMs);
    if (auto const* c = dynamic_cast<ConnectServerInfo const*>(&info)) {
      entry.value = std::string(c->host) + ":" + std::to_string(c->port);
    }
    entries.push_back(std::move(entry));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (auto const& e : entries) out.push_back(e.kind);
    return out;
  }

  std::vector<Entry> entries;
};

}  // namespace tolva::testing
