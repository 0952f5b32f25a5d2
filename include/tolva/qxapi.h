/* The C interface of tolva: connection handles, node access, subscriptions and
 * polling against a data server.
 *
 * Every function returns a QXResult_enum code unless its comment says
 * otherwise: 0 on success, QX_ERROR_INVALID_ARGUMENT (0x801F) for a null
 * pointer that the function needs (tested before the handle),
 * QX_ERROR_CONNECTION (0x800C) for a handle that is null or not a live handle,
 * QX_ERROR_LENGTH (0x8010) for a caller buffer that is too small. Any other
 * failure returns its code, and its text becomes the calling thread's last
 * error on the handle (qxAPIGetLastError); a successful call clears it.
 *
 * Narrow texts are NUL-terminated UTF-8; wide texts are wchar_t arrays of
 * Unicode code points. Texts handed back are always NUL-terminated, and lists
 * handed back as one text are joined with one line feed between entries.
 *
 * Threads. A handle may be called from several threads at once, on these
 * terms (separate handles share nothing):
 * - Each thread has a last error of its own on each handle: qxAPIGetLastError
 *   tells what the calling thread's own last call on the handle left, whatever
 *   the calls of other threads leave meanwhile. Likewise the texts that the
 *   discovery functions hand out belong to the calling thread (see there).
 * - The module calls (qxAPIMod...) may run side by side, on one module or on
 *   several, and beside the handle's other calls except a connect. A module's
 *   parameters, results and chunk records are the module's, shared by every
 *   thread that calls it: one walk through its results (qxAPIModRead,
 *   qxAPIModNextNode) serves them all, and a record a thread holds goes with
 *   the module at qxAPIModClear wherever that comes from. A clear, a disconnect
 *   or the end of the handle waits for the calls under way on the modules it
 *   removes to end; later calls on those find no module.
 * - The other calls that reach the data server (connecting and disconnecting,
 *   nodes, devices, subscriptions and polls) share the handle's one session
 *   and take one thread at a time: a program that makes them from several
 *   threads orders them itself, one lock around them, say. A connect runs
 *   beside no other call on the handle.
 * - The discovery calls of one handle take turns by themselves.
 * - qxAPIDestroy may come while other threads' calls on the handle are under
 *   way: those end as they would have, and the handle's state goes with the
 *   last of them; later calls find no handle.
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

/* Copies the calling thread's last error text on the handle (empty before
 * the thread's first call on it). An invalid handle gives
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
 * the handle and the calling thread, and stay valid until that thread's next
 * qxAPIDiscoveryFind on the handle, the thread's end or the handle's end;
 * calls of other threads leave them be.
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

/* ---- Reading node values ---------------------------------------------------
 * Out values are written only when the call succeeds. */

QXAPI_EXPORT QXResult_enum qxAPIGetValueD(QXConnectionProxy* conn, const char* path, QXDoubleData* value);

QXAPI_EXPORT QXResult_enum qxAPIGetComplexData(QXConnectionProxy* conn, const char* path, QXDoubleData* real,
                                               QXDoubleData* imag);

QXAPI_EXPORT QXResult_enum qxAPIGetValueI(QXConnectionProxy* conn, const char* path, QXIntegerData* value);

QXAPI_EXPORT QXResult_enum qxAPIGetDemodSample(QXConnectionProxy* conn, const char* path, QXDemodSample* sample);

/* The reserved word of the record is set to 0. */
QXAPI_EXPORT QXResult_enum qxAPIGetDIOSample(QXConnectionProxy* conn, const char* path, QXDIOSample* sample);

QXAPI_EXPORT QXResult_enum qxAPIGetAuxInSample(QXConnectionProxy* conn, const char* path, QXAuxInSample* sample);

/* `length` gets the number of bytes of the value; a buffer of fewer bytes
 * gives QX_ERROR_LENGTH and stays untouched. */
QXAPI_EXPORT QXResult_enum qxAPIGetValueB(QXConnectionProxy* conn, const char* path, unsigned char* buffer,
                                          unsigned int* length, unsigned int bufferSize);

/* `length` gets the characters needed, the terminator included; a smaller
 * buffer gives QX_ERROR_LENGTH and stays untouched. */
