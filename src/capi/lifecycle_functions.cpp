// Handles and connecting.

#include <cstring>
#include <memory>
#include <new>

#include "base/errors/client_exceptions.h"
#include "base/utils/filesystem/file_utils.h"
#include "base/utils/string_utils.h"
#include "capi/connection_holder.h"
#include "capi/string_out.h"
#include "connection/additional_session_config.h"
#include "modules/factory/module_factory.h"

namespace tolva {
namespace {

constexpr char const* implementationName = "qxAPI_Core";

// Builds a new session state for the host and connects it; the state of an
// earlier connection, with its modules, goes.
void apiConnect(ApiSession& session, char const* host, unsigned short port, QXAPIVersion_enum level) {
  utils::filesystem::initBoostFilesystemForUnicode();
  ApiSession::setApiType(ApiType::C);
  AdditionalSessionConfig config;
  config.reportStreamingError = ReportStreamingError::no;
  session.init(toCheckedString(host), port, level, config, "");
  session.connect();
}

// A failed connect leaves no half-built session behind: the next call on
// the handle starts from a fresh one, while the failure's text stays.
QXResult_enum connectHandle(QXConnectionProxy* conn, char const* host, std::uint16_t port,
                            QXAPIVersion_enum level) {
  QXResult_enum const code = apiExceptionBarrier<ApiSession>(
      conn, [&](ApiSession& session) { apiConnect(session, host, port, level); }, true);
  if (code != QX_SUCCESS) {
    if (auto const holder = toConnectionHolder(conn)) holder->closeSession();
  }
  return code;
}

}  // namespace
}  // namespace tolva

using namespace tolva;

extern "C" {

QXResult_enum qxAPIInit(QXConnectionProxy** conn) {
  if (conn == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  try {
    // The first handle of the process brings the modules' factory.
    modules::installCoreModuleFactoryOnce();
    *conn = registerConnectionHolder(std::make_shared<ConnectionHolder>());
  } catch (std::bad_alloc const&) {
    return QX_ERROR_MALLOC;
  }
  return QX_SUCCESS;
}

// A call still under way on the handle keeps the holder until it returns;
// the holder goes with the last of them.
QXResult_enum qxAPIDestroy(QXConnectionProxy* conn) {
  if (unregisterConnectionHolder(conn) == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return QX_SUCCESS;
}

QXResult_enum qxAPIConnect(QXConnectionProxy* conn, const char* hostname, uint16_t port) {
  if (hostname == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return connectHandle(conn, hostname, port, QX_API_VERSION_1);
}

QXResult_enum qxAPIConnectEx(QXConnectionProxy* conn, const char* hostname, uint16_t port,
                             QXAPIVersion_enum apiLevel, const char* implementation) {
  if (hostname == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  if (implementation != nullptr && std::strcmp(implementation, implementationName) != 0) {
    return QX_ERROR_CONNECTION;
  }
  return connectHandle(conn, hostname, port, apiLevel);
}

QXResult_enum qxAPIDisconnect(QXConnectionProxy* conn) {
  return apiExceptionBarrier<ApiSession>(conn, [](ApiSession& session) { session.disconnect(); }, true);
}

QXResult_enum qxAPIGetConnectionAPILevel(QXConnectionProxy* conn, QXAPIVersion_enum* apiLevel) {
  if (apiLevel == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return apiExceptionBarrier<ApiSession>(
      conn, [&](ApiSession& session) { *apiLevel = session.connectionApiLevel(); }, true);
}

QXResult_enum qxAPIListImplementations(char* implementations, uint32_t bufferSize) {
  if (implementations == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return exceptionBarrier(
      [&] {
        // Room for the name, its NUL and the NUL that ends the list.
        if (bufferSize < std::strlen(implementationName) + 2) BOOST_THROW_EXCEPTION(ApiLengthException());
        stringNCopy(implementations, implementationName, bufferSize - 1);
        implementations[bufferSize - 1] = '\0';
      },
      nullptr);
}

}  // extern "C"
