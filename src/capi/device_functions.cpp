// Node listings and the devices attached to the data server.

#include <string>

#include <boost/algorithm/string/join.hpp>

#include "base/utils/string_utils.h"
#include "capi/connection_holder.h"
#include "capi/string_out.h"

using namespace tolva;

extern "C" {

// The calls here run on the handle's session through apiExceptionBarrier, which makes an
// unconnected session on first use, turns exceptions into result codes and keeps the failure's
// text, or the empty text after a success, as the calling thread's last error. Null arguments
// refused before the barrier leave that last error as it was. The two listings build their text in
// a local string, so the caller's buffer is not touched while the session works.
QXResult_enum qxAPIListNodes(QXConnectionProxy* conn, const char* path, char* nodes, uint32_t bufferSize,
                             uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code = apiExceptionBarrier<ApiSession>(
      conn, [&](ApiSession& session) { text = boost::algorithm::join(session.listNodes(path, flags), "\n"); },
      true);
  // Runs after the barrier has stored the last error and gets no handle, so a failure of the copy
  // itself does not show up in qxAPIGetLastError.
  return copyIfSpace(code, text, nodes, bufferSize);
}

QXResult_enum qxAPIListNodesJSON(QXConnectionProxy* conn, const char* path, char* nodes, uint32_t bufferSize,
                                 uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code = apiExceptionBarrier<ApiSession>(
      conn, [&](ApiSession& session) { text = session.listNodesJson(path, flags).str(); }, true);
  return copyIfSpace(code, text, nodes, bufferSize);
}

QXResult_enum qxAPIUpdateDevices(QXConnectionProxy* conn) {
  return apiExceptionBarrier<ApiSession>(conn, [](ApiSession& session) { session.update(); }, true);
}

QXResult_enum qxAPIConnectDevice(QXConnectionProxy* conn, const char* deviceSerial, const char* deviceInterface,
                                 const char* interfaceParams) {
  if (deviceSerial == nullptr || deviceInterface == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return apiExceptionBarrier<ApiSession>(
      conn,
      [&](ApiSession& session) {
        session.connectDevice(deviceSerial, deviceInterface, toCheckedString(interfaceParams));
      },
      true);
}

QXResult_enum qxAPIDisconnectDevice(QXConnectionProxy* conn, const char* deviceSerial) {
  // A null serial is not refused up front here: toCheckedString receives it inside the barrier, so
  // anything it throws becomes the result code and the last error.
  return apiExceptionBarrier<ApiSession>(
      conn, [&](ApiSession& session) { session.disconnectDevice(toCheckedString(deviceSerial)); }, true);
}

QXResult_enum qxAPISync(QXConnectionProxy* conn) {
  return apiExceptionBarrier<ApiSession>(conn, [](ApiSession& session) { session.sync(); }, true);
}

QXResult_enum qxAPIEchoDevice(QXConnectionProxy* conn, const char* deviceSerial) {
  if (deviceSerial == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return apiExceptionBarrier<ApiSession>(conn, [&](ApiSession& session) { session.echoDevice(deviceSerial); },
                                         true);
}

}  // extern "C"
