#pragma once

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/cancel_callback.h"
#include "base/utils/clock.h"
#include "connection/additional_session_config.h"
#include "connection/client_connection.h"
#include "device/device_type_lookup.h"
#include "nodes/core_node_tree.h"
#include "nodes/poll_flags.h"
#include "nodes/qx_node.h"
#include "nodes/sample_storage.h"
#include "nodes/samples/core_samples.h"
#include "session/api_command_info_sink.h"
#include "session/async_requests_container.h"
#include "session/client_command_processor.h"
#include "session/client_commands.h"
#include "session/qx_node_postprocessor.h"
#include "session/timestamp_manager.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"

namespace tolva {

class NodeProps;
class ValuePreprocessor;

// The client side of one session with one data server, over the one
// connection it owns. It remembers where to connect, turns connection
// failures into readable messages, describes every call to an optional
// command-log sink before making it, caches device time bases and
// properties, owns the buffer polled events are read into, tracks requests
// sent without waiting, and runs the poll pipeline.
//
// Everything runs on the caller's thread, one thread at a time; the session
// starts no thread and holds no lock.
class ClientSession : public StringNodeReader {
 public:
  // Takes the connection over; connects nothing. `clock` replaces the steady
  // clock of the session's time tracker (tests advance it by hand).
  ClientSession(std::string host, std::uint16_t port, std::unique_ptr<ClientConnection> connection,
                QXAPIVersion_enum apiLevel, TimeTracker::ClockFunction clock = {});
  // Over an automatic connection from the connection factory.
  ClientSession(std::string host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                AdditionalSessionConfig const& config);
  ClientSession(ClientSession const&) = delete;
  ClientSession& operator=(ClientSession const&) = delete;

  // Same host, port and level around a new unconnected connection of the same
  // kind; caches, sink, tags and timestamps start empty.
  virtual std::unique_ptr<ClientSession> doClone() const;
  ~ClientSession() override;

  // ---- connection
  // Does nothing while connected. Failures become QXAPIException with a
  // message naming host, port and level.
  void connect();
  // Throws QXAPIException while connected; else stores the three and connects.
  void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel);
  // Closes the connection and releases the poll buffers, once per connect().
  void disconnect();
  bool isConnected() const { return connection_->isConnected(); }
  QXAPIVersion_enum connectionApiLevel() const { return connection_->connectionApiLevel(); }
  bool isServerRevisionAvailable() const { return connection_->isServerRevisionAvailable(); }
  std::string const& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The level asked for; connectionApiLevel() gives the level in use.
  QXAPIVersion_enum apiLevel() const { return apiLevel_; }

