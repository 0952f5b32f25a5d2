#pragma once

#include <string>

namespace tolva {

// Whether the library runs on an instrument's embedded system. This build runs
// on workstations only, so the answer is always false.
bool runningOnJvDevice();
bool runningOnJvDevice(std::string const& root);

}  // namespace tolva
