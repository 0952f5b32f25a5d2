#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/device_family.h"
#include "device/device_option.h"
#include "device/device_option_set.h"

namespace tolva {

namespace sfc {

// A number encoding an instrument's model (bits 6 to 8, the model field) and
// its installed options (the other bits, per family; only the low 32 bits
// carry options).
using FeaturesCode = std::uint64_t;

constexpr unsigned modelField(FeaturesCode code) { return static_cast<unsigned>((code >> 6) & 7); }

// Option bits per family; the values are the bit masks.
enum class Kx4Option : std::uint32_t {
  JV = 0x1, PLL = 0x2, MOD = 0x4, RT = 0x8, UHS = 0x10, PID = 0x20, WEB = 0x1000,
};
enum class JvOption : std::uint32_t {
  MD = 0x1, PID = 0x2, MOD = 0x4, FF = 0x20, DIG = 0x400, F5M = 0x800, IA = 0x8000, NOUI = 0x20000,
};
enum class VtrOption : std::uint32_t {
  JV = 0x1, PID = 0x2, MOD = 0x4, QA = 0x8, FF = 0x20, AWG = 0x200, DIG = 0x400, E10G = 0x800, QE = 0x1000,
  RUB = 0x2000, BOX = 0x4000, CNT = 0x10000,
};
enum class TqawgOption : std::uint32_t {
  JV = 0x1, FF = 0x20, ME = 0x200, SKW = 0x800, PC = 0x8000, CNT = 0x10000,
};
// Shared by the RHV, RHVACC and WRN families.
enum class RhvOption : std::uint32_t {
  JV = 0x1, PID = 0x2, MOD = 0x4, QC2CH = 0x8, QC4CH = 0x10, FF = 0x20, QC6CH = 0x800, W16 = 0x1000,
  RTR = 0x2000, PLUS = 0x4000, LRT = 0x8000,
};

}  // namespace sfc

namespace detail {

// One row of a model's decoding table: an option bit mask of the family and
// the option it stands for.
template <class Option>
struct OptionCodePair {
  Option code;
  DeviceOption option;
};

// The options of every row whose mask is wholly set in the features code, in
// table order.
template <class Option, std::size_t N>
DeviceOptionSet initializeSfcOptions(const std::array<OptionCodePair<Option>, N>& table, DeviceFamily family,
                                     unsigned long featuresCode) {
  DeviceOptionSet set(family);
  const auto low = static_cast<std::uint32_t>(featuresCode);
  for (const auto& pair : table) {
    const auto mask = static_cast<std::uint32_t>(pair.code);
    if ((low & mask) == mask) {
      set.insert(pair.option);
    }
  }
  return set;
}

sfc::FeaturesCode generateJvSfc(const std::string& type, const DeviceOptionSet& options);

}  // namespace detail

// The features code of a model of the JV family from its type name and its
// option names (one per line; unknown names are skipped). Throws Exception
// for other families and for JV models that carry no features code.
sfc::FeaturesCode generateSfc(const std::string& type, const std::string& options);

}  // namespace tolva
