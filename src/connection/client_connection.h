#pragma once

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/paths/node_path.h"
#include "base/utils/clonable.h"
#include "base/utils/json_string.h"
#include "connection/execution_flow.h"
#include "protocol/lazy_node_event.h"
#include "base/utils/cancel_callback.h"
#include "device/device_interface.h"
#include "device/device_serial.h"
#include "protocol/set_value_mode.h"
#include "tolva/qx_records.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_types.h"

namespace tolva {

// The blocking interface of every connection to a data server. Each operation
// returns when its work is done and reports failure by throwing. Used from one
// thread at a time; operations that wait on the server carry no time-out of
// their own here (the implementations bound them).
class ClientConnection : public utils::Clonable<ClientConnection> {
 public:
  // A new, unconnected connection of the same kind and configuration.
  std::unique_ptr<ClientConnection> doClone() const override = 0;
  ~ClientConnection() override = default;

  virtual void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) = 0;
  // Answered at once, never waits.
  virtual bool isConnected() const = 0;
  virtual std::int64_t getIntegerData(NodePath const& path) = 0;
  // Closes the session and drops whatever it queued.
  virtual void disconnect() = 0;
  virtual bool isKx4Server() const = 0;
  // The callbacks are locked only while a transfer runs.
  virtual void setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual void setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  virtual QXAPIVersion_enum connectionApiLevel() const = 0;
  virtual void updateDevices() = 0;
  virtual void disconnectDevice(DeviceSerial const& device) = 0;
  // Returns once every device reports ready: later reads see only data
  // recorded after the settings made before the call.
  virtual void sync() = 0;
  virtual void echoDevice(DeviceSerial const& device) = 0;
  virtual void connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                             std::string const& parameters) = 0;
  virtual std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) = 0;
  virtual JsonString listNodesJson(NodePaths const& paths, std::uint32_t flags) = 0;
  virtual bool hasNewGetSupport() const = 0;
  virtual std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const& paths, std::uint32_t flags) = 0;
  // Copies the first `size` bytes of the sample's C record into `buffer`.
  virtual void getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) = 0;
  virtual double getDoubleData(NodePath const& path) = 0;
  virtual std::complex<double> getComplexData(NodePath const& path) = 0;
  virtual std::vector<std::uint8_t> getBinaryData(NodePath const& path) = 0;
  // The applied value when the set awaited a reply that carries it.
  virtual std::optional<double> setDoubleData(NodePath const& path, double value, SetValueMode mode) = 0;
  virtual std::optional<std::complex<double>> setComplexData(NodePath const& path, std::complex<double> const& value,
                                                             SetValueMode mode) = 0;
  virtual std::optional<std::int64_t> setIntegerData(NodePath const& path, std::int64_t value,
                                                     SetValueMode mode) = 0;
  virtual void setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value, SetValueMode mode) = 0;
  virtual void setStringData(NodePath const& path, std::string const& value, SetValueMode mode) = 0;
  virtual bool hasTransactionSupport() const = 0;
  virtual void beginTransaction() = 0;
  virtual void endTransaction() = 0;
  // Zeroes the event's value type and count, then waits at most `timeout` for
  // the next value. Type or count 0 afterwards: nothing arrived.
  virtual void poll(QXEvent& event, std::chrono::milliseconds timeout) = 0;
  // From any thread: the poll that waits now ends its wait at once, or else
  // the next poll does not wait; what it returns then may be no event. A
  // connection whose polls cannot be woken does nothing.
  virtual void wakePoll() {}
  // Whether the event the last poll filled carries the first values of its
  // path after values the connection had to drop (its queue of the path was
  // full): the values just before them were lost. Each drop is told once.
  virtual bool lastPollFollowsLoss() const { return false; }
  // As poll, every wait between two reads of the transport made through `flow`.
  virtual bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) = 0;
  virtual void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                         SetValueMode mode) = 0;
  // A synchronous setVector, then getDoubleData of `readPath`, in this order.
  // A connection may send the read before the vector's acknowledgements are
  // in: the server answers it once it has taken in the vector.
  virtual double setVectorThenGetDouble(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                        std::size_t count, NodePath const& readPath) {
    setVector(path, data, type, count, SetValueMode::sync);
    return getDoubleData(readPath);
  }
  virtual void subscribe(NodePath const& path) = 0;
  // The subscribed leaf paths the call covered.
  virtual std::vector<std::string> unsubscribe(NodePath const& path) = 0;
  // True: a reply event carrying `tag` follows through poll.
  virtual bool asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) = 0;
  virtual void getValueAsPollData(NodePath const& path) = 0;
  virtual bool asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) = 0;
  virtual bool isServerRevisionAvailable() const = 0;
};

}  // namespace tolva
