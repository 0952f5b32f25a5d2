/* The C interface of tolva: connection handles, node access, subscriptions and
 * polling against a data server.
 *
 * Every function returns a QXResult_enum code unless its comment says
 * otherwise: 0 on success, QX_ERROR_INVALID_ARGUMENT (0x801F) for a null
 * pointer that the function needs (tested before the handle),
 * QX_ERROR_CONNECTION (0x800C) for a handle that is null or not a live handle,
 * QX_ERROR_LENGTH (0x8010) for a caller buffer that is too small. Any other
 * failure returns its code, and its text becomes the handle's last error
 * (qxAPIGetLastError); a successful call clears it.
 *
 * Narrow texts are NUL-terminated UTF-8; wide texts are wchar_t arrays of
 * Unicode code points. Texts handed back are always NUL-terminated, and lists
 * handed back as one text are joined with one line feed between entries.
 *
 * A handle serves one thread at a time; separate handles share nothing.
 *
 * C99 and C++. Link with -ltolva (pkg-config tolva, or find_package(tolva) and
 * the target tolva::tolva). */
#ifndef TOLVA_QXAPI_H
#define TOLVA_QXAPI_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"
#include "tolva/qx_types.h"

#if defined(__GNUC__)
#define QXAPI_EXPORT __attribute__((visibility("default")))
#else
#define QXAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A connection handle. Only pointers to it exist outside the library. */
typedef struct QXConnectionProxy QXConnectionProxy;

typedef double QXDoubleData;
typedef int64_t QXIntegerData;

/* ---- Handles and connecting ---------------------------------------------- */

/* Makes a new, unconnected handle. QX_ERROR_MALLOC when memory runs out. */
QXAPI_EXPORT QXResult_enum qxAPIInit(QXConnectionProxy** conn);

/* Ends a handle, disconnecting its session. An invalid handle gives
 * QX_ERROR_INVALID_ARGUMENT. The handle must not be used afterwards. */
QXAPI_EXPORT QXResult_enum qxAPIDestroy(QXConnectionProxy* conn);

/* Connects at API level 1. After a failure the handle starts afresh with the
 * next call; the failure's text stays as its last error. */
QXAPI_EXPORT QXResult_enum qxAPIConnect(QXConnectionProxy* conn, const char* hostname, uint16_t port);

/* Connects at the given API level. `implementation` is NULL or "qxAPI_Core";
 * any other name gives QX_ERROR_CONNECTION and nothing else happens. */
QXAPI_EXPORT QXResult_enum qxAPIConnectEx(QXConnectionProxy* conn, const char* hostname, uint16_t port,
                                          QXAPIVersion_enum apiLevel, const char* implementation);

/* Disconnects; the handle can connect again. */
QXAPI_EXPORT QXResult_enum qxAPIDisconnect(QXConnectionProxy* conn);

QXAPI_EXPORT QXResult_enum qxAPIGetConnectionAPILevel(QXConnectionProxy* conn, QXAPIVersion_enum* apiLevel);

/* The names of the implementations, "qxAPI_Core", followed by zeros up to the
 * end of the buffer. A buffer of fewer than 12 bytes gives QX_ERROR_LENGTH. */
QXAPI_EXPORT QXResult_enum qxAPIListImplementations(char* implementations, uint32_t bufferSize);

/* ---- Versions and errors -------------------------------------------------- */

/* The release as "YY.MM", in static storage. */
QXAPI_EXPORT QXResult_enum qxAPIGetVersion(const char** version);

/* The 40 hexadecimal digits of the source commit (40 zeros when the build
 * could not tell), in static storage. */
QXAPI_EXPORT QXResult_enum qxAPIGetCommitHash(const char** commitHash);

/* The release as one number: YY * 10^7 + MM * 10^5 + build. */
QXAPI_EXPORT QXResult_enum qxAPIGetRevision(unsigned int* revision);

/* The text of a result code, in static storage ("Unknown error code" for a
 * code without one). `base`, when not NULL, gets 0, 0x4000 or 0x8000. */
QXAPI_EXPORT QXResult_enum qxAPIGetError(QXResult_enum result, const char** buffer, int* base);

/* Copies the handle's last error text. An invalid handle gives
 * QX_ERROR_INVALID_ARGUMENT; a buffer not larger than the text
 * QX_ERROR_LENGTH. */
QXAPI_EXPORT QXResult_enum qxAPIGetLastError(QXConnectionProxy* conn, char* buffer, uint32_t bufferSize);

