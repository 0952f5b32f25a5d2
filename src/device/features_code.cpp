/*
 * Encodes a JV-family model and its options as a features code. generateSfc resolves the names and
 * admits the family, then generateJvSfc sets the model field and adds one bit per encoded option.
 */
#include "device/features_code.h"

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "device/device_type_code.h"

namespace tolva {

namespace detail {

sfc::FeaturesCode generateJvSfc(const std::string& type, const DeviceOptionSet& options) {
  const auto code = toDeviceTypeCode(type);
  sfc::FeaturesCode result = 0;
  // The model field is bits 6 to 8, so 0x80 is model 2 and 0x40 is model 1. JVLI with MD, PID and
  // IA gives 0x40 + 0x1 + 0x2 + 0x8000 = 0x8043; JVIA with the same options gives 0x83.
  switch (code) {
    case DeviceTypeCode::JVIA:
      result = 0x80;
      break;
    case DeviceTypeCode::JVLI:
      result = 0x40;
      // The IA model implies the option; only the LI model encodes it.
      if (options.contains(DeviceOption::IA)) result |= static_cast<std::uint32_t>(sfc::JvOption::IA);
      break;
    default:
      BOOST_THROW_EXCEPTION(
          Exception("Requested to generate an SFC for an unsupported device type (" + toString(code) + ")."));
  }
  // An option without a row here is left out of the code silently.
  const std::pair<DeviceOption, sfc::JvOption> bits[] = {
      {DeviceOption::MD, sfc::JvOption::MD},   {DeviceOption::PID, sfc::JvOption::PID},
      {DeviceOption::MOD, sfc::JvOption::MOD}, {DeviceOption::FF, sfc::JvOption::FF},
      {DeviceOption::DIG, sfc::JvOption::DIG}, {DeviceOption::F5M, sfc::JvOption::F5M},
      {DeviceOption::NOUI, sfc::JvOption::NOUI},
  };
  for (const auto& [option, bit] : bits) {
    if (options.contains(option)) {
      result |= static_cast<std::uint32_t>(bit);
    }
  }
  return result;
}

}  // namespace detail

sfc::FeaturesCode generateSfc(const std::string& type, const std::string& options) {
  const auto family = toDeviceFamily(type);
  const auto set = toDeviceOptions(splitDeviceOptions(options), family);
  // Other families stop here; a JV-family model without a code, such as plain JV, is refused by
  // the switch in generateJvSfc.
  if (family != DeviceFamily::JV) {
    BOOST_THROW_EXCEPTION(Exception("Request to generate SFC code for an unsupported device family (" +
                                    toString(family) + ")."));
  }
  return detail::generateJvSfc(type, set);
}

}  // namespace tolva
