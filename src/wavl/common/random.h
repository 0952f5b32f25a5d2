#pragma once

#include <cstdint>
#include <random>

namespace tolva {

// The random source of one compiling thread: a 64-bit Mersenne Twister that
// every compilation starts from the same seed, so that programs with random
// waveforms compile to the same image unless they ask for a fresh seed.
class Random {
 public:
  static constexpr std::uint64_t defaultSeed = 5489;

  std::uint64_t operator()() { return engine_(); }
  void seed(std::uint64_t value) { engine_.seed(value); }
  // One number from the operating system's random device.
  void seedRandom();

  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_{defaultSeed};
};

}  // namespace tolva
