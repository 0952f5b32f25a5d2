#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_family.h"

namespace tolva {

class DeviceOptionSet;

// The closed list of options an instrument can have installed.
enum class DeviceOption : std::uint32_t {
  JV = 0,
  MD = 1,
  FF = 2,
  PLL = 3,
  PID = 4,
  MOD = 5,
  RT = 6,
  UHS = 7,
  AWG = 8,
  DIG = 9,
  E10G = 10,
  QE = 11,
  F5M = 12,
  RUB = 13,
  BOX = 14,
  IA = 15,
  WEB = 16,
  CNT = 17,
  NOUI = 18,
  ME = 19,
  PC = 20,
  QA = 21,
  SKW = 22,
  W16 = 23,
  QC2CH = 24,
  QC4CH = 25,
  QC6CH = 26,
  RTR = 27,
  PLUS = 28,
  LRT = 29,
};

// The option's name as the family writes it: the oldest family (KX4) adds a
// trailing "K" to JV and RT. A value outside the list gives "".
std::string toString(DeviceOption option, DeviceFamily family);

// The option of a name; "JVK" and "RTK" are accepted whatever the family.
// Throws Exception for an empty or unknown name.
DeviceOption toDeviceOption(const std::string& name);

// Option names of a text of one name per line, as the data server reports
// them: the text is trimmed, empty lines are no names, nothing else is trimmed.
std::vector<std::string> splitDeviceOptions(const std::string& text);

// The options of the names that toDeviceOption accepts; the others are
// dropped silently (callers that care report them themselves).
DeviceOptionSet toDeviceOptions(const std::vector<std::string>& names, DeviceFamily family);

}  // namespace tolva
