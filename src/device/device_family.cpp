/*
 * Converts device families between text, numeric values and bit masks, and classifies serial
 * numbers by range. Text is matched against a sorted table of name prefixes after a few special
 * spellings have been handled, so a full model name finds its family. Input that cannot be
 * assigned yields UNKNOWN instead of an exception. The names written by toString() are accepted by
 * the text parser and lead back to the same family.
 */
#include "device/device_family.h"

#include <map>
#include <ostream>

#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

const std::map<std::string, DeviceFamily>& familyNames() {
  static std::map<std::string, DeviceFamily> const& names =
      neverDestroyed<std::map<std::string, DeviceFamily>>(std::map<std::string, DeviceFamily>{
          {"KX4", DeviceFamily::KX4},
          {"VTR", DeviceFamily::VTR},
          {"JV", DeviceFamily::JV},
          {"TQAWG", DeviceFamily::TQAWG},
          {"RHV", DeviceFamily::RHV},
          {"BQTR", DeviceFamily::BQTR},
          {"SIMDV", DeviceFamily::SIMDV},
          {"WRN", DeviceFamily::WRN},
          {"OSTREL", DeviceFamily::WOBN},
      });
  return names;
}

bool inRange(unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; }

}  // namespace

DeviceFamily toDeviceFamily(const std::string& text) {
  // The accessory models must be caught before the prefix rule, which would
  // otherwise give them to RHV.
  if (text.empty() || text == "none") {
    return DeviceFamily::NONE;
  }
  if (text == "RHVACC" || text == "RHVPPC2" || text == "RHVPPC4") {
    return DeviceFamily::RHVACC;
  }
  if (text == "DEFAULT") {
    return DeviceFamily::KX4;
  }
  const auto& names = familyNames();
  // The key just before the upper bound is the only possible prefix, because no key in the table
  // starts with another. For KX412 the bound is OSTREL and the step back reaches KX4, which
  // matches. A new key that extends an existing one would break this rule.
  auto it = names.upper_bound(text);
  // The text sorts before the first key, so there is no entry to step back to.
  if (it == names.begin()) {
    return DeviceFamily::UNKNOWN;
  }
  --it;
  if (text.compare(0, it->first.size(), it->first) == 0) {
    return it->second;
  }
  return DeviceFamily::UNKNOWN;
}

// Accepts zero and single bits up to 512 only; a combination such as 3 gives UNKNOWN and has to go
// through expand() instead.
DeviceFamily toDeviceFamily(unsigned value) {
  switch (value) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
    case 256:
    case 512:
      return static_cast<DeviceFamily>(value);
    default:
      return DeviceFamily::UNKNOWN;
  }
}

std::string toString(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::NONE: return "";
    case DeviceFamily::KX4: return "KX4";
    case DeviceFamily::VTR: return "VTR";
    case DeviceFamily::JV: return "JV";
    case DeviceFamily::TQAWG: return "TQAWG";
    case DeviceFamily::RHV: return "RHV";
    case DeviceFamily::BQTR: return "BQTR";
    case DeviceFamily::SIMDV: return "SIMDV";
    case DeviceFamily::RHVACC: return "RHVACC";
    case DeviceFamily::WRN: return "WRN";
    case DeviceFamily::WOBN: return "OSTREL";
    case DeviceFamily::UNKNOWN: break;
  }
  return "unknown";  // UNKNOWN, and a mask of several families or stray bits
}

std::vector<std::string> toStrings(const std::vector<DeviceFamily>& families) {
  std::vector<std::string> result;
  result.reserve(families.size());
  for (auto family : families) {
    result.push_back(toString(family));
  }
  return result;
}

std::ostream& operator<<(std::ostream& out, DeviceFamily family) { return out << toString(family); }

// Lists the families in a mask from the lowest bit upwards: 5 gives the families with values 1 and
// 4. A mask of zero gives an empty list, not NONE.
std::vector<DeviceFamily> expand(DeviceFamily mask) {
  std::vector<DeviceFamily> result;
  result.reserve(10);
  const auto bits = static_cast<std::uint64_t>(mask);
  for (std::uint64_t h = 1; h <= bits; h <<= 1) {
    // The walk ends at this value without testing whether its bit is set, so a mask with only
    // higher bits also yields UNKNOWN.
    if (h == static_cast<std::uint64_t>(DeviceFamily::UNKNOWN)) {
      result.push_back(DeviceFamily::UNKNOWN);
      break;
    }
    if ((bits & h) != 0) {
      result.push_back(static_cast<DeviceFamily>(h));
    }
  }
  return result;
}

// Bounds are inclusive and the ranges of these functions do not overlap, so at most one of them
// accepts a given serial. Some families own two separate blocks. Numbers from 14000 to 15999 and
// from 26000 upwards belong to none.
bool isKx4Serial(unsigned serial) { return inRange(serial, 0, 1999) || inRange(serial, 18000, 19999); }
bool isVtrSerial(unsigned serial) { return inRange(serial, 2000, 2999) || inRange(serial, 20000, 21999); }
bool isJvSerial(unsigned serial) { return inRange(serial, 3000, 7999); }
bool isTqawgSerial(unsigned serial) { return inRange(serial, 8000, 9999); }
bool isBqtrSerial(unsigned serial) { return inRange(serial, 10000, 11999); }
bool isRhvSerial(unsigned serial) { return inRange(serial, 12000, 13999); }
bool isRhvaccSerial(unsigned serial) { return inRange(serial, 16000, 17999); }
bool isWrnSerial(unsigned serial) { return inRange(serial, 22000, 23999); }
bool isWobnSerial(unsigned serial) { return inRange(serial, 24000, 25999); }

}  // namespace tolva
