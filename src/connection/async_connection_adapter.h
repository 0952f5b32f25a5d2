#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <kj/async.h>

#include "async/async_behavior.h"
#include "async/destructor_catcher.h"
#include "async/kj_signal.h"
#include "async/thread_local_executor.h"
#include "connection/async_client_connection.h"
#include "connection/client_connection.h"

namespace tolva {

// Lets a blocking connection stand where an asynchronous one is expected, on
// the event loop of the thread that made its executor. Operations run the
// blocking one of the same name at once and return a settled promise; poll
// runs the blocking poll in a fiber whose waits suspend on a timer, so the
// loop keeps serving other work meanwhile. One poll at a time.
//
// A connection that an operation leaves closed (its peer closed it, or a
// transfer failed) has ended on its own: onDisconnect completes, as it does
// for a disconnect made through the adapter.
class AsyncConnectionAdapter final : public AsyncClientConnection {
 public:
  using Executor = kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::Immediate>;
  static constexpr std::size_t fiberStackBytes = 1000000;

  AsyncConnectionAdapter(Executor executor, std::unique_ptr<ClientConnection> connection);
  ~AsyncConnectionAdapter() override;

  std::unique_ptr<AsyncClientConnection> doClone() const override;
  Hopefully<void> connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override;
  // Completes on the next disconnect made through this adapter, when an
  // operation finds the connection ended, or with the adapter's end; never
  // fails.
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  Hopefully<std::int64_t> getIntegerData(NodePath const& path) override;
  void disconnect() override;
  Hopefully<bool> isKx4Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QXAPIVersion_enum connectionApiLevel() const override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(DeviceSerial const& device) override;
  // Learns no time stamps: success is an empty list.
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(DeviceSerial const& device) override;
  Hopefully<void> connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                                std::string const& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(NodePaths const& paths, std::uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(NodePaths const& paths, std::uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override;
  bool hasNewGetSupport() const override;
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(NodePaths const& paths,
                                                                 std::uint32_t flags) override;
  Hopefully<void> getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) override;
  Hopefully<double> getDoubleData(NodePath const& path) override;
  Hopefully<std::complex<double>> getComplexData(NodePath const& path) override;
  Hopefully<std::vector<std::uint8_t>> getBinaryData(NodePath const& path) override;
  Hopefully<std::optional<double>> setDoubleData(NodePath const& path, double value, SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(NodePath const& path,
                                                                std::complex<double> const& value,
                                                                SetValueMode mode) override;
  Hopefully<std::optional<std::int64_t>> setIntegerData(NodePath const& path, std::int64_t value,
                                                        SetValueMode mode) override;
  Hopefully<void> setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value,
                                SetValueMode mode) override;
  Hopefully<void> setStringData(NodePath const& path, std::string const& value, SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  // Starts on a later turn of the loop, inside a fiber.
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) override;
  Hopefully<void> setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                            std::size_t count, SetValueMode mode) override;
  Hopefully<void> subscribe(NodePath const& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path) override;
  Hopefully<bool> asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(NodePath const& path) override;
  bool isServerRevisionAvailable() const override;
  bool needsDirectPolling() const override { return true; }

 private:
  // Runs the blocking call now; whatever it throws becomes the record's failure.
  template <class F>
  auto asHopefully(F&& work) const {
    using R = std::invoke_result_t<F&>;
    EndWatch const watch(*this);
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        return Hopefully<void>(utils::ts::ok());
      } else {
        return Hopefully<R>(kj::Promise<utils::ts::ExceptionOr<R>>(utils::ts::ExceptionOr<R>(work())));
      }
    } catch (...) {
      return Hopefully<R>(utils::ts::wrapCurrentException());
    }
  }

  // Around one operation: a connection open before it and closed after it
  // has ended on its own, which onDisconnect tells.
  class EndWatch {
   public:
    explicit EndWatch(AsyncConnectionAdapter const& adapter)
        : adapter_(adapter), wasConnected_(adapter.connection_->isConnected()) {}
    ~EndWatch() {
      if (wasConnected_ && !adapter_.connection_->isConnected()) adapter_.disconnected_.fulfill();
    }
    EndWatch(EndWatch const&) = delete;
    EndWatch& operator=(EndWatch const&) = delete;

   private:
    AsyncConnectionAdapter const& adapter_;
    bool const wasConnected_;
  };

  mutable Executor executor_;
  utils::DestructorCatcher<kj::FiberPool> fibers_;
  std::unique_ptr<ClientConnection> connection_;
  // Mutable: an operation of any constness may find the connection ended.
  mutable kj_asio::KjSignal disconnected_;
};

}  // namespace tolva
