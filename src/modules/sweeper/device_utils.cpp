/*
 * Turns node paths and device texts into serials, serials into device types and types into
 * families, and words the errors for families that cannot be swept. The steps pass plain values to
 * one another and keep no state between calls; the lookups that need the data server go through
 * the session passed in. Bad paths and device texts leave as exceptions, so a returned list of
 * serials holds at least one entry.
 */
#include "modules/sweeper/device_utils.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/path_utils.h"
#include "device/device_type_lookup.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

// Listing flag: absolute paths.
constexpr std::uint32_t kListAbsolute = 2;

[[noreturn]] void throwIllFormedPath(std::string const& path) {
  BOOST_THROW_EXCEPTION(QXAPIException("Ill-formed path: " + path + "."));
}

// The leading space joins this sentence to the full stop of the message before it.
std::string instantiateAgain() { return std::string(" A new ") + kSweeperModuleName + " must be instantiated."; }

}  // namespace

std::vector<std::string> getDeviceList(std::string const& path, ClientSession& session) {
  if (isDeviceWildcard(path)) {
    // A device with several matching nodes is listed once per node; the set keeps one serial for
    // it and gives the sorted order.
    std::set<std::string> devices;
    for (auto const& listed : session.listNodes(NodePaths(NodePath(path)), kListAbsolute)) {
      if (auto device = extractDeviceFromPath(listed); !device.empty()) devices.insert(std::move(device));
    }
    if (devices.empty()) throwIllFormedPath(path);
    return {devices.begin(), devices.end()};
  }
  auto device = extractDeviceFromPath(path);
  if (device.empty()) throwIllFormedPath(path);
  return {std::move(device)};
}

std::vector<std::string> splitDevices(std::string const& devices) {
  std::vector<std::string> entries;
  // Compression is off so that adjacent commas are not merged: "a,,b" keeps its empty entry, which
  // the check below refuses.
  splitNonEmpty(entries, devices, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_off);
  if (entries.empty() || !isWellFormedDeviceList(entries)) {
    BOOST_THROW_EXCEPTION(
        QXAPIException("One or more device serials in device list '" + devices + "' is ill-formed"));
  }
  return entries;
}

std::vector<DeviceType> getDeviceTypes(std::vector<std::string> const& serials, ClientSession& session) {
  std::vector<DeviceType> types;
  types.reserve(serials.size());
  for (auto const& serial : serials) {
    try {
      // Types keep the order of the serials, so the same index in both belongs to one device. The
      // first failed lookup ends the call with no partial result.
      types.push_back(getDeviceType(session, serial));
    } catch (ApiNotFoundException const&) {
      // The server knows no type node of that device: say which device, not which node.
      BOOST_THROW_EXCEPTION(ClientException("QXAPINotFoundException", QX_WARNING_NOTFOUND,
                                            "Device '" + serial + "' is not connected to the data server."));
    }
  }
  return types;
}

std::set<DeviceFamily> getDeviceFamilies(std::vector<DeviceType> const& types) {
  std::set<DeviceFamily> families;
  for (auto const& type : types) families.insert(type.family());
  return families;
}

std::string toString(std::set<DeviceFamily> const& families) {
  auto const names = toStrings(std::vector<DeviceFamily>(families.begin(), families.end()));
  return "{" + boost::algorithm::join(names, ",") + "}";
}

std::string makeUnsupportedFamiliesErrorMessage(std::set<DeviceFamily> const& families) {
  std::string const prefix = std::string("The ") + kSweeperModuleName + " cannot sweep ";
  // The name is qualified because the toString of this namespace, which takes a set, hides the
  // outer one from ordinary lookup.
  if (families.size() == 1) return prefix + tolva::toString(*families.begin()) + " devices.";
  return prefix + "simultaneously a set of " + toString(families) + " devices.";
}

void throwUnsupportedFamiliesChange(std::set<DeviceFamily> const& current, std::set<DeviceFamily> const& requested) {
  // With no current families there is nothing to change from, so the message says why the
  // requested set is refused.
  if (current.empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException(makeUnsupportedFamiliesErrorMessage(requested) + instantiateAgain()));
  }
  BOOST_THROW_EXCEPTION(QXAPIException(std::string("The ") + kSweeperModuleName +
                                       " does not support changing the set of device families from " +
                                       toString(current) + " to " + toString(requested) + "." + instantiateAgain()));
}

void logAddSubscriptionDevice(NodePath const& path, DeviceSerial const& serial) {
  TOLVA_LOG(debug) << "Received subscription to node '" << path.string() << "' of device '"
                   << serial.toStringLowerCase() << "', which is not in the active device list. Will add it";
}

}  // namespace tolva::detail
