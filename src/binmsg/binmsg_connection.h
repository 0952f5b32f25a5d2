#pragma once

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kj/io.h>

#include "base/utils/clock.h"
#include "base/utils/id_generator.h"
#include "base/utils/null_mutex.h"
#include "base/utils/typed_value.h"
#include "base/utils/version/cal_ver.h"
#include "binmsg/client_socket.h"
#include "binmsg/handle_tcp.h"
#include "binmsg/io_session_raw.h"
#include "binmsg/scope_frames_tracker.h"
#include "binmsg/session_raw_sequence.h"
#include "binmsg/unique_session_raw_sequence.h"
#include "connection/client_connection.h"

namespace tolva {

struct ProtocolStringTag {};

// The ClientConnection over the binary message protocol: one TCP socket, the
// server's text banner, one protocol-switch line, then framed messages both
// ways. It has no thread of its own: requests, reply waits and polls read the
// socket on the caller's thread, and everything read lands in one queue of
// received messages that all operations scan in place.
class BinmsgConnection : public ClientConnection {
 public:
  // Settings that tests change; the defaults are those of a live connection.
  struct Options {
    // The clock of every time-out, watchdog and stall check; the steady
    // clock when empty.
    TimeTracker::ClockFunction clock;
    SessionOptions session;
  };

  struct ServerInfo {
    bool isKx4 = false;
    CalVer version;
  };

  using ProtocolString = utils::TypedValue<std::string, ProtocolStringTag>;

  BinmsgConnection();
  explicit BinmsgConnection(Options options);
  ~BinmsgConnection() override;

  std::unique_ptr<ClientConnection> doClone() const override;

