/*
 * Both overloads answer false without examining the system or the argument.
 */
#include "base/utils/platform.h"

namespace tolva {

bool runningOnJvDevice() {
  static bool const onDevice = false;
  return onDevice;
}

bool runningOnJvDevice(std::string const&) { return false; }

}  // namespace tolva
