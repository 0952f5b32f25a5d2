/*
 * Builds a DeviceType from the two string nodes in which a device reports its model and options,
 * and logs what was not recognised. LazyDeviceType postpones that lookup: its variant holds either
 * the session and device name or the finished type, and get() replaces the first with the second.
 */
#include "device/device_type_lookup.h"

#include <algorithm>
#include <iterator>

#include <boost/algorithm/string/join.hpp>

#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_utils.h"

namespace tolva {

namespace {

const std::string& upgradeMsg() {
  static std::string const& text = neverDestroyed<std::string>(". Consider upgrading to a newer Meridan version.");
  return text;
}

std::vector<std::string> unrecognizedOptions(const DeviceType& type, std::vector<std::string> names) {
  const auto& options = type.options();
  const auto recognized = splitDeviceOptions(toString(options, options.family(), "\n"));
  // set_difference needs both ranges sorted; the recognised names already come in name order. With
  // names PID, ABC, MD and recognised MD, PID, the sorted names leave ABC.
  std::sort(names.begin(), names.end());
  std::vector<std::string> result;
  std::set_difference(names.begin(), names.end(), recognized.begin(), recognized.end(), std::back_inserter(result));
  return result;
}

void checkDeviceType(const DeviceType& type, const std::string& device, const std::string& typeText,
                     const std::vector<std::string>& names) {
  if (type.code() == DeviceTypeCode::NONE) {
    TOLVA_LOG(debug) << "Unexpected empty device type received from the data server.";
    return;
  }
  if (type.code() == DeviceTypeCode::UNKNOWN) {
    TOLVA_LOG(warning) << "The type of device " << device << " ('" << typeText << "') is unknown to Meridan"
                       << upgradeMsg();
    return;
  }
  // Names that were not recognised do not reach the option set, so a differing count is enough to
  // start the costlier comparison.
  if (type.options().size() != names.size()) {
    TOLVA_LOG(warning) << "Unrecognized option(s) for device " << device << ": "
                       << boost::algorithm::join(unrecognizedOptions(type, names), ", ") << upgradeMsg();
  }
}

}  // namespace

DeviceType getDeviceType(StringNodeReader& session, const std::string& device) {
  if (device.empty()) {
    return DeviceType();
  }
  const auto typeText = session.getString(NodePath(makeAbsolutePath(device, "/features/devtype")));
  const auto optionText = session.getString(NodePath(makeAbsolutePath(device, "/features/options")));
  const auto names = splitDeviceOptions(optionText);
  DeviceType result(typeText, names);
  checkDeviceType(result, device, typeText, names);
  return result;
}

const DeviceType& LazyDeviceType::get() const {
  if (auto* remote = std::get_if<RemoteDeviceType>(&state_)) {
    // The result goes into a local first because remote points into state_, which the assignment
    // overwrites. If the read throws, state_ still holds the session and name for the next call.
    auto type = getDeviceType(*remote->session, remote->device);
    state_ = std::move(type);
  }
  return std::get<DeviceType>(state_);
}

}  // namespace tolva