QXAPI_EXPORT QXResult_enum qxAPIGetValueString(QXConnectionProxy* conn, const char* path, char* buffer,
                                               unsigned int* length, unsigned int bufferSize);

/* As qxAPIGetValueString, in wide characters (one per code point). */
QXAPI_EXPORT QXResult_enum qxAPIGetValueStringUnicode(QXConnectionProxy* conn, const char* path, wchar_t* buffer,
                                                      unsigned int* length, unsigned int bufferSize);

/* ---- Setting node values ---------------------------------------------------
 * Narrow texts are sent as they are, at most 65,536 bytes of them. Wide texts
 * are sent as UTF-8, units that are no code point left out, at most 65,536
 * bytes without splitting a character. */

QXAPI_EXPORT QXResult_enum qxAPISetValueD(QXConnectionProxy* conn, const char* path, QXDoubleData value);

QXAPI_EXPORT QXResult_enum qxAPISetComplexData(QXConnectionProxy* conn, const char* path, QXDoubleData real,
                                               QXDoubleData imag);

QXAPI_EXPORT QXResult_enum qxAPISetValueI(QXConnectionProxy* conn, const char* path, QXIntegerData value);

QXAPI_EXPORT QXResult_enum qxAPISetValueB(QXConnectionProxy* conn, const char* path, const unsigned char* bytes,
                                          unsigned int length);

QXAPI_EXPORT QXResult_enum qxAPISetValueString(QXConnectionProxy* conn, const char* path, const char* text);

QXAPI_EXPORT QXResult_enum qxAPISetValueStringUnicode(QXConnectionProxy* conn, const char* path,
                                                      const wchar_t* text);

/* Synchronous sets wait until the device has applied the value, and hand
 * back the value in effect. */
QXAPI_EXPORT QXResult_enum qxAPISyncSetValueD(QXConnectionProxy* conn, const char* path, QXDoubleData* value);

QXAPI_EXPORT QXResult_enum qxAPISyncSetValueI(QXConnectionProxy* conn, const char* path, QXIntegerData* value);

/* Sends the first `*length` bytes of the buffer. A length above the buffer
 * size gives QX_ERROR_LENGTH before anything is sent. */
QXAPI_EXPORT QXResult_enum qxAPISyncSetValueB(QXConnectionProxy* conn, const char* path, unsigned char* buffer,
                                              unsigned int* length, unsigned int bufferSize);

QXAPI_EXPORT QXResult_enum qxAPISyncSetValueString(QXConnectionProxy* conn, const char* path, const char* text);

QXAPI_EXPORT QXResult_enum qxAPISyncSetValueStringUnicode(QXConnectionProxy* conn, const char* path,
                                                          const wchar_t* text);

/* Asynchronous sets return without waiting for the server. */
QXAPI_EXPORT QXResult_enum qxAPIAsyncSetDoubleData(QXConnectionProxy* conn, const char* path, QXDoubleData value);

QXAPI_EXPORT QXResult_enum qxAPIAsyncSetIntegerData(QXConnectionProxy* conn, const char* path,
                                                    QXIntegerData value);

QXAPI_EXPORT QXResult_enum qxAPIAsyncSetByteArray(QXConnectionProxy* conn, const char* path,
                                                  const unsigned char* bytes, unsigned int length);

QXAPI_EXPORT QXResult_enum qxAPIAsyncSetString(QXConnectionProxy* conn, const char* path, const char* text);

QXAPI_EXPORT QXResult_enum qxAPIAsyncSetStringUnicode(QXConnectionProxy* conn, const char* path,
                                                      const wchar_t* text);

/* `count` elements of the QXVectorElementType_enum type, copied from
 * `vector`. Wildcard paths are refused. */
QXAPI_EXPORT QXResult_enum qxAPISetVector(QXConnectionProxy* conn, const char* path, const void* vector,
                                          uint8_t elementType, uint64_t count);

/* Sets between the two are sent together where the server supports it. */
QXAPI_EXPORT QXResult_enum qxAPIBeginTransaction(QXConnectionProxy* conn);

QXAPI_EXPORT QXResult_enum qxAPIEndTransaction(QXConnectionProxy* conn);

QXAPI_EXPORT QXResult_enum qxAPITransactionalSetInt(QXConnectionProxy* conn, const char* path,
                                                    QXIntegerData value);

