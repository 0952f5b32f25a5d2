#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "wavl/common/awg_device_type.h"

namespace tolva {

// How a value written to a node is encoded, and so how many 32-bit register
// words it takes.
enum class NodeValueType : std::int32_t { Integer = 0, Long = 1, Float = 2, Double = 3, Frequency = 4, Phase = 5 };

// How the AWG core addresses one node.
class NodeMapData {
 public:
  virtual ~NodeMapData() = default;
  virtual std::uint64_t hash() const = 0;
  virtual std::unique_ptr<NodeMapData> clone() const = 0;
  virtual void getJson(boost::json::object& obj) const = 0;
  // Only called with data of the same dynamic type.
  virtual bool compareEq(NodeMapData const& other) const = 0;
};

// A register name of the AWG core plus the indices taken from the node path.
class VirtAddrNodeMapData : public NodeMapData {
 public:
  VirtAddrNodeMapData(std::string registerName, std::vector<std::int32_t> indices)
      : name(std::move(registerName)), index(std::move(indices)) {}

  std::uint64_t hash() const override;
  std::unique_ptr<NodeMapData> clone() const override { return std::make_unique<VirtAddrNodeMapData>(*this); }
  void getJson(boost::json::object& obj) const override;
  bool compareEq(NodeMapData const& other) const override;

  std::string name;
  std::vector<std::int32_t> index;
};

// A register address.
class DirectAddrNodeMapData : public NodeMapData {
 public:
  explicit DirectAddrNodeMapData(std::uint32_t registerAddress) : address(registerAddress) {}

  std::uint64_t hash() const override;
  std::unique_ptr<NodeMapData> clone() const override { return std::make_unique<DirectAddrNodeMapData>(*this); }
  void getJson(boost::json::object& obj) const override;
  bool compareEq(NodeMapData const& other) const override;

  std::uint32_t address;
};

// One writable node: its address, its encoding and, for nodes the AWG core
// can write directly, its fast address.
struct NodeMapItem {
  NodeMapItem() = default;
  NodeMapItem(std::unique_ptr<NodeMapData> addressData, NodeValueType type,
              std::optional<std::uint32_t> fast = std::nullopt)
      : data(std::move(addressData)), valueType(type), fastAddr(fast) {}
  NodeMapItem(NodeMapItem const& other);
  NodeMapItem& operator=(NodeMapItem const& other);
  NodeMapItem(NodeMapItem&&) noexcept = default;
  NodeMapItem& operator=(NodeMapItem&&) noexcept = default;

  std::uint32_t fastAddress() const { return fastAddr.value_or(0); }
  std::uint32_t size() const;
  bool operator==(NodeMapItem const& other) const;
  boost::json::object toJson() const;

  std::unique_ptr<NodeMapData> data;
  NodeValueType valueType = NodeValueType::Integer;
  std::optional<std::uint32_t> fastAddr;
};

// The writable nodes of one target, by path relative to the device (lower
// case, no leading "/", decimal indices).
class NodeMap {
 public:
  using Entries = std::map<std::string, NodeMapItem>;

  NodeMap() = default;
  explicit NodeMap(Entries entries) : entries_(std::move(entries)) {}

  // A copy of the entry of exactly this path.
  std::optional<NodeMapItem> retrieve(std::string const& path) const;
  std::size_t size() const { return entries_.size(); }
  Entries const& entries() const { return entries_; }

  // The frequency in units of sampleRate / 2^48, truncated toward zero.
  static std::int64_t toFrequency(double frequency, double sampleRate);
  // The phase in units of 360 / 2^23 degrees, wrapped to 23 bits.
  static std::uint32_t toPhase(float degrees);
  static std::uint32_t pauPoffIwrap(std::uint32_t word);

 private:
  Entries entries_;
};

template <AwgDeviceType T>
struct GetNodeMap;

template <>
struct GetNodeMap<AwgDeviceTypeAlvek> {
  static std::unique_ptr<NodeMap> get();
};
template <>
struct GetNodeMap<AwgDeviceTypeBrenik> {
  static std::unique_ptr<NodeMap> get();
};
template <>
struct GetNodeMap<AwgDeviceTypeDorvel> {
  static std::unique_ptr<NodeMap> get();
};
template <>
struct GetNodeMap<AwgDeviceTypeCeldraQa> {
  static std::unique_ptr<NodeMap> get();
};
template <>
struct GetNodeMap<AwgDeviceTypeCeldraSg> {
  static std::unique_ptr<NodeMap> get();
};

// The map a compilation for `type` uses: none for type 0, the type-16 map for
// every type without one of its own.
std::unique_ptr<NodeMap> getNodeMap(AwgDeviceType type);

namespace detail {
// The hash rules of the node map items (those of Boost's container hash).
std::uint64_t hashMix(std::uint64_t x);
void hashCombine(std::uint64_t& seed, std::uint64_t value);
std::uint64_t hashString(std::string const& text);
}  // namespace detail

}  // namespace tolva

template <>
struct std::hash<tolva::NodeMapItem> {
  std::size_t operator()(tolva::NodeMapItem const& item) const noexcept;
};
