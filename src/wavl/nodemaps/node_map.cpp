/*
 * Compares, hashes, copies and prints node addresses, and converts frequencies and phases into
 * register words. A NodeMapItem owns one polymorphic address and passes cloning, JSON, hashing and
 * comparison on to it, adding its own encoding and fast address where they count. Address and item
 * hashes are chained through hashCombine, so the order in which parts are fed in is part of the
 * result.
 */
#include "wavl/nodemaps/node_map.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/array.hpp>

namespace tolva {
namespace detail {
namespace {

// Folds the full 128-bit product, so the high half is not lost.
std::uint64_t mulx(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 const product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Assembled byte by byte, so the hash does not depend on the host's byte order or on alignment.
std::uint64_t readLittle64(unsigned char const* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t readLittle32(unsigned char const* p) {
  std::uint64_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Zero maps to zero, which is why hashCombine adds a constant before mixing.
std::uint64_t hashMix(std::uint64_t x) {
  constexpr std::uint64_t m = 0xe9846af9b1a615d;
  x ^= x >> 32;
  x *= m;
  x ^= x >> 32;
  x *= m;
  x ^= x >> 28;
  return x;
}

void hashCombine(std::uint64_t& seed, std::uint64_t value) { seed = hashMix(seed + 0x9e3779b9 + value); }

// Written out rather than taken from Boost so that the values stay fixed
// whatever Boost version the library is built with.
std::uint64_t hashString(std::string const& text) {
  constexpr std::uint64_t q = 0x9e3779b97f4a7c15;
  constexpr std::uint64_t k = 0xdf442d22ce4859b9;
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  std::size_t n = text.size();
  std::uint64_t w = mulx(q, k);
  std::uint64_t h = w ^ n;
  while (n >= 8) {
    std::uint64_t const v = readLittle64(p);
    w += q;
    h ^= mulx(v + w, k);
    p += 8;
    n -= 8;
  }
  std::uint64_t v = 0;
  if (n >= 4) {
    // The two reads overlap for 4 to 7 bytes, but shared bytes land on the same bits: with n = 5
    // the second read covers bytes 1 to 4, shifted by 8.
    v = readLittle32(p) | (readLittle32(p + n - 4) << (8 * (n - 4)));
  } else if (n >= 1) {
    // Puts each byte at its own position without a loop: n = 3 gives x1 = 2 and x2 = 1; n = 1
    // gives 0 for both.
    std::size_t const x1 = (n - 1) & 2;
    std::size_t const x2 = n >> 1;
    v = static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[x2]) << (8 * x2)) |
        (static_cast<std::uint64_t>(p[x1]) << (8 * x1));
  }
  w += q;
  h ^= mulx(v + w, k);
  return mulx(h + w, k);
}

}  // namespace detail

// Indices are hashed apart from the name, and an empty list still contributes its 0.
std::uint64_t VirtAddrNodeMapData::hash() const {
  std::uint64_t indexHash = 0;
  for (std::int32_t i : index) {
    detail::hashCombine(indexHash, static_cast<std::uint64_t>(static_cast<std::int64_t>(i)));
  }
  std::uint64_t seed = 0;
  detail::hashCombine(seed, detail::hashString(name));
  detail::hashCombine(seed, indexHash);
  return seed;
}

void VirtAddrNodeMapData::getJson(boost::json::object& obj) const {
  obj["name"] = name;
  boost::json::array indices;
  for (std::int32_t i : index) indices.emplace_back(i);
  obj["index"] = std::move(indices);
}

// The cast is unchecked; NodeMapItem::operator== compares the dynamic types first.
bool VirtAddrNodeMapData::compareEq(NodeMapData const& other) const {
  auto const& o = static_cast<VirtAddrNodeMapData const&>(other);
  return name == o.name && index == o.index;
}

std::uint64_t DirectAddrNodeMapData::hash() const {
  std::uint64_t seed = 0;
  detail::hashCombine(seed, address);
  return seed;
}

void DirectAddrNodeMapData::getJson(boost::json::object& obj) const { obj["directAddress"] = address; }

bool DirectAddrNodeMapData::compareEq(NodeMapData const& other) const {
  return address == static_cast<DirectAddrNodeMapData const&>(other).address;
}

NodeMapItem::NodeMapItem(NodeMapItem const& other)
    : data(other.data ? other.data->clone() : nullptr), valueType(other.valueType), fastAddr(other.fastAddr) {}

// The clone is finished before the old address is released, so a throwing clone leaves the item
// unchanged.
NodeMapItem& NodeMapItem::operator=(NodeMapItem const& other) {
  if (this != &other) {
    data = other.data ? other.data->clone() : nullptr;
    valueType = other.valueType;
    fastAddr = other.fastAddr;
  }
  return *this;
}

std::uint32_t NodeMapItem::size() const {
  switch (valueType) {
    case NodeValueType::Long:
    case NodeValueType::Double:
    case NodeValueType::Frequency:
      return 2;
    case NodeValueType::Integer:
    case NodeValueType::Float:
    case NodeValueType::Phase:
      break;
  }
  return 1;  // also for a number that names no value type
}

bool NodeMapItem::operator==(NodeMapItem const& other) const {
  if (valueType != other.valueType || fastAddr != other.fastAddr) {
    return false;
  }
  // Two items without an address are equal; one without never equals one with.
  if (!data || !other.data) {
    return !data && !other.data;
  }
  auto const& a = *data;
  auto const& b = *other.data;
  return typeid(a) == typeid(b) && data->compareEq(*other.data);
}

boost::json::object NodeMapItem::toJson() const {
  boost::json::object obj;
  if (data) data->getJson(obj);
  obj["size"] = size();
  return obj;
}

std::optional<NodeMapItem> NodeMap::retrieve(std::string const& path) const {
  auto const found = entries_.find(path);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::int64_t NodeMap::toFrequency(double frequency, double sampleRate) {
  // The factor is 2^48, so a quarter of the sample rate gives 2^46.
  double const word = frequency * 281474976710656.0 / sampleRate;
  // Out of range: the nearest representable word; not a number: 0.
  if (std::isnan(word)) return 0;
  // As a double this limit rounds to 2^63, so >= catches the first value the cast could not hold.
  if (word >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (word <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(word);
}

// 90 degrees gives 0x200000; 270 gives 0x600000, which wraps to 0xffe00000, the same word as -90.
std::uint32_t NodeMap::toPhase(float degrees) {
  float const scaled = degrees * 23301.689453125f;
  // Beyond the 32-bit range the rounded value wraps; not a number gives 0.
  if (std::isnan(scaled) || std::fabs(scaled) > 9.0e18f) return 0;
  auto const rounded = static_cast<std::uint32_t>(std::llround(static_cast<double>(scaled)));
  return pauPoffIwrap(rounded);
}

// Sign-extends from bit 22, except that exactly 0x400000, a positive half turn, keeps its sign.
std::uint32_t NodeMap::pauPoffIwrap(std::uint32_t word) {
  if (word == 0x400000) return word;
  return (word & 0x400000) != 0 ? (word | 0xffc00000u) : (word & 0x3fffffu);
}

}  // namespace tolva

std::size_t std::hash<tolva::NodeMapItem>::operator()(tolva::NodeMapItem const& item) const noexcept {
  std::uint64_t seed = 0;
  tolva::detail::hashCombine(seed, item.data ? item.data->hash() : 0);
  // Only the size is hashed, so Integer and Float items may collide; equality still separates
  // them.
  tolva::detail::hashCombine(seed, item.size());
  if (item.fastAddr) {
    tolva::detail::hashCombine(seed, item.fastAddress());
  }
  return seed;
}