/* ---- Debug log and MEM files ---------------------------------------------- */

/* Starts the debug log ("qxAPI") and sets its thresholds: 0 trace .. 6 fatal. */
QXAPI_EXPORT void qxAPISetDebugLevel(int32_t severity);

/* Writes one line to the debug log when its severity passes the threshold. */
QXAPI_EXPORT void qxAPIWriteDebugLog(int32_t severity, const char* message);

/* Reads a text file of hexadecimal bytes into the buffer (zeroed first).
 * `bytesUsed`, when not NULL, gets one past the highest offset written. */
QXAPI_EXPORT QXResult_enum ReadMEMFile(const char* filename, char* buffer, uint32_t bufferSize, int* bytesUsed);

/* ---- Listing nodes --------------------------------------------------------- */

/* The paths that match `path` under the QXListNodes_enum flags, one per line.
 * A buffer not larger than the text gives QX_ERROR_LENGTH. */
QXAPI_EXPORT QXResult_enum qxAPIListNodes(QXConnectionProxy* conn, const char* path, char* nodes,
                                          uint32_t bufferSize, uint32_t flags);

/* The JSON description of the matching nodes. */
QXAPI_EXPORT QXResult_enum qxAPIListNodesJSON(QXConnectionProxy* conn, const char* path, char* nodes,
                                              uint32_t bufferSize, uint32_t flags);

/* ---- Devices attached to the data server ---------------------------------- */

QXAPI_EXPORT QXResult_enum qxAPIUpdateDevices(QXConnectionProxy* conn);

/* `interfaceParams` may be NULL (no parameters). */
QXAPI_EXPORT QXResult_enum qxAPIConnectDevice(QXConnectionProxy* conn, const char* deviceSerial,
                                              const char* deviceInterface, const char* interfaceParams);

QXAPI_EXPORT QXResult_enum qxAPIDisconnectDevice(QXConnectionProxy* conn, const char* deviceSerial);

/* Waits until every data path is synchronised with the settings made before. */
QXAPI_EXPORT QXResult_enum qxAPISync(QXConnectionProxy* conn);

QXAPI_EXPORT QXResult_enum qxAPIEchoDevice(QXConnectionProxy* conn, const char* deviceSerial);

/* ---- Device discovery -------------------------------------------------------- */

/* These need no data server: they ask the data servers on the local network,
 * through the handle's own device lookup. A search blocks the caller for the
 * discovery window of two seconds. The const char* texts handed out belong to
 * the handle and stay valid until its next qxAPIDiscoveryFind or its end.
 * qxAPIDiscoveryFind, qxAPIDiscoveryGet and qxAPIDiscoveryGetValueS give
 * QX_ERROR_INVALID_ARGUMENT for an invalid handle too. */

/* The ids of every device the data servers report, one line feed between
 * two. */
QXAPI_EXPORT QXResult_enum qxAPIDiscoveryFindAll(QXConnectionProxy* conn, char* deviceIds, uint32_t bufferSize);

/* The device id that an address denotes: a device id such as "dev2000" (with
 * an optional family prefix, domain and port), a host name with an optional
 * port, or an IP address with its port. QX_ERROR_DEVICE_NOT_FOUND for an
 * address that names no device. */
QXAPI_EXPORT QXResult_enum qxAPIDiscoveryFind(QXConnectionProxy* conn, const char* deviceAddress,
                                              const char** deviceId);

/* The properties recorded for a device id (by a find) as one JSON document,
 * every value a string. QX_ERROR_DEVICE_NOT_FOUND for an id not recorded. */
QXAPI_EXPORT QXResult_enum qxAPIDiscoveryGet(QXConnectionProxy* conn, const char* deviceId, const char** propsJSON);

/* One property of a device id by name. A name that is no property of the
 * asked kind gives QX_ERROR_COMMAND. */
QXAPI_EXPORT QXResult_enum qxAPIDiscoveryGetValueI(QXConnectionProxy* conn, const char* deviceId,
                                                   const char* propName, int64_t* value);
QXAPI_EXPORT QXResult_enum qxAPIDiscoveryGetValueS(QXConnectionProxy* conn, const char* deviceId,
                                                   const char* propName, const char** value);

/* ---- Time stamps ------------------------------------------------------------ */

/* A device time stamp (ticks of 210 MHz) in seconds. */
QXAPI_EXPORT double qxAPISecondsTimeStamp(uint64_t timeStamp);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOLVA_QXAPI_H */
