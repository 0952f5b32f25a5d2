#pragma once

#include <cstdint>
#include <string>

namespace tolva::utils {

// The printable name of a fixed-width integer type, for messages.
template <class T>
struct PrettyName;

#define TOLVA_PRETTY_NAME(Type)                     \
  template <>                                       \
  struct PrettyName<Type> {                         \
    static std::string get() { return #Type; }      \
  };

TOLVA_PRETTY_NAME(uint8_t)
TOLVA_PRETTY_NAME(int8_t)
TOLVA_PRETTY_NAME(uint16_t)
TOLVA_PRETTY_NAME(int16_t)
TOLVA_PRETTY_NAME(uint32_t)
TOLVA_PRETTY_NAME(int32_t)
TOLVA_PRETTY_NAME(uint64_t)
TOLVA_PRETTY_NAME(int64_t)

#undef TOLVA_PRETTY_NAME

}  // namespace tolva::utils
