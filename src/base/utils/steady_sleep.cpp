/*
 * Turns a millisecond count into a timespec and blocks in nanosleep; 1500 ms gives 1 s plus
 * 500000000 ns.
 */
#include "base/utils/steady_sleep.h"

#include <time.h>

namespace tolva {

void steadySleep(std::chrono::milliseconds duration) {
  auto const ms = duration.count();
  if (ms <= 0) {
    return;
  }
  timespec request{};
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  nanosleep(&request, nullptr);
}

}  // namespace tolva
