// Measurement modules of a connection: creation, parameters, the run
// commands, and the three-step read of their results.

#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "base/errors/client_exceptions.h"
#include "capi/caller_values.h"
#include "capi/module_event.h"
#include "capi/session_call.h"
#include "capi/string_out.h"
#include "capi/text_conversion.h"

using namespace tolva;

extern "C" {

QXResult_enum qxAPIModCreate(QXConnectionProxy* conn, QXModuleHandle* handle, const char* moduleName) {
  if (handle == nullptr || moduleName == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    QXModuleHandle made = 0;
    session.makeModule(made, narrowText(moduleName));
    *handle = made;
  });
}

// ---- parameters

QXResult_enum qxAPIModSetDoubleData(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                    QXDoubleData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setDouble(handle, path, value); });
}

QXResult_enum qxAPIModSetIntegerData(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                     QXIntegerData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setInt(handle, path, value); });
}

QXResult_enum qxAPIModSetByteArray(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                   const uint8_t* buffer, uint32_t length) {
  if (path == nullptr || buffer == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    session.setByte(handle, path, std::string(reinterpret_cast<char const*>(buffer), length));
  });
}

QXResult_enum qxAPIModSetString(QXConnectionProxy* conn, QXModuleHandle handle, const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setByte(handle, path, narrowText(text)); });
}

QXResult_enum qxAPIModSetStringUnicode(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                       const wchar_t* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setByte(handle, path, wideToUtf8(text)); });
}

QXResult_enum qxAPIModSetVector(QXConnectionProxy* conn, QXModuleHandle handle, const char* path, const void* vector,
                                uint32_t elementType, uint32_t elementCount) {
  if (path == nullptr || vector == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    session.setVector(handle, path, vector, elementTypeOf(elementType), elementCount);
  });
}

QXResult_enum qxAPIModGetInteger(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                 QXIntegerData* value) {
  if (path == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *value = session.getInt(handle, path); });
}

QXResult_enum qxAPIModGetDouble(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                QXDoubleData* value) {
  if (path == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *value = session.getDouble(handle, path); });
}

QXResult_enum qxAPIModGetString(QXConnectionProxy* conn, QXModuleHandle handle, const char* path, char* buffer,
                                uint32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code = onSession(conn, [&](ApiSession& session) { text = session.getString(handle, path); });
  return copyIfSpace<char>(code, text, buffer, bufferSize, *length);
}

QXResult_enum qxAPIModGetStringUnicode(QXConnectionProxy* conn, QXModuleHandle handle, const char* path,
                                       wchar_t* buffer, uint32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::wstring text;
  QXResult_enum const code =
      onSession(conn, [&](ApiSession& session) { text = utf8ToWide(session.getString(handle, path)); });
  return copyIfSpace<wchar_t>(code, text, buffer, bufferSize, *length);
}

QXResult_enum qxAPIModGetVector(QXConnectionProxy* conn, QXModuleHandle handle, const char* path, void* buffer,
                                uint32_t* bufferSize, uint32_t* elementType, uint32_t* elementCount) {
  if (path == nullptr || buffer == nullptr || bufferSize == nullptr || elementType == nullptr ||
      elementCount == nullptr) {
    return QX_ERROR_INVALID_ARGUMENT;
  }
  std::size_t size = *bufferSize;
  std::size_t count = 0;
  QXVectorElementType_enum type{};
  bool tooSmall = false;
  QXResult_enum const code = onSession(conn, [&](ApiSession& session) {
    try {
      session.getVector(handle, path, buffer, size, type, count);
    } catch (ApiLengthException const&) {
      tooSmall = true;
      throw;
    }
  });
  if (code == QX_SUCCESS || tooSmall) *elementType = static_cast<std::uint32_t>(type);
  if (tooSmall) {
    *bufferSize = size > ~0u ? ~0u : static_cast<std::uint32_t>(size);
    *elementCount = 0;
  } else if (code == QX_SUCCESS) {
    *elementCount = count > ~0u ? ~0u : static_cast<std::uint32_t>(count);
  }
  return code;
}

// ---- subscriptions and the run commands

QXResult_enum qxAPIModSubscribe(QXConnectionProxy* conn, QXModuleHandle handle, const char* path) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.subscribe(handle, modulePath(path)); });
}

