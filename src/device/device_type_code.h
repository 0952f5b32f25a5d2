#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/container/flat_set.hpp>

namespace tolva {

// The closed list of instrument models.
enum class DeviceTypeCode : std::uint32_t {
  NONE = 0,
  KX4 = 1,
  KX4LI = 2,
  KX4IS = 3,
  VTR = 4,
  VTRLI = 5,
  VTRAWG = 6,
  VTRQA = 7,
  VTRIA = 8,
  JV = 9,
  JVLI = 10,
  JVIA = 11,
  TQAWG = 12,
  TQAWG4 = 13,
  TQAWG8 = 14,
  RHV = 15,
  RHVQA2 = 16,
  RHVQA4 = 17,
  RHVSG4 = 18,
  RHVSG8 = 19,
  RHVQC = 20,
  RHVLI = 21,
  BQTR = 22,
  RHVACC = 23,
  RHVPPC2 = 24,
  RHVPPC4 = 25,
  WRN = 26,
  WRNLI = 27,
  SIMDV = 28,
  WOBN = 29,
  UNKNOWN = 30,
};

// The model's name; "" for NONE, "unknown" for UNKNOWN and anything above.
std::string toString(DeviceTypeCode code);
std::ostream& operator<<(std::ostream& out, DeviceTypeCode code);

// Exact, case-sensitive; "" and "none" give NONE, other names UNKNOWN.
DeviceTypeCode toDeviceTypeCode(const std::string& name);

// Every model, NONE and UNKNOWN excluded, in code order.
const boost::container::flat_set<DeviceTypeCode>& allDevices();

}  // namespace tolva
