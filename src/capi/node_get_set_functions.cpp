// Reading and writing single node values: plain, synchronous, asynchronous
// and transactional sets, vectors and transactions.

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "capi/caller_values.h"
#include "capi/session_call.h"
#include "capi/string_out.h"
#include "capi/text_conversion.h"

namespace tolva {
namespace {

std::vector<std::uint8_t> byteArray(unsigned char const* bytes, unsigned int length) {
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace
}  // namespace tolva

using namespace tolva;

extern "C" {

// ---- reading

QXResult_enum qxAPIGetValueD(QXConnectionProxy* conn, const char* path, QXDoubleData* value) {
  if (path == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *value = session.getDouble(path); });
}

QXResult_enum qxAPIGetComplexData(QXConnectionProxy* conn, const char* path, QXDoubleData* real,
                                  QXDoubleData* imag) {
  if (path == nullptr || real == nullptr || imag == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    std::complex<double> const value = session.getComplex(path);
    *real = value.real();
    *imag = value.imag();
  });
}

QXResult_enum qxAPIGetValueI(QXConnectionProxy* conn, const char* path, QXIntegerData* value) {
  if (path == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *value = session.getInt(path); });
}

QXResult_enum qxAPIGetDemodSample(QXConnectionProxy* conn, const char* path, QXDemodSample* sample) {
  if (path == nullptr || sample == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    CoreDemodSample const s = session.getSample(path);
    *sample = QXDemodSample{s.timestamp, s.x, s.y, s.frequency, s.phase, s.dio, s.trigger, s.auxin0, s.auxin1};
  });
}

QXResult_enum qxAPIGetDIOSample(QXConnectionProxy* conn, const char* path, QXDIOSample* sample) {
  if (path == nullptr || sample == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    CoreDioSample const s = session.getDioSample(path);
    *sample = QXDIOSample{s.timestamp, s.bits, 0};
  });
}

QXResult_enum qxAPIGetAuxInSample(QXConnectionProxy* conn, const char* path, QXAuxInSample* sample) {
  if (path == nullptr || sample == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    CoreAuxInSample const s = session.getAuxInSample(path);
    *sample = QXAuxInSample{s.timestamp, s.ch0, s.ch1};
  });
}

QXResult_enum qxAPIGetValueB(QXConnectionProxy* conn, const char* path, unsigned char* buffer, unsigned int* length,
                             unsigned int bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::vector<std::uint8_t> bytes;
  QXResult_enum const code = onSession(conn, [&](ApiSession& session) { bytes = session.getByte(path); });
  if (code != QX_SUCCESS) return code;
  if (bytes.size() > bufferSize) {
    *length = bytes.size() > ~0u ? ~0u : static_cast<unsigned int>(bytes.size());
    return QX_ERROR_LENGTH;
  }
  *length = static_cast<unsigned int>(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return QX_SUCCESS;
}

QXResult_enum qxAPIGetValueString(QXConnectionProxy* conn, const char* path, char* buffer, unsigned int* length,
                                  unsigned int bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::string text;
  QXResult_enum const code = onSession(conn, [&](ApiSession& session) { text = session.getString(path); });
  return copyIfSpace<char>(code, text, buffer, bufferSize, *length);
}

QXResult_enum qxAPIGetValueStringUnicode(QXConnectionProxy* conn, const char* path, wchar_t* buffer,
                                         unsigned int* length, unsigned int bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  std::wstring text;
  QXResult_enum const code =
      onSession(conn, [&](ApiSession& session) { text = utf8ToWide(session.getString(path)); });
  return copyIfSpace<wchar_t>(code, text, buffer, bufferSize, *length);
}

// ---- plain sets

QXResult_enum qxAPISetValueD(QXConnectionProxy* conn, const char* path, QXDoubleData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setDouble(path, value); });
}

QXResult_enum qxAPISetComplexData(QXConnectionProxy* conn, const char* path, QXDoubleData real, QXDoubleData imag) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setComplex(path, {real, imag}); });
}

QXResult_enum qxAPISetValueI(QXConnectionProxy* conn, const char* path, QXIntegerData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setInt(path, value); });
}

QXResult_enum qxAPISetValueB(QXConnectionProxy* conn, const char* path, const unsigned char* bytes,
                             unsigned int length) {
  if (path == nullptr || bytes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setByte(path, byteArray(bytes, length)); });
}

