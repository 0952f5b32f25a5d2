#pragma once

#include <string>
#include <variant>

#include "base/paths/node_path.h"
#include "device/device_type.h"

namespace tolva {

// What the device-type lookup needs of a session: reading one string node.
// The client session implements it; failures (time-out, unknown node, lost
// connection) are the session's exceptions and pass through the lookup.
class StringNodeReader {
 public:
  virtual ~StringNodeReader() = default;
  virtual std::string getString(const NodePath& path) = 0;
};

// The type of `device` (for instance "dev1234") as its features/devtype and
// features/options nodes report it. A model or option this library does not
// know is logged, never an error. An empty name gives DeviceType() unread.
DeviceType getDeviceType(StringNodeReader& session, const std::string& device);

// A device type that is read from the server on first use, and only once.
// The session must outlive the object; one object is not shared by threads.
class LazyDeviceType {
 public:
  struct RemoteDeviceType {
    RemoteDeviceType(StringNodeReader& session, std::string device)
        : session(&session), device(std::move(device)) {}
    StringNodeReader* session;
    std::string device;
  };

  explicit LazyDeviceType(DeviceType type) : state_(std::move(type)) {}
  LazyDeviceType(StringNodeReader& session, std::string device)
      : state_(RemoteDeviceType(session, std::move(device))) {}

  // Reads the type on the first call; a failed read is tried again next time.
  const DeviceType& get() const;

 private:
  mutable std::variant<RemoteDeviceType, DeviceType> state_;
};

}  // namespace tolva