QXResult_enum qxAPIModUnSubscribe(QXConnectionProxy* conn, QXModuleHandle handle, const char* path) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.unsubscribe(handle, modulePath(path)); });
}

QXResult_enum qxAPIModSave(QXConnectionProxy* conn, QXModuleHandle handle, const char* fileName) {
  if (fileName == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.save(handle, fileName); });
}

QXResult_enum qxAPIModExecute(QXConnectionProxy* conn, QXModuleHandle handle) {
  return onSession(conn, [&](ApiSession& session) { session.execute(handle); });
}

QXResult_enum qxAPIModTrigger(QXConnectionProxy* conn, QXModuleHandle handle) {
  return onSession(conn, [&](ApiSession& session) { session.trigger(handle); });
}

QXResult_enum qxAPIModClear(QXConnectionProxy* conn, QXModuleHandle handle) {
  return onSession(conn, [&](ApiSession& session) { session.clear(handle); });
}

QXResult_enum qxAPIModFinish(QXConnectionProxy* conn, QXModuleHandle handle) {
  return onSession(conn, [&](ApiSession& session) { session.finish(handle); });
}

QXResult_enum qxAPIModFinished(QXConnectionProxy* conn, QXModuleHandle handle, QXIntegerData* finished) {
  if (finished == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *finished = session.finished(handle) ? 1 : 0; });
}

QXResult_enum qxAPIModProgress(QXConnectionProxy* conn, QXModuleHandle handle, QXDoubleData* progress) {
  if (progress == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *progress = session.progress(handle); });
}

// ---- results

QXResult_enum qxAPIModRead(QXConnectionProxy* conn, QXModuleHandle handle, const char* path) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string notice;
  QXResult_enum const code = onSession(conn, [&](ApiSession& session) {
    session.readAndCache(handle, path);
    notice = session.takeDataNotice(handle);
  });
  // Once a run, what the results lack: the snapshot is taken all the same, and the last error tells what.
  if (code != QX_SUCCESS || notice.empty()) return code;
  if (auto const holder = toConnectionHolder(conn)) holder->setLastError(std::move(notice));
  return QX_WARNING_GENERAL;
}

QXResult_enum qxAPIModNextNode(QXConnectionProxy* conn, QXModuleHandle handle, char* path, uint32_t bufferSize,
                               uint32_t* valueType, uint64_t* chunks) {
  if (path == nullptr || valueType == nullptr || chunks == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string name;
  QXValueType_enum type{};
  std::size_t count = 0;
  QXResult_enum const code =
      onSession(conn, [&](ApiSession& session) { session.selectNextNode(handle, name, type, count); });
  if (code != QX_SUCCESS) return code;
  *chunks = count;
  *valueType = static_cast<std::uint32_t>(type);
  // Not even the terminator fits an empty buffer: nothing goes into it.
  if (bufferSize == 0) return QX_ERROR_LENGTH;
  stringNCopy(path, name.c_str(), bufferSize - 1);
  path[bufferSize - 1] = '\0';
  return name.size() < bufferSize ? QX_SUCCESS : QX_ERROR_LENGTH;
}

QXResult_enum qxAPIModGetChunk(QXConnectionProxy* conn, QXModuleHandle handle, uint64_t chunkIndex,
                               QXModuleEvent** event) {
  if (event == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn,
                   [&](ApiSession& session) { lookupToModuleEvent(session, handle, chunkIndex, *event); });
}

QXResult_enum qxAPIModEventDeallocate(QXConnectionProxy* conn, QXModuleHandle handle, QXModuleEvent* event) {
  return onSession(conn, [&](ApiSession& session) { moduleEventDeallocate(session, handle, event); });
}

QXResult_enum qxAPIModListNodes(QXConnectionProxy* conn, QXModuleHandle handle, const char* path, char* nodes,
                                uint32_t bufferSize, uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code = onSession(
      conn, [&](ApiSession& session) { text = boost::algorithm::join(session.listNodes(handle, path, flags), "\n"); });
  return copyIfSpace(code, text, nodes, bufferSize);
}

QXResult_enum qxAPIModListNodesJSON(QXConnectionProxy* conn, QXModuleHandle handle, const char* path, char* nodes,
                                    uint32_t bufferSize, uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code =
      onSession(conn, [&](ApiSession& session) { text = session.listNodesJson(handle, path, flags); });
  return copyIfSpace(code, text, nodes, bufferSize);
}

}  // extern "C"