  // ---- server and device operations; the first three do nothing while
  // disconnected.
  void update();
  void connectDevice(std::string const& serial, std::string const& interface, std::string const& parameters);
  void disconnectDevice(std::string const& serial);
  void echoDevice(std::string const& serial);
  void sync();
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags);
  JsonString listNodesJson(NodePaths const& paths, std::uint32_t flags);

  // ---- sink, callbacks, commands
  // Not owned; null switches recording off.
  void setApiCommandInfoSink(ApiCommandInfoSink* sink);
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  void execute(ClientCommand& command) { command.accept(processor_); }
  std::chrono::steady_clock::time_point lastPollAndAppend() const { return lastPollAndAppendTime_; }
  TimestampManager::Entries const& currentTimestamps() const { return timestampManager_->currentTimestamps(); }
  TickType currentTimestamp(std::string const& device) const;

  // ---- typed reads
  double getDouble(NodePath const& path);
  std::int64_t getInt(NodePath const& path);
  std::complex<double> getComplex(NodePath const& path);
  std::vector<std::uint8_t> getByte(NodePath const& path);
  std::string getString(NodePath const& path) override;
  // Only for demodulator paths: QXAPIException otherwise.
  CoreDemodSample getSample(NodePath const& path);
  CoreDioSample getDioSample(NodePath const& path);
  CoreAuxInSample getAuxInSample(NodePath const& path);

  // ---- typed writes. Byte vectors of 2^32 bytes or more are refused
  // (ApiLengthException) before anything is sent. Strings and bytes written
  // to a features/code node appear masked in the command log.
  void setInt(NodePath const& path, std::int64_t value);
  void setDouble(NodePath const& path, double value);
  void setComplex(NodePath const& path, std::complex<double> value);
  void setString(NodePath const& path, std::string const& value);
  void setByte(NodePath const& path, std::vector<std::uint8_t> const& value);
  void asyncSetInt(NodePath const& path, std::int64_t value);
  void asyncSetDouble(NodePath const& path, double value);
  void asyncSetString(NodePath const& path, std::string const& value);
  void asyncSetByte(NodePath const& path, std::vector<std::uint8_t> const& value);
  // The value the device applied when the connection reports it, else `value`.
  std::int64_t syncSetInt(NodePath const& path, std::int64_t value);
  double syncSetDouble(NodePath const& path, double value);
  void syncSetString(NodePath const& path, std::string const& value);
  void syncSetByte(NodePath const& path, std::vector<std::uint8_t> const& value);
  // Through the path's value preprocessor, when it has one.
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count);
  // setVector, then getDouble of `readPath`; the read may go out before the
  // vector's acknowledgements are in, so that its answer comes with them.
  double setVectorThenGetDouble(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                std::size_t count, NodePath const& readPath);

  // Inside the open transaction when the connection supports transactions;
  // else plain writes (vectors synchronous), and the brackets do nothing.
  void setIntT(NodePath const& path, std::int64_t value);
  void setDoubleT(NodePath const& path, double value);
  void setComplexT(NodePath const& path, std::complex<double> const& value);
  void setByteT(NodePath const& path, std::vector<std::uint8_t> const& value);
  void setVectorT(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count);
  void beginTransaction();
  void endTransaction();

  // ---- subscriptions and values as events
  void subscribe(NodePath const& path);
  // Releases the poll buffers of every path the connection unsubscribed.
  void unsubscribe(NodePath const& path);
  // Without a tag: the next automatic tag, tracked when the request was sent.
  void asyncSubscribe(NodePath const& path);
  void asyncSubscribe(NodePath const& path, std::uint32_t tag);
  void asyncUnsubscribe(NodePath const& path);
  void asyncUnsubscribe(NodePath const& path, std::uint32_t tag);
  void getAsEvent(NodePath const& path);
  void asyncGetAsEvent(NodePath const& path);
  void asyncGetAsEvent(NodePath const& path, std::uint32_t tag);

  // ---- asynchronous request tracking
  // 1, 2, ..., 4294967295, 1, ...: never 0.
  std::uint32_t nextAutoAsyncTag();
  AsyncRequestsContainer& asyncRequests() { return asyncRequests_; }
  std::shared_ptr<TimeTracker>& timeTracker() { return timeTracker_; }

  // ---- time bases, device properties, program upload
  // Seconds per timestamp tick of the device or server the path belongs to;
  // one request per root and session.
  double getTimeBase(std::string const& path);
  double getDeviceSystemProperty(std::string const& path);
  // Empty for roots that are not devices.
  std::string getDeviceFamilyFromPath(std::string const& path);
  // Null when the path has none.
  ValuePreprocessor const* getPreprocessor(std::string const& path);
  bool isDeviceConnected(std::string const& device);
  void programRt(std::string const& device, std::string const& fileName);

  // ---- snapshots
  // One node per run of consecutive values of a path matching `paths`: through
  // the server's own get when it has one, else value by value with limits of
  // 60 s overall and 10 s without events. `flags` are listing flags (8:
  // settings only).
  std::vector<std::unique_ptr<QxNode>> getNodes(NodePaths const& paths, std::uint32_t flags);
  // The server's own get.
  std::vector<std::unique_ptr<QxNode>> getNodesDefault(NodePaths const& paths, std::uint32_t flags);
  // Lists the leaves under `paths`, asks for each value without waiting and
  // polls the answers until all came or a limit passed; what never came is
  // logged as a warning and left out.
  std::vector<std::unique_ptr<QxNode>> getNodesOverPoll(NodePaths const& paths, std::chrono::milliseconds overall,
                                                        std::chrono::milliseconds idle, std::uint32_t flags);
  // Puts the event's value into the node of its path when the path is still
  // pending, and ends the wait for it (a vector only once it holds a sample).
  void makeAndPlaceNode(QXEvent const& event, std::map<std::string, std::unique_ptr<QxNode>>& nodes,
                        std::set<std::string>& pending);

  // ---- single events
  void pollData(QXEvent& event, std::chrono::milliseconds timeout) { connection_->poll(event, timeout); }
  // From any thread, while another polls: ends that poll's wait, or the next
  // poll's (ClientConnection::wakePoll).
  void wakePoll() { connection_->wakePoll(); }
  // Whether the event pollData filled last follows values of its path that the
  // connection dropped (ClientConnection::lastPollFollowsLoss).
  bool lastPollFollowsLoss() const { return connection_->lastPollFollowsLoss(); }
  // The next event as a node, or an empty node (QxNodeNone) when none came in
  // time. A vector comes whole: the node of one whose last frame is still to
  // come is kept for the next call, and the call polls on for the rest of its
  // time-out (past it, while frames are at hand).
  std::shared_ptr<QxNode> pollEvent(std::chrono::milliseconds timeout);
  // The lower-case path and an empty node for the event's path and type.
  std::pair<std::string, std::shared_ptr<QxNode>> makeNodeFromEvent(QXEvent const& event, PollFlags flags,
                                                                    std::size_t size);
  // Stamps an untimed node from its device's timestamp; a demodulator node
  // gives its newest timestamp to its device instead.
  void stealTimestamp(std::pair<std::string, std::shared_ptr<QxNode>> const& entry);

  // ---- parts that the layers above reach
  ClientConnection& connection() { return *connection_; }
  QXEvent& event() { return *event_; }
  detail::QxNodePostprocessor& postprocessor() { return *postprocessor_; }
  detail::ClientCommandProcessor& commandProcessor() { return processor_; }
  TimestampManager& timestampManager() { return *timestampManager_; }
  NodeProps const& nodeProps() const { return *nodeProps_; }

  // ---- sample memory kept between polls
  // Keeps the sample memory of the containers of a polled tree that nothing
  // else holds, for the next poll of the same paths; what was kept before goes.
  void keepPollStorage(CoreNodeTree& tree);
  SampleStorage& pollStorage() { return pollStorage_; }

 private:
  template <class Info, class... Args>
  void push(Args&&... args) {
    if (commandSink_ != nullptr) commandSink_->push(Info(std::forward<Args>(args)...));
  }
  template <class Info>
  void logSetByteString(NodePath const& path, std::string_view value);
  void writeVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                   SetValueMode mode);
  template <class Record>
  Record readSample(NodePath const& path, std::uint16_t valueType);
  // One asynchronous reply of the value-by-value get.
  void checkAsyncReplyGet(QXAsyncReply const& reply, std::string const& eventPath, AsyncRequestsContainer& requests,
                          std::set<std::string>& pending);
  // Handles one polled event of the value-by-value get.
  void takeGetEvent(std::map<std::string, std::unique_ptr<QxNode>>& nodes, std::set<std::string>& pending,
                    AsyncRequestsContainer& requests);

  std::unique_ptr<ClientConnection> connection_;
  std::string host_;
  std::uint16_t port_;
  QXAPIVersion_enum apiLevel_;
  bool connectRequested_ = false;
  std::map<std::string, double> timeBases_;
  std::map<std::string, double> systemProperties_;
  std::chrono::steady_clock::time_point lastPollAndAppendTime_;
  ApiCommandInfoSink* commandSink_ = nullptr;
  std::unique_ptr<QXEvent> event_;
  std::uint32_t autoAsyncTag_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  AsyncRequestsContainer asyncRequests_;
  std::unique_ptr<TimestampManager> timestampManager_;
  NodeProps const* nodeProps_;
  std::unique_ptr<detail::QxNodePostprocessor> postprocessor_;
  detail::ClientCommandProcessor processor_;
  SampleStorage pollStorage_;
  // The vectors pollEvent has taken frames of but not the last one, by lower-case path.
  std::map<std::string, std::shared_ptr<QxNode>> eventVectors_;
};

