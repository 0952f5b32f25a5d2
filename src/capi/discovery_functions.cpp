// The device lookup of a handle: every device that the data servers on the
// local network report, the device id an address denotes, and what is
// recorded for an id, whole or by property. No data server connection needed.

#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "capi/connection_holder.h"
#include "capi/string_out.h"

using namespace tolva;

namespace {

// The calls that hand out cached texts check the handle as one more required
// argument, then run `work(lookup)` on the handle's device lookup and keep the
// failure's text, or the empty text, as the calling thread's last error.
template <class Work>
QXResult_enum onLookup(ConnectionHolder& holder, Work&& work) {
  std::string message;
  QXResult_enum const code = exceptionBarrier([&holder, &work] { holder.onDiscovery(work); }, &message);
  holder.setLastError(std::move(message));
  return code;
}

// The ids as one C text, one a line. The search lists device serials only (a
// peer's entry with a NUL or a line feed in its serial is left out there), so
// no id cuts the text or reads as two.
std::string idList(std::vector<std::string> const& ids) { return boost::algorithm::join(ids, "\n"); }

}  // namespace

extern "C" {

QXResult_enum qxAPIDiscoveryFindAll(QXConnectionProxy* conn, char* deviceIds, uint32_t bufferSize) {
  if (deviceIds == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code = apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
      conn, [&](CoreDefaultDeviceConnectivity& lookup) { text = idList(lookup.findAll()); }, true);
  return copyIfSpace(code, text, deviceIds, bufferSize);
}

QXResult_enum qxAPIDiscoveryFind(QXConnectionProxy* conn, const char* deviceAddress, const char** deviceId) {
  auto const holder = toConnectionHolder(conn);
  if (holder == nullptr || deviceAddress == nullptr || deviceId == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onLookup(*holder, [&](CoreDefaultDeviceConnectivity& lookup) {
    // Every find starts afresh: the texts handed out to this thread before are gone.
    holder->clearStringCache();
    std::string const& id = holder->devicePropertyId([&] { return lookup.find(deviceAddress); });
    *deviceId = id.c_str();
  });
}

QXResult_enum qxAPIDiscoveryGet(QXConnectionProxy* conn, const char* deviceId, const char** propsJSON) {
  auto const holder = toConnectionHolder(conn);
  if (holder == nullptr || deviceId == nullptr || propsJSON == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onLookup(*holder, [&](CoreDefaultDeviceConnectivity& lookup) {
    std::string const id = deviceId;
    std::string const& json = holder->devicePropertyJson(id, [&] { return lookup.getJson(id); });
    *propsJSON = json.c_str();
  });
}

QXResult_enum qxAPIDiscoveryGetValueI(QXConnectionProxy* conn, const char* deviceId, const char* propName,
                                      int64_t* value) {
  if (deviceId == nullptr || propName == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
      conn, [&](CoreDefaultDeviceConnectivity& lookup) { *value = lookup.getPropInteger(deviceId, propName); }, true);
}

QXResult_enum qxAPIDiscoveryGetValueS(QXConnectionProxy* conn, const char* deviceId, const char* propName,
                                      const char** value) {
  auto const holder = toConnectionHolder(conn);
  if (holder == nullptr || deviceId == nullptr || propName == nullptr || value == nullptr) {
    return QX_ERROR_INVALID_ARGUMENT;
  }
  return onLookup(*holder, [&](CoreDefaultDeviceConnectivity& lookup) {
    std::string const id = deviceId;
    std::string const name = propName;
    std::string const& text = holder->deviceProperty(id, name, [&] { return lookup.getPropString(id, name); });
    *value = text.c_str();
  });
}

}  // extern "C"
