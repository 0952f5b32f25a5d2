#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/paths/node_path.h"
#include "device/device_family.h"
#include "device/device_serial.h"
#include "device/device_type.h"

namespace tolva {

class ClientSession;

namespace detail {

// The serials a node path addresses: for a device wildcard ("/dev*/demods/0/sample") every connected device
// that has a matching node, sorted and each once; otherwise the path's own device, lower case. A path that
// addresses no device throws QXAPIException "Ill-formed path: <path>.".
std::vector<std::string> getDeviceList(std::string const& path, ClientSession& session);
// The serials of a comma-separated `device` text, as written (neither trimmed nor lower-cased). An empty text,
// an empty entry or an entry that is not a serial throws QXAPIException "One or more device serials in device
// list '<text>' is ill-formed".
std::vector<std::string> splitDevices(std::string const& devices);
// One type per serial, asked of the data server; its failures pass through.
std::vector<DeviceType> getDeviceTypes(std::vector<std::string> const& serials, ClientSession& session);
std::set<DeviceFamily> getDeviceFamilies(std::vector<DeviceType> const& types);
// "{KX4,RHV}"; "{}" for none.
std::string toString(std::set<DeviceFamily> const& families);
// Why a set of families cannot be swept.
std::string makeUnsupportedFamiliesErrorMessage(std::set<DeviceFamily> const& families);
// Refuses to move an engine from one set of families to another.
[[noreturn]] void throwUnsupportedFamiliesChange(std::set<DeviceFamily> const& current,
                                                 std::set<DeviceFamily> const& requested);
void logAddSubscriptionDevice(NodePath const& path, DeviceSerial const& serial);

}  // namespace detail
}  // namespace tolva
