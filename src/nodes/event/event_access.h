#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "tolva/qx_records.h"

namespace tolva {

// Code of a request sent without waiting for its reply. The session sends 4
// (subscribe), 5 (unsubscribe) and 6 (get as event); codes 0 to 6 are valid.
enum class ApiAsyncCommand : std::uint16_t {};

bool isValidApiAsyncCommand(ApiAsyncCommand command) noexcept;

// Written as its unsigned decimal code.
std::ostream& operator<<(std::ostream& out, ApiAsyncCommand command);

// How many records of `T` the data area of one event holds.
template <class T>
constexpr std::size_t eventCapacity() noexcept {
  return QX_EVENT_DATA_SIZE / sizeof(T);
}

// The path field up to its first NUL, as the event carries it.
std::string getPath(QXEvent const& event);

// The path field up to its first NUL, lower-cased with the global locale.
std::string getPathLower(QXEvent const& event);

// Stores `path` lower-cased, cut to the 255 characters the field holds.
void setPath(QXEvent& event, std::string const& path);

// The error of a module given events of a value type it cannot take: its
// message is "Unknown event type." followed by where they came from, the
// path (when known) and the value type.
std::string unknownEventTypeMessage(std::string_view path, std::uint32_t valueType);

// True when the event carries a value type and at least one record.
bool isValid(QXEvent const& event) noexcept;

// Empties the event: value type, count and path. The data area is not touched.
void resetEvent(QXEvent& event) noexcept;

template <class T>
T const* selectUnionPtr(QXEvent const& event) noexcept {
  return static_cast<T const*>(event.value.untyped);
}

template <class T>
T* selectUnionPtr(QXEvent& event) noexcept {
  return static_cast<T*>(event.value.untyped);
}

// The payload as `count` records of `T`. The caller has checked that the count
// fits the data area (see checkEventRecords).
template <class T>
std::span<T const> viewContent(QXEvent const& event) noexcept {
  return {selectUnionPtr<T>(event), event.count};
}

// Points `value` at the event's own data area and returns the room left behind
// the `count` records already there; empty when the area is full or overfull.
template <class T>
std::span<T> freeSpace(QXEvent& event) noexcept {
  event.value.untyped = event.data;
  constexpr std::size_t capacity = eventCapacity<T>();
  if (event.count > capacity) {
    return {};
  }
  return {reinterpret_cast<T*>(event.data) + event.count, capacity - event.count};
}

// Refuses an event whose record count runs past its data area: the count comes
// from a peer or a C caller and must not be trusted. Throws QXAPIException with
// the length error code.
void checkEventRecords(QXEvent const& event, std::size_t recordSize);

// Refuses a single variable-length record (byte array, error text) whose
// `bytes` bytes do not fit the data area.
void checkEventBytes(QXEvent const& event, std::size_t bytes);

}  // namespace tolva
