/*
 * Joins two 32-bit device reads into one 64-bit engine seed.
 */
#include "wavl/common/random.h"

namespace tolva {

void Random::seedRandom() {
  std::random_device device("/dev/urandom");
  std::uint64_t const high = device();
  engine_.seed((high << 32) | device());
}

}  // namespace tolva
