// What a user types to name an instrument: a device id, a host name or an IP
// address, each with an optional port. The text either names something or is
// refused with the lookup's own error (a port or device number beyond its
// range included); what it names yields a host, a port, an API level and
// interfaces.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/exception.h"
#include "discovery/core_default_device_connectivity.h"
#include "fuzz_input.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const address(reinterpret_cast<char const*>(data), size);
  CoreDefaultDeviceConnectivity::DeviceRequestInfo info;
  try {
    info = CoreDefaultDeviceConnectivity::parseDeviceAddress(address);
  } catch (Exception const&) {
    return 0;
  }
  if (info.has(info.knownHost) && info.host.empty()) fuzz::broken("a known host is empty");
  CoreDefaultDeviceConnectivity::getHost(info);
  CoreDefaultDeviceConnectivity::getPort(info);
  CoreDefaultDeviceConnectivity::getAPILevel(info);
  CoreDefaultDeviceConnectivity::getInterfaces(info);
  return 0;
}
