#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <kj/async.h>

#include "async/any_executor.h"
#include "async/destructor_catcher.h"
#include "connection/async_client_connection.h"
#include "connection/client_connection.h"
#include "connection/precise_timeout.h"

namespace tolva {

// Presents an asynchronous connection through the blocking interface. Each
// operation runs the asynchronous one of the same name on the executor's loop
// and blocks the calling thread until it settles or its time-out passes; a
// failure the connection reports reaches the caller as the very exception it
// stored. After a time-out the adapter stays usable.
//
// isConnected, connectionApiLevel, hasNewGetSupport and
// isServerRevisionAvailable are answered on the calling thread without the
// loop, from copies that only the loop thread writes: after every operation,
// and when the connection ends on its own.
class BlockingConnectionAdapter final : public ClientConnection {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{20000};

  BlockingConnectionAdapter(kj_asio::AnyExecutor executor, std::unique_ptr<AsyncClientConnection> connection,
                            std::chrono::milliseconds timeout);
  // Destroys the asynchronous connection on the executor's thread.
  ~BlockingConnectionAdapter() override;

  std::unique_ptr<ClientConnection> doClone() const override;
  void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override;
  bool isConnected() const override;
  std::int64_t getIntegerData(NodePath const& path) override;
  void disconnect() override;
  bool isKx4Server() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QXAPIVersion_enum connectionApiLevel() const override;
  void updateDevices() override;
  void disconnectDevice(DeviceSerial const& device) override;
  void sync() override;
  void echoDevice(DeviceSerial const& device) override;
  void connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                     std::string const& parameters) override;
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) override;
  JsonString listNodesJson(NodePaths const& paths, std::uint32_t flags) override;
  bool hasNewGetSupport() const override;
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
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  // Bounded only by `timeout`, never by the adapter's own time-out.
  void poll(QXEvent& event, std::chrono::milliseconds timeout) override;
  bool lastPollFollowsLoss() const override { return lastPollFollowsLoss_; }
  void wakePoll() override;
  // Refused: "Unimplemented function called".
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) override;
  // Large vectors get 4 ms for every whole 32000 bytes when that exceeds the
  // adapter's time-out.
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                 SetValueMode mode) override;
  void subscribe(NodePath const& path) override;
  std::vector<std::string> unsubscribe(NodePath const& path) override;
  bool asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(NodePath const& path) override;
  bool asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override;
  bool isServerRevisionAvailable() const override;

  // The time-out of a setVector of `count` elements of `type`.
  static std::chrono::milliseconds setVectorTimeout(std::chrono::milliseconds adapterTimeout,
                                                    QXVectorElementType_enum type, std::size_t count);

 private:
  // Runs one asynchronous operation on the loop, bounded by `timeout` unless
  // none is given, and returns its settled record. The arguments are lent for
  // the call. The caller's interruption check ends the wait as the time-out
  // does (the operation is cancelled on the loop) and throws.
  template <auto Operation, class... Args>
  auto wait(std::string const& name, std::optional<std::chrono::milliseconds> timeout, Args&&... args) const {
    using Result = std::invoke_result_t<decltype(Operation), AsyncClientConnection&, Args&&...>;
    using Record = typename Result::Record;
    std::optional<Record> slot;
    // Named before the arguments are handed on.
    std::string const what = timeout ? subject(name, args...) : std::string();
    executor_.waitInterruptibly([&]() -> kj::Promise<void> {
      std::optional<Result> started;
      try {
        // Whatever the operation does to the queue, it finds it as it was.
        restoreTaken();
        started.emplace(std::invoke(Operation, *connection_, std::forward<Args>(args)...));
      } catch (...) {
        // Refused at once (not connected, for instance): the caller gets it as
        // it would get the operation's own failure, whatever thread ran it.
        slot.emplace(utils::ts::wrapCurrentException().exception());
        return kj::READY_NOW;
      }
      auto operation = std::move(*started);
      auto settled = timeout ? preciseTimeoutAfter(kj_asio::getIoProviderOf(executor_).timer(), *timeout,
                                                   std::move(operation), what)
                             : settledOrConnectionFailure(std::move(operation));
      return std::move(settled).promise().then([this, &slot](Record&& record) {
        slot.emplace(std::move(record));
        afterOperation();
      });
    });
    if (!slot) {
      throw std::bad_optional_access();
    }
    return std::move(*slot);
  }

  // What a time-out's message names: the operation, the path it was for (its
  // first path argument) and the server.
  template <class... Args>
  std::string subject(std::string const& name, Args const&... args) const {
    std::string text = name;
    bool named = false;
    auto const path = [&](auto const& arg) {
      if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, NodePath>) {
        if (!std::exchange(named, true)) text += " of '" + arg.string() + "'";
      }
    };
    (path(args), ...);
    if (!server_.empty()) text += " on the data server at " + server_;
    return text;
  }

  template <auto Operation, class... Args>
  auto call(std::string const& name, Args&&... args) const {
    return wait<Operation>(name, timeout_, std::forward<Args>(args)...).unwrap();
  }

  // On the loop thread: copies the answers of the direct queries, and after a
  // connect watches for the connection's end.
  void afterOperation() const;
  // On the loop thread: gives the values taken for polls back to the
  // connection, ahead of what it received since.
  void restoreTaken() const;
  // On the calling thread: fills the event from the values taken, if any.
  bool pollTaken(QXEvent& event);
  void refreshState() const;
  void watchDisconnect() const;

  mutable kj_asio::AnyExecutor executor_;
  std::unique_ptr<AsyncClientConnection> connection_;
  // Values a poll took from the connection in one trip to the loop, for the
  // next polls; the calling thread's, but for restoreTaken.
  std::unique_ptr<TakenStreamValues> taken_;
  std::chrono::milliseconds timeout_;
  // The calling thread's: "<host>:<port>" of the last connect, for messages.
  std::string server_;
  // The calling thread's: what the last poll learnt of its event.
  bool lastPollFollowsLoss_ = false;

  // Written on the loop thread only, read on any thread.
  mutable std::atomic<bool> connected_;
  mutable std::atomic<QXAPIVersion_enum> apiLevel_;
  mutable std::atomic<bool> newGetSupport_;
  mutable std::atomic<bool> revisionAvailable_;
  // The wake of the poll that waits on the loop: the poll leaves its
  // fulfiller here while it waits, and a wake that finds none is kept for
  // the next poll.
  struct PollWake {
    std::mutex mutex;
    bool asked = false;
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> waiting;
  };
  std::unique_ptr<PollWake> pollWake_ = std::make_unique<PollWake>();
  // Touched on the loop thread only; settles when the connection ends.
  mutable utils::DestructorCatcher<kj::Maybe<kj::Promise<void>>> disconnectWatch_;
  mutable bool watching_ = false;
};

}  // namespace tolva
