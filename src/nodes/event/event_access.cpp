#include "nodes/event/event_access.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "base/errors/exception.h"
#include "nodes/detail/locale_case.h"

namespace tolva {

bool isValidApiAsyncCommand(ApiAsyncCommand command) noexcept {
  return static_cast<std::uint16_t>(command) < 7;
}

std::ostream& operator<<(std::ostream& out, ApiAsyncCommand command) {
  return out << static_cast<unsigned>(static_cast<std::uint16_t>(command));
}

std::string getPath(QXEvent const& event) {
  return std::string(event.path, ::strnlen(event.path, sizeof(event.path)));
}

std::string getPathLower(QXEvent const& event) { return detail::toLowerGlobalLocale(getPath(event)); }

void setPath(QXEvent& event, std::string const& path) {
  std::string const lower = detail::toLowerGlobalLocale(path.substr(0, QX_MAX_PATH_LENGTH));
  std::memcpy(event.path, lower.data(), lower.size());
  event.path[lower.size()] = '\0';
}

std::string unknownEventTypeMessage(std::string_view path, std::uint32_t valueType) {
  if (path.empty()) return fmt::format("Unknown event type. (value type {})", valueType);
  return fmt::format("Unknown event type. ({} sent value type {})", path, valueType);
}

bool isValid(QXEvent const& event) noexcept {
  return event.valueType != 0 && event.count != 0;
}

void resetEvent(QXEvent& event) noexcept {
  event.valueType = 0;
  event.count = 0;
  event.path[0] = '\0';
}

void checkEventRecords(QXEvent const& event, std::size_t recordSize) {
  if (static_cast<std::uint64_t>(event.count) * recordSize > QX_EVENT_DATA_SIZE) {
    BOOST_THROW_EXCEPTION(QXAPIException(
        fmt::format("Event for '{}' claims {} records of {} bytes, more than its data area of {} bytes holds.",
                    getPath(event), event.count, recordSize, QX_EVENT_DATA_SIZE),
        QX_ERROR_LENGTH));
  }
}

void checkEventBytes(QXEvent const& event, std::size_t bytes) {
  if (bytes > QX_EVENT_DATA_SIZE) {
    BOOST_THROW_EXCEPTION(QXAPIException(
        fmt::format("Event for '{}' claims a value of {} bytes, more than its data area of {} bytes holds.",
                    getPath(event), bytes, QX_EVENT_DATA_SIZE),
        QX_ERROR_LENGTH));
  }
}

}  // namespace tolva
