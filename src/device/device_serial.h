#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tolva {

// The serial of one instrument: "DEV" followed by decimal digits. Serials
// compare, sort and hash by number.
class DeviceSerial {
 public:
  using SerialNumber = std::uint32_t;

  explicit DeviceSerial(SerialNumber number) : number_(number) {}
  // Accepts "DEV1234" in any letter case, or the digits alone. Throws
  // Exception for malformed text.
  explicit DeviceSerial(const std::string& text);

  // The serial named by the first token of a node path (/dev1234/demods/0).
  static DeviceSerial fromPath(std::string_view path);

  SerialNumber number() const { return number_; }
  std::string toString() const;
  std::string toStringLowerCase() const;
  void print(std::ostream& out) const;
  void swap(DeviceSerial& other) noexcept;

  friend bool operator==(const DeviceSerial& a, const DeviceSerial& b) { return a.number_ == b.number_; }
  friend bool operator<(const DeviceSerial& a, const DeviceSerial& b) { return a.number_ < b.number_; }

 private:
  SerialNumber number_;
  // Built on the first toString(); a serial shared between threads must have
  // been printed once before.
  mutable std::string text_;
};

std::string toString(const DeviceSerial& serial);
std::ostream& operator<<(std::ostream& out, const DeviceSerial& serial);
// Reads one word; on a parse failure the target is left unchanged.
std::istream& operator>>(std::istream& in, DeviceSerial& serial);

}  // namespace tolva

template <>
struct std::hash<tolva::DeviceSerial> {
  std::size_t operator()(const tolva::DeviceSerial& serial) const noexcept { return serial.number(); }
};