QXAPI_EXPORT QXResult_enum qxAPITransactionalSetDouble(QXConnectionProxy* conn, const char* path,
                                                       QXDoubleData value);

QXAPI_EXPORT QXResult_enum qxAPITransactionalSetComplex(QXConnectionProxy* conn, const char* path,
                                                        QXDoubleData real, QXDoubleData imag);

QXAPI_EXPORT QXResult_enum qxAPITransactionalSetBytes(QXConnectionProxy* conn, const char* path,
                                                      const unsigned char* bytes, unsigned int length);

QXAPI_EXPORT QXResult_enum qxAPITransactionalSetVector(QXConnectionProxy* conn, const char* path,
                                                       const void* vector, uint8_t elementType, uint64_t count);

/* ---- Subscriptions and polling ---------------------------------------------- */

/* A record for qxAPIPollDataEx (4,194,576 bytes), or NULL when memory runs
 * out. It belongs to the caller until qxAPIDeallocateEventEx. */
QXAPI_EXPORT QXEvent* qxAPIAllocateEventEx(void);

/* NULL is ignored. */
QXAPI_EXPORT void qxAPIDeallocateEventEx(QXEvent* event);

QXAPI_EXPORT QXResult_enum qxAPISubscribe(QXConnectionProxy* conn, const char* path);

QXAPI_EXPORT QXResult_enum qxAPIUnSubscribe(QXConnectionProxy* conn, const char* path);

/* The node's current value arrives as an event of a later poll. */
QXAPI_EXPORT QXResult_enum qxAPIGetValueAsPollData(QXConnectionProxy* conn, const char* path);

/* Waits at most `timeout` milliseconds for the next event and writes it into
 * the record, with `value` pointing into the record's own data. When nothing
 * arrives the record's value type and count are 0 and the call succeeds. */
QXAPI_EXPORT QXResult_enum qxAPIPollDataEx(QXConnectionProxy* conn, QXEvent* event, uint32_t timeout);

/* The same requests without waiting for the server; `tag` comes back with
 * the reply. */
QXAPI_EXPORT QXResult_enum qxAPIAsyncSubscribe(QXConnectionProxy* conn, const char* path, uint32_t tag);

QXAPI_EXPORT QXResult_enum qxAPIAsyncUnSubscribe(QXConnectionProxy* conn, const char* path, uint32_t tag);

QXAPI_EXPORT QXResult_enum qxAPIAsyncGetValueAsPollData(QXConnectionProxy* conn, const char* path, uint32_t tag);

/* ---- Measurement modules ------------------------------------------------------ */

/* A module of a connection, as qxAPIModCreate hands it out; valid until
 * qxAPIModClear or the end of the connection's session. Its value is opaque.
 * A handle unknown to the connection gives QX_ERROR_GENERAL. */
typedef uint64_t QXModuleHandle;

/* One chunk of a module result, as qxAPIModGetChunk fills it: one block of
 * `allocatedSize` bytes holding this header and, from offset 472
 * (sizeof(QXModuleEvent)), the data. `header` points at `chunkHeader` and
 * `value` at the data of the same block; `valueType`, `count`, `path` and
 * `value` lie as in a QXEvent. The block belongs to the module that filled it:
 * pass it back to qxAPIModGetChunk of that module to reuse it (it may move:
 * read the pointer again after each call), free it with
 * qxAPIModEventDeallocate, or leave it to qxAPIModClear. */
typedef struct QXModuleEvent {
  uint64_t allocatedSize;
  QXChunkHeader* header;
  uint32_t valueType;
  uint32_t count;
  char path[256];
  QXValuePtr value;
  QXChunkHeader chunkHeader;
} QXModuleEvent;

