#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tolva {

// The family of an instrument model. Every family is one bit, so a set of
// families is a mask carried in the same type and membership is one AND.
enum class DeviceFamily : std::uint32_t {
  NONE = 0,
  KX4 = 1,
  VTR = 2,
  JV = 4,
  TQAWG = 8,
  RHV = 16,
  BQTR = 32,
  SIMDV = 64,
  RHVACC = 128,
  WRN = 256,
  WOBN = 512,
  UNKNOWN = 1024,
};

constexpr DeviceFamily operator|(DeviceFamily a, DeviceFamily b) noexcept {
  return static_cast<DeviceFamily>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr DeviceFamily operator&(DeviceFamily a, DeviceFamily b) noexcept {
  return static_cast<DeviceFamily>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr DeviceFamily operator^(DeviceFamily a, DeviceFamily b) noexcept {
  return static_cast<DeviceFamily>(static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b));
}
constexpr DeviceFamily operator~(DeviceFamily a) noexcept {
  return static_cast<DeviceFamily>(~static_cast<std::uint32_t>(a));
}
constexpr DeviceFamily& operator|=(DeviceFamily& a, DeviceFamily b) noexcept { return a = a | b; }
constexpr DeviceFamily& operator&=(DeviceFamily& a, DeviceFamily b) noexcept { return a = a & b; }

// True when the masks share at least one family.
constexpr bool intersects(DeviceFamily a, DeviceFamily b) noexcept {
  return static_cast<std::uint32_t>(a & b) != 0;
}

// The family that a family or model name denotes ("RHVQA4" is RHV); UNKNOWN
// for any text that no family name prefixes. Case matters.
DeviceFamily toDeviceFamily(const std::string& text);
// The value itself when it is exactly one family (or NONE), else UNKNOWN.
DeviceFamily toDeviceFamily(unsigned value);

// The family's name; "unknown" for masks, UNKNOWN and stray bits, "" for NONE.
std::string toString(DeviceFamily family);
std::vector<std::string> toStrings(const std::vector<DeviceFamily>& families);
std::ostream& operator<<(std::ostream& out, DeviceFamily family);

// The single families of a mask, lowest bit first; bits from 1024 up give one
// trailing UNKNOWN.
std::vector<DeviceFamily> expand(DeviceFamily mask);

// Serial numbers are handed out per family in fixed ranges (bounds inclusive).
bool isKx4Serial(unsigned serial);
bool isVtrSerial(unsigned serial);
bool isJvSerial(unsigned serial);
bool isTqawgSerial(unsigned serial);
bool isBqtrSerial(unsigned serial);
bool isRhvSerial(unsigned serial);
bool isRhvaccSerial(unsigned serial);
bool isWrnSerial(unsigned serial);
bool isWobnSerial(unsigned serial);

}  // namespace tolva