namespace detail {
// Whether the node is a vector that still awaits frames: it holds a sample only
// once the last frame of its vector is in.
bool awaitsVectorFrames(QxNode& node);
// The tag after `last`: 0 is never handed out.
constexpr std::uint32_t nextAsyncTag(std::uint32_t last) noexcept { return last == 0xFFFFFFFFu ? 1u : last + 1u; }
// Refuses byte vectors of 2^32 bytes or more with ApiLengthException.
void checkByteVectorLength(std::size_t size);
}  // namespace detail

// A duration in seconds, as a double.
using Seconds = std::chrono::duration<double>;

// Runs the poll command for `duration` seconds into a new tree and returns it
// without the nodes that received nothing. Throws Exception "Recording time
// must be positive." for a negative duration.
CoreNodeTree poll(ClientSession& session, Seconds duration, std::chrono::milliseconds timeout, PollFlags flags);
// The same into the caller's tree; nothing is removed afterwards.
void pollAndAppend(ClientSession& session, Seconds duration, std::chrono::milliseconds timeout, CoreNodeTree& tree,
                   PollFlags flags);
// Drops samples before a common first timestamp; true when every node now
// starts at it (also for an empty tree).
bool alignTimestamp(CoreNodeTree const& tree);

}  // namespace tolva