TOLVA_QX_STATIC_ASSERT(sizeof(QXModuleEvent) == 472, "QXModuleEvent size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXModuleEvent, valueType) == 16, "QXModuleEvent.valueType");
TOLVA_QX_STATIC_ASSERT(offsetof(QXModuleEvent, path) == 24, "QXModuleEvent.path");
TOLVA_QX_STATIC_ASSERT(offsetof(QXModuleEvent, value) == 280, "QXModuleEvent.value");
TOLVA_QX_STATIC_ASSERT(offsetof(QXModuleEvent, chunkHeader) == 288, "QXModuleEvent.chunkHeader");

/* Creates the module that `moduleName` names ("sweep", "trigger",
 * "saveEngine", ...) and starts it; an unknown name gives QX_WARNING_NOTFOUND
 * and leaves `handle` alone. */
QXAPI_EXPORT QXResult_enum qxAPIModCreate(QXConnectionProxy* conn, QXModuleHandle* handle, const char* moduleName);

QXAPI_EXPORT QXResult_enum qxAPIModSetDoubleData(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                                 QXDoubleData value);
QXAPI_EXPORT QXResult_enum qxAPIModSetIntegerData(QXConnectionProxy* conn, QXModuleHandle handle,
                                                  const char* path, QXIntegerData value);
/* `length` bytes from `buffer`, NUL bytes included. */
QXAPI_EXPORT QXResult_enum qxAPIModSetByteArray(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                                const uint8_t* buffer, uint32_t length);
/* The bytes before the first NUL, at most 65,536 of them. */
QXAPI_EXPORT QXResult_enum qxAPIModSetString(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                             const char* text);
/* The text as UTF-8 (units that are no code point left out), at most 65,536
 * bytes, cut between characters. */
QXAPI_EXPORT QXResult_enum qxAPIModSetStringUnicode(QXConnectionProxy* conn, QXModuleHandle handle,
                                                    const char* path, const wchar_t* text);
/* `elementType` is a QXVectorElementType_enum. */
QXAPI_EXPORT QXResult_enum qxAPIModSetVector(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                             const void* vector, uint32_t elementType, uint32_t elementCount);

QXAPI_EXPORT QXResult_enum qxAPIModGetInteger(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                              QXIntegerData* value);
QXAPI_EXPORT QXResult_enum qxAPIModGetDouble(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                             QXDoubleData* value);
/* The text with its NUL; `length` gets the characters needed (text plus NUL),
 * also when the buffer is too small (QX_ERROR_LENGTH, buffer untouched). */
QXAPI_EXPORT QXResult_enum qxAPIModGetString(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                             char* buffer, uint32_t* length, uint32_t bufferSize);
QXAPI_EXPORT QXResult_enum qxAPIModGetStringUnicode(QXConnectionProxy* conn, QXModuleHandle handle,
                                                    const char* path, wchar_t* buffer, uint32_t* length,
                                                    uint32_t bufferSize);
/* Copies the vector to `buffer` of `*bufferSize` bytes. `elementType` is
 * always written; a buffer too small gives QX_ERROR_LENGTH with the bytes
 * needed in `*bufferSize` and 0 in `*elementCount`. */
QXAPI_EXPORT QXResult_enum qxAPIModGetVector(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                             void* buffer, uint32_t* bufferSize, uint32_t* elementType,
                                             uint32_t* elementCount);

QXAPI_EXPORT QXResult_enum qxAPIModSubscribe(QXConnectionProxy* conn, QXModuleHandle handle, const char* path);
QXAPI_EXPORT QXResult_enum qxAPIModUnSubscribe(QXConnectionProxy* conn, QXModuleHandle handle, const char* path);
QXAPI_EXPORT QXResult_enum qxAPIModSave(QXConnectionProxy* conn, QXModuleHandle handle, const char* fileName);

/* Starts the module's work; a module that was asked to stop is started again. */
QXAPI_EXPORT QXResult_enum qxAPIModExecute(QXConnectionProxy* conn, QXModuleHandle handle);
QXAPI_EXPORT QXResult_enum qxAPIModTrigger(QXConnectionProxy* conn, QXModuleHandle handle);
/* Stops the module and frees what it holds, records included; the handle is
 * invalid afterwards. */
QXAPI_EXPORT QXResult_enum qxAPIModClear(QXConnectionProxy* conn, QXModuleHandle handle);
QXAPI_EXPORT QXResult_enum qxAPIModFinish(QXConnectionProxy* conn, QXModuleHandle handle);
/* 1 when the module has finished, else 0. */
QXAPI_EXPORT QXResult_enum qxAPIModFinished(QXConnectionProxy* conn, QXModuleHandle handle, QXIntegerData* finished);
/* Between 0 and 1. */
QXAPI_EXPORT QXResult_enum qxAPIModProgress(QXConnectionProxy* conn, QXModuleHandle handle, QXDoubleData* progress);

/* Results are read in three steps: qxAPIModRead takes a snapshot of the
 * module's nodes under `path` (all results for ""), qxAPIModNextNode steps
 * through it in path order (QX_WARNING_NOTFOUND before a snapshot and past its
 * last node, until the next qxAPIModRead), and qxAPIModGetChunk copies one
 * chunk of the current node into a QXModuleEvent. Once a run, a snapshot
 * whose results lack something (rows cut short of a stream that lagged the
 * others too far, frames left out) is taken with QX_WARNING_GENERAL, and
 * qxAPIGetLastError tells what. */
QXAPI_EXPORT QXResult_enum qxAPIModRead(QXConnectionProxy* conn, QXModuleHandle handle, const char* path);
/* Writes the node's chunk count and QXValueType_enum, then its path cut to
 * `bufferSize` - 1 bytes with a NUL; a cut path gives QX_ERROR_LENGTH, and so
 * does a size of 0, which writes nothing into the buffer. */
QXAPI_EXPORT QXResult_enum qxAPIModNextNode(QXConnectionProxy* conn, QXModuleHandle handle, char* path,
                                            uint32_t bufferSize, uint32_t* valueType, uint64_t* chunks);
/* Fills `*event` from chunk `chunkIndex` (below the count qxAPIModNextNode
 * gave, else QX_ERROR_COMMAND) of the current node: with a NULL `*event` a
 * new record is made, otherwise the module's record is reused or replaced by
 * a larger one. Nodes of raw vector data leave `*event` as it is. */
QXAPI_EXPORT QXResult_enum qxAPIModGetChunk(QXConnectionProxy* conn, QXModuleHandle handle, uint64_t chunkIndex,
                                            QXModuleEvent** event);
/* Frees a record of this module; any other pointer gives QX_ERROR_GENERAL. */
QXAPI_EXPORT QXResult_enum qxAPIModEventDeallocate(QXConnectionProxy* conn, QXModuleHandle handle,
                                                   QXModuleEvent* event);

/* The module's parameter paths under `path`, one per line; a buffer not
 * larger than the text gives QX_ERROR_LENGTH and nothing is written. */
QXAPI_EXPORT QXResult_enum qxAPIModListNodes(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                             char* nodes, uint32_t bufferSize, uint32_t flags);
QXAPI_EXPORT QXResult_enum qxAPIModListNodesJSON(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                                 char* nodes, uint32_t bufferSize, uint32_t flags);

/* The sequencer compiler, without a connection. A QXCompileResult comes from
 * qxAPIAllocateCompileResult (all fields zero; NULL when memory is short)
 * and goes back to qxAPIDeallocateCompileResult, which frees the arrays it
 * holds and the record. */
typedef struct QXCompileResult {
  uint8_t* elf;      /* the image of the last successful compilation, or NULL */
  uint32_t elfSize;  /* bytes at `elf`, 0 without an image */
  char* extra;       /* NUL-terminated JSON text, or NULL */
} QXCompileResult;

QXAPI_EXPORT QXCompileResult* qxAPIAllocateCompileResult(void);
QXAPI_EXPORT void qxAPIDeallocateCompileResult(QXCompileResult* result);
/* Compiles `code` for AWG core `index` of a device of model `devtype` with the
 * options in `options` (one a line; NULL: none) and the settings of the JSON
 * object `kwargs` ("sequencer", "samplerate", "filename", "wavepath",
 * "waveforms"; NULL: "{}"). On success `extra` holds {"messages": <report>,
 * "maxelfsize": <bytes>}; on failure the record holds no image and `extra`
 * {"messages": "Error: <text>"}: QX_ERROR_INVALID_ARGUMENT for bad arguments
 * (and a NULL `code`, `devtype` or record, which leaves the record alone),
 * QX_ERROR_GENERAL for a program that does not compile. */
QXAPI_EXPORT QXResult_enum qxAPICompileWavL(const char* code, const char* devtype, const char* options, int32_t index,
                                            const char* kwargs, QXCompileResult* result);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOLVA_QXAPI_H */
