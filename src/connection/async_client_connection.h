#pragma once

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/hopefully.h"
#include "base/utils/exception_or.h"
#include "base/paths/node_path.h"
#include "base/utils/clonable.h"
#include "base/utils/json_string.h"
#include "protocol/lazy_node_event.h"
#include "connection/sync_timestamp.h"
#include "base/utils/cancel_callback.h"
#include "device/device_interface.h"
#include "device/device_serial.h"
#include "protocol/set_value_mode.h"
#include "tolva/qx_records.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_types.h"

namespace tolva {

class TakenStreamValues;

// The asynchronous counterpart of ClientConnection. It lives on one kj event
// loop and is called on that loop's thread only; every promise it returns is
// consumed there. Failures travel in the promise's record; a call may also
// throw at once (for instance when not connected).
class AsyncClientConnection : public utils::Clonable<AsyncClientConnection> {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  std::unique_ptr<AsyncClientConnection> doClone() const override = 0;
  ~AsyncClientConnection() override = default;

  virtual Hopefully<void> connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) = 0;
  // Settles when the connection has ended, lost or closed.
  virtual Hopefully<void> onDisconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual Hopefully<std::int64_t> getIntegerData(NodePath const& path) = 0;
  // Runs to completion before it returns.
  virtual void disconnect() = 0;
  virtual Hopefully<bool> isKx4Server() const = 0;
  virtual Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  virtual QXAPIVersion_enum connectionApiLevel() const = 0;
  virtual Hopefully<void> updateDevices() = 0;
  virtual Hopefully<void> disconnectDevice(DeviceSerial const& device) = 0;
  // Per device the time stamp of the synchronisation; empty when the
  // connection learns none.
  virtual Hopefully<std::vector<SyncTimestamp>> sync() = 0;
  virtual Hopefully<void> echoDevice(DeviceSerial const& device) = 0;
  virtual Hopefully<void> connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                                        std::string const& parameters) = 0;
  virtual Hopefully<std::vector<std::string>> listNodes(NodePaths const& paths, std::uint32_t flags) = 0;
  virtual Hopefully<JsonString> listNodesJson(NodePaths const& paths, std::uint32_t flags) = 0;
  virtual Hopefully<bool> asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) = 0;
  virtual bool hasNewGetSupport() const = 0;
  virtual Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(NodePaths const& paths,
                                                                         std::uint32_t flags) = 0;
  virtual Hopefully<void> getSample(NodePath const& path, void* buffer, std::size_t size,
                                    std::uint16_t valueType) = 0;
  virtual Hopefully<double> getDoubleData(NodePath const& path) = 0;
  virtual Hopefully<std::complex<double>> getComplexData(NodePath const& path) = 0;
  virtual Hopefully<std::vector<std::uint8_t>> getBinaryData(NodePath const& path) = 0;
  virtual Hopefully<std::optional<double>> setDoubleData(NodePath const& path, double value, SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::complex<double>>> setComplexData(NodePath const& path,
                                                                        std::complex<double> const& value,
                                                                        SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::int64_t>> setIntegerData(NodePath const& path, std::int64_t value,
                                                                SetValueMode mode) = 0;
  virtual Hopefully<void> setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value,
                                        SetValueMode mode) = 0;
  virtual Hopefully<void> setStringData(NodePath const& path, std::string const& value, SetValueMode mode) = 0;
  virtual Hopefully<bool> hasTransactionSupport() const = 0;
  virtual Hopefully<void> beginTransaction() = 0;
  virtual Hopefully<void> endTransaction() = 0;
  virtual Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) = 0;
  virtual Hopefully<void> setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                    std::size_t count, SetValueMode mode) = 0;
  virtual Hopefully<void> subscribe(NodePath const& path) = 0;
  virtual Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path) = 0;
  virtual Hopefully<bool> asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) = 0;
  virtual Hopefully<void> getValueAsPollData(NodePath const& path) = 0;
  virtual bool isServerRevisionAvailable() const = 0;
  // True when streamed values come only through this connection's own poll,
  // not through the value sink it was built with.
  virtual bool needsDirectPolling() const = 0;
  // Fills the event at once from a value the connection already holds, without
  // waiting and without building a promise: true when it did. False when
  // nothing is held or the connection hands values out only through poll,
  // which the caller then uses. Runs on the connection's loop.
  virtual utils::ts::ExceptionOr<bool> pollHeld(QXEvent& /*event*/) { return false; }
  // Moves held values, about `maxBytes` of them, into `taken` (empty), so that
  // the calling thread fills its next events from them: true when it took
  // any. False when nothing is held or the connection hands values out only
  // one event at a time. Runs on the connection's loop.
  virtual bool takeHeld(TakenStreamValues& /*taken*/, std::uint64_t /*maxBytes*/) { return false; }
  // Gives back what is left of taken values, to be handed out before anything
  // held since; `taken` is empty after. Runs on the connection's loop.
  virtual void restoreHeld(TakenStreamValues& /*taken*/) {}
  // Whether the event the last poll or pollHeld filled carries the first
  // values of its path after values the connection had to drop (its queue of
  // the path was full). Each drop is told once. Runs on the connection's loop.
  virtual bool lastPollFollowsLoss() const { return false; }

  // Builds a T from args, connects it and yields it once connected; a failed
  // connect yields the failure and destroys the unconnected object.
  template <class T, class... Args>
  static Hopefully<std::unique_ptr<AsyncClientConnection>> launch(std::string const& host, std::uint16_t port,
                                                                  QXAPIVersion_enum apiLevel, Args&&... args);
};

template <class T, class... Args>
kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> AsyncClientConnection::launch(std::string const& host,
                                                                                         std::uint16_t port,
                                                                                         QXAPIVersion_enum apiLevel,
                                                                                         Args&&... args) {
  auto connection = std::make_unique<T>(std::forward<Args>(args)...);
  auto& target = *connection;
  return target.connect(host, port, apiLevel)
      .then([connection = std::move(connection)]() mutable -> std::unique_ptr<AsyncClientConnection> {
        return std::move(connection);
      });
}

}  // namespace tolva