  void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override;
  // Opens a session over a socket already connected (and upgraded) elsewhere;
  // no banner is read.
  void accept(kj::AutoCloseFd socket, QXAPIVersion_enum level, CalVer serverVersion);
  bool isConnected() const override { return socket_ != nullptr; }
  std::int64_t getIntegerData(NodePath const& path) override;
  void disconnect() override;
  bool isKx4Server() const override { return isKx4Server_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override { cancelCallback_ = std::move(callback); }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    progressCallback_ = std::move(callback);
  }
  QXAPIVersion_enum connectionApiLevel() const override { return apiLevel_; }
  void updateDevices() override;
  void disconnectDevice(DeviceSerial const& device) override;
  void sync() override;
  void echoDevice(DeviceSerial const& device) override;
  void connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                     std::string const& parameters) override;
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) override;
  JsonString listNodesJson(NodePaths const& paths, std::uint32_t flags) override;
  bool hasNewGetSupport() const override { return hasNewGetSupport_; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const& paths, std::uint32_t flags) override;
  void getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) override;
  double getDoubleData(NodePath const& path) override;
  std::complex<double> getComplexData(NodePath const& path) override;
  std::vector<std::uint8_t> getBinaryData(NodePath const& path) override;
  std::optional<double> setDoubleData(NodePath const& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(NodePath const& path, std::complex<double> const& value,
                                                     SetValueMode mode) override;
  std::optional<std::int64_t> setIntegerData(NodePath const& path, std::int64_t value, SetValueMode mode) override;
  void setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value, SetValueMode mode) override;
  void setStringData(NodePath const& path, std::string const& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override { return hasTransactionSupport_; }
  void beginTransaction() override;
  void endTransaction() override;
  void poll(QXEvent& event, std::chrono::milliseconds timeout) override;
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) override;
  void wakePoll() override;
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                 SetValueMode mode) override;
  // The read goes out right behind the vector's last block, before its
  // acknowledgements are in.
  double setVectorThenGetDouble(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                std::size_t count, NodePath const& readPath) override;
  void subscribe(NodePath const& path) override;
  std::vector<std::string> unsubscribe(NodePath const& path) override;
  bool asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(NodePath const& path) override;
  bool asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override;
  bool isServerRevisionAvailable() const override { return true; }

  // Whether replies to synchronous sets carry the applied value.
  bool canTrustSyncSetReplies() const noexcept { return trustSyncSetReplies_; }
  bool hasTransactionTimeout() const noexcept { return hasTransactionTimeout_; }

  static ProtocolString determineProtocol(ServerInfo const& serverInfo, QXAPIVersion_enum apiLevel);
  // The server's text banner, the first line it sends; an unknown banner is a
  // connection failure.
  static ServerInfo readServerHelloMsg(ClientSocket& socket);

 private:
  using Message = UniqueSessionRawSequence;

  // Held by every operation: a call from a second thread while another is
  // inside the connection fails at once instead of sharing the socket and the
  // message queue. Calls nested on the same thread pass.
  class UseGuard {
   public:
    explicit UseGuard(BinmsgConnection& connection);
    ~UseGuard();
    UseGuard(UseGuard const&) = delete;
    UseGuard& operator=(UseGuard const&) = delete;

   private:
    BinmsgConnection& connection_;
    bool outermost_ = false;
  };

  // Connecting.
  void createSocket(std::string const& host, std::uint16_t port);
  void doConnect(std::optional<ServerInfo> serverInfo);
  void doDisconnect();
  void canTrustSyncSetReplies(CalVer const& serverVersion);
  void checkForTransactionSupport(CalVer const& serverVersion);
  void checkBinaryHelloMsg(SessionRawSequence const& message);
  static void sendHelloMsgResponse(ClientSocket& socket, ProtocolString const& protocol);

  // Transport: every read and send goes through these, so that a transport
  // failure closes the session.
  void checkConnected() const;
  // Takes the transport in use (socket_), and its handle for wakePoll.
  void useSocket(std::unique_ptr<IoSessionRaw> session);
  ClientSocket& socket();
  void pollSocket();
  void writeMessage(std::uint16_t type, std::uint16_t reference);
  void flushSocket();
  bool socketWillBlock();
  // Waits until the socket has taken in something or `limit` (at most a few
  // milliseconds) has passed; pauses 1 ms where the transport cannot wait.
  void waitOnSocket(std::chrono::nanoseconds limit);
  template <class F>
  decltype(auto) guardTransport(F&& f);

  // Requests and replies.
  void appendStringToMessage(std::string const& text);
  template <class T>
  void appendToMessage(T value) {
    appendBytesToMessage(&value, sizeof(T));
  }
  void appendBytesToMessage(void const* data, std::size_t size);
  std::uint16_t nextReference() {
    auto const reference = referenceGenerator_.next();
    endedReferences_[reference] = false;
    // A reference that comes round again names a new request.
    if (!openSets_.empty() && openSets_.front().first == reference) openSets_.pop_front();
    return reference;
  }
  // Ends the request of a reference when the call that waits for its replies
  // is over, however it ends: replies that still come for it are dropped,
  // never handed to another call.
  class RequestEnd {
   public:
    RequestEnd(BinmsgConnection& connection, std::uint16_t reference)
        : connection_(connection), reference_(reference) {}
    ~RequestEnd() {
      if (!open_ && reference_ != 0) connection_.endedReferences_[reference_] = true;
    }
    RequestEnd(RequestEnd const&) = delete;
    RequestEnd& operator=(RequestEnd const&) = delete;
    // The call returns without waiting for the replies: a later call reports
    // the request's error.
    void leaveOpen() noexcept { open_ = true; }

   private:
    BinmsgConnection& connection_;
    std::uint16_t reference_;
    bool open_ = false;
  };
  std::uint16_t sendRequest(std::uint16_t type);
  Message pollAndWaitForMsgRef(std::uint16_t reference, std::chrono::milliseconds timeout);
  Message expectReply(std::uint16_t reference, std::uint16_t type, std::chrono::milliseconds timeout);
  void scanForOtherErrors(std::uint16_t reference);
  void dropPendingData(bool log);
  std::uint32_t handleCommandStatus(SessionRawSequence const& reply, std::string const& path,
                                    std::vector<std::uint8_t> const& bytes) const;
  void checkListNodes(NodePaths const& paths) const;
  std::vector<std::string> listNodesConcatenated(NodePaths const& paths, std::uint32_t flags);
  double getDoubleIntegerData(NodePath const& path, std::int64_t* integerOut);
  Message getValueMessage(NodePath const& path, std::size_t minimumStatus);
  // Queues a value request (sent with the next flush); its reference.
  std::uint16_t writeValueRequest(NodePath const& path);
  Message awaitValueMessage(NodePath const& path, std::uint16_t reference, std::size_t minimumStatus);
  static double doubleIntegerFromMessage(Message const& message, std::int64_t* integerOut);
  // Moves the reply scan back to the first reply of `reference` it passed
  // over unclaimed, so that the wait for that reply finds it.
  void rewindReplyScanTo(std::uint16_t reference);
  std::uint16_t requestNodes(NodePaths const& paths, std::uint32_t flags);
  std::uint32_t receiveNumNodes(std::uint16_t reference);
  std::vector<std::unique_ptr<LazyNodeEvent>> receiveNodeData(std::uint16_t reference, std::uint32_t announced);
  void doSubscribe(NodePath const& path, bool subscribe);
  void resetPollTimerOnFirstSubscribe();

  // Writing a vector in blocks; with `readAfter`, a value request follows the
  // last block. The read's reference, or 0 when none was sent.
  std::uint16_t writeVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                            SetValueMode mode, NodePath const* readAfter);

  // Polling.
  bool populateFromSequences(QXEvent& event);

  // Writing.
  bool fetchData();
  template <class T>
  std::optional<T> setNumeric(NodePath const& path, T const& value, SetValueMode mode);
  template <class T>
  std::optional<T> processSetNumericReply(std::uint16_t reference, std::string const& path);
  void syncImpl();
  void syncKx4();
  void echoDeviceKx4(DeviceSerial const& serial);
  void echoDevicesKx4(std::vector<std::string> const& devices);
  void waitResponseKx4(std::vector<std::string> const& devices, std::uint32_t value);

  // "No reply from the data server at <address>:<port> within <time>.", the
  // information of a time-out's message.
  std::string timeoutText(std::chrono::milliseconds timeout) const;

  Options options_;
  // The server's address and port, for messages; empty before the first
  // socket.
  std::string peer_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::weak_ptr<ProgressCallback> progressCallback_;
  QXAPIVersion_enum apiLevel_ = static_cast<QXAPIVersion_enum>(1);
  std::unique_ptr<ClientSocket> socket_;
  // Lives exactly as long as the socket: lazily decoded values check it
  // before they read a message of this session.
  std::shared_ptr<int const> sessionToken_;
  SessionRawQueue messages_;
  SessionRawSequenceQueueIndex errorScanIndex_;
  SessionRawSequenceQueueIndex replyScanIndex_;
  SessionRawSequenceQueueIndex pollIndex_;
  IdGenerator<std::uint16_t, SkipZero, utils::detail::NullMutex> referenceGenerator_;
  // By reference: the request's call is over. A request sent without waiting
  // (asynchronous and transactional sets) stays open, so that a later call
  // reports its error.
  std::vector<bool> endedReferences_ = std::vector<bool>(std::size_t{1} << 16, false);
  // The latest sets sent without waiting, by reference, as the error a later
  // call reports for one of them names it ("the asynchronous set of '/p' to
  // nan"); the oldest go first.
  static constexpr std::size_t kNamedOpenSets = 256;
  std::deque<std::pair<std::uint16_t, std::string>> openSets_;
  void nameOpenSet(std::uint16_t reference, std::string description);
  std::shared_ptr<TimeTracker> timeTracker_;
  std::map<std::string, std::unique_ptr<ScopeFramesTracker>, std::less<>> scopeTrackers_;
  IntervalTimer pollWatchdog_;
  IntervalTimer socketServiceTimer_;
  bool isKx4Server_ = false;
  bool hasTransactionSupport_ = false;
  bool hasTransactionTimeout_ = false;
  bool hasNewGetSupport_ = false;
  bool trustSyncSetReplies_ = false;
  bool firstSubscription_ = true;
  EnableHighResolutionTimer highResolutionTimer_;
  std::atomic<std::thread::id> user_{};
  // Raised by wakePoll from any thread; the poll that finds it raised ends without waiting.
  std::atomic<bool> pollWakeRequested_{false};
  // The transport's handle, for wakePoll to end the wait of a poll from another thread. It changes only with
  // the socket, under the mutex.
  std::mutex wakeMutex_;
  std::weak_ptr<ethernet::HandleTcp> wakeHandle_;
};

}  // namespace tolva
