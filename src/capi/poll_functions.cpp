// Subscriptions and polling into caller-owned event records.

#include <chrono>
#include <cstring>
#include <locale>
#include <new>

#include "capi/session_call.h"

namespace tolva {
namespace {

// The connections name an event's node as the server spells it; callers of
// the C interface get node paths in lower case, as they name them. In place,
// with the global locale, one byte at a time.
void lowerCasePath(QXEvent& event) {
  char* const begin = event.path;
  char* const end = begin + ::strnlen(begin, sizeof event.path);
  std::use_facet<std::ctype<char>>(std::locale()).tolower(begin, end);
}

}  // namespace
}  // namespace tolva

using namespace tolva;

extern "C" {

// Left uninitialised: the first poll writes what it needs, and clearing 4 MiB
// per record would cost a page fault for every page of it.
QXEvent* qxAPIAllocateEventEx(void) { return new (std::nothrow) QXEvent; }

void qxAPIDeallocateEventEx(QXEvent* event) { delete event; }

QXResult_enum qxAPISubscribe(QXConnectionProxy* conn, const char* path) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.subscribe(path); });
}

QXResult_enum qxAPIUnSubscribe(QXConnectionProxy* conn, const char* path) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.unsubscribe(path); });
}

QXResult_enum qxAPIGetValueAsPollData(QXConnectionProxy* conn, const char* path) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.getAsEvent(path); });
}

QXResult_enum qxAPIPollDataEx(QXConnectionProxy* conn, QXEvent* event, uint32_t timeoutMilliseconds) {
  if (event == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) {
    session.pollData(*event, std::chrono::milliseconds(timeoutMilliseconds));
    if (event->valueType != QXVT_NONE) lowerCasePath(*event);
  });
}

QXResult_enum qxAPIAsyncSubscribe(QXConnectionProxy* conn, const char* path, uint32_t tag) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncSubscribe(path, tag); });
}

QXResult_enum qxAPIAsyncUnSubscribe(QXConnectionProxy* conn, const char* path, uint32_t tag) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncUnsubscribe(path, tag); });
}

QXResult_enum qxAPIAsyncGetValueAsPollData(QXConnectionProxy* conn, const char* path, uint32_t tag) {
  if (path == nullptr) return QX_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [&](ApiSession& session) { session.asyncGetAsEvent(path, tag); });
}

}  // extern "C"