QXResult_enum qxAPISetValueString(QXConnectionProxy* conn, const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setString(path, narrowText(text)); });
}

QXResult_enum qxAPISetValueStringUnicode(QXConnectionProxy* conn, const char* path, const wchar_t* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setString(path, wideToUtf8(text)); });
}

// ---- synchronous sets

QXResult_enum qxAPISyncSetValueD(QXConnectionProxy* conn, const char* path, QXDoubleData* value) {
  if (path == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *value = session.syncSetDouble(path, *value); });
}

QXResult_enum qxAPISyncSetValueI(QXConnectionProxy* conn, const char* path, QXIntegerData* value) {
  if (path == nullptr || value == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { *value = session.syncSetInt(path, *value); });
}

// The bytes to send are the first `*length` of the buffer: a length beyond
// the buffer's size is refused before anything is read or sent.
QXResult_enum qxAPISyncSetValueB(QXConnectionProxy* conn, const char* path, unsigned char* buffer,
                                 unsigned int* length, unsigned int bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    unsigned int const count = *length;
    if (count > bufferSize) {
      BOOST_THROW_EXCEPTION(ApiLengthException("the length " + std::to_string(count) +
                                               " exceeds the buffer size " + std::to_string(bufferSize)));
    }
    std::vector<std::uint8_t> const bytes = byteArray(buffer, count);
    session.syncSetByte(path, bytes);
    *length = count;
    if (count != 0) std::memcpy(buffer, bytes.data(), count);
  });
}

QXResult_enum qxAPISyncSetValueString(QXConnectionProxy* conn, const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.syncSetString(path, narrowText(text)); });
}

QXResult_enum qxAPISyncSetValueStringUnicode(QXConnectionProxy* conn, const char* path, const wchar_t* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.syncSetString(path, wideToUtf8(text)); });
}

// ---- asynchronous sets

QXResult_enum qxAPIAsyncSetDoubleData(QXConnectionProxy* conn, const char* path, QXDoubleData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncSetDouble(path, value); });
}

QXResult_enum qxAPIAsyncSetIntegerData(QXConnectionProxy* conn, const char* path, QXIntegerData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncSetInt(path, value); });
}

QXResult_enum qxAPIAsyncSetByteArray(QXConnectionProxy* conn, const char* path, const unsigned char* bytes,
                                     unsigned int length) {
  if (path == nullptr || bytes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncSetByte(path, byteArray(bytes, length)); });
}

QXResult_enum qxAPIAsyncSetString(QXConnectionProxy* conn, const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncSetString(path, narrowText(text)); });
}

QXResult_enum qxAPIAsyncSetStringUnicode(QXConnectionProxy* conn, const char* path, const wchar_t* text) {
  if (path == nullptr || text == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncSetString(path, wideToUtf8(text)); });
}

// ---- vectors and transactions

QXResult_enum qxAPISetVector(QXConnectionProxy* conn, const char* path, const void* vector, uint8_t elementType,
                             uint64_t count) {
  if (path == nullptr || vector == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    session.setVector(path, vector, elementTypeOf(elementType), count);
  });
}

QXResult_enum qxAPIBeginTransaction(QXConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& session) { session.beginTransaction(); });
}

QXResult_enum qxAPIEndTransaction(QXConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& session) { session.endTransaction(); });
}

QXResult_enum qxAPITransactionalSetInt(QXConnectionProxy* conn, const char* path, QXIntegerData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setIntT(path, value); });
}

QXResult_enum qxAPITransactionalSetDouble(QXConnectionProxy* conn, const char* path, QXDoubleData value) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setDoubleT(path, value); });
}

QXResult_enum qxAPITransactionalSetComplex(QXConnectionProxy* conn, const char* path, QXDoubleData real,
                                           QXDoubleData imag) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setComplexT(path, {real, imag}); });
}

QXResult_enum qxAPITransactionalSetBytes(QXConnectionProxy* conn, const char* path, const unsigned char* bytes,
                                         unsigned int length) {
  if (path == nullptr || bytes == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.setByteT(path, byteArray(bytes, length)); });
}

QXResult_enum qxAPITransactionalSetVector(QXConnectionProxy* conn, const char* path, const void* vector,
                                          uint8_t elementType, uint64_t count) {
  if (path == nullptr || vector == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    session.setVectorT(path, vector, elementTypeOf(elementType), count);
  });
}

}  // extern "C"
