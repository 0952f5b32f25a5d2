#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/paths/node_path.h"
#include "device/device_type_lookup.h"
#include "nodes/qx_node.h"
#include "tolva/qx_types.h"

namespace tolva {

// What reading and applying device settings needs of a client session: the
// settings nodes of a device with their values, the server's node listings,
// and the set operations. The client session implements it; its failures are
// its own exceptions (subclasses of QXAPIException for refused writes).
// As a StringNodeReader it also serves getDeviceType.
class DeviceSettingsSession : public StringNodeReader {
 public:
  // List flags of listNodes, listNodesJson and getNodes.
  static constexpr std::uint32_t kRecursive = 1;
  static constexpr std::uint32_t kAbsolute = 2;
  static constexpr std::uint32_t kLeavesOnly = 4;
  static constexpr std::uint32_t kSettingsOnly = 8;

  ~DeviceSettingsSession() override = default;

  // Returns when the server has processed every request sent before.
  virtual void sync() = 0;
  // The current values of the matching leaf nodes, each named by its
  // lower-case path.
  virtual std::vector<std::shared_ptr<QxNode>> getNodes(NodePaths const& paths, std::uint32_t flags) = 0;
  // The matching node paths as the server lists them (upper case), in its order.
  virtual std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) = 0;
  // The same listing as the server's JSON object: one member per node path,
  // each an object with, among others, the string member "Type".
  virtual std::string listNodesJson(NodePaths const& paths, std::uint32_t flags) = 0;
  // Sets without waiting for the server's answer.
  virtual void asyncSetInt(NodePath const& path, std::int64_t value) = 0;
  virtual void asyncSetDouble(NodePath const& path, double value) = 0;
  // Sets and waits for the server's acknowledgement.
  virtual void setComplex(NodePath const& path, std::complex<double> const& value) = 0;
  virtual void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                         std::size_t count) = 0;
};

}  // namespace tolva
