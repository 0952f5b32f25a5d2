#pragma once

#include <chrono>

namespace tolva {

// Pauses the calling thread. Zero or negative durations return at once; a sleep
// interrupted by a signal is not resumed.
void steadySleep(std::chrono::milliseconds duration);

}  // namespace tolva
