#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binmsg/session_raw_sequence.h"
#include "tolva/qx_records.h"

namespace tolva {

// Readers of the payloads of received messages. Each cursor reader checks
// that what it needs lies before `end` (corrupted data otherwise) and moves
// the cursor past what it read.

struct ErrorInformation {
  std::uint16_t code = 0;
  // Present only when the reply carries a non-empty text.
  std::optional<std::string> text;
};

// The code and optional text of an error reply.
ErrorInformation getErrorInformation(SessionRawSequence const& message);
// The code of an error reply.
std::uint16_t getErrorCode(SessionRawSequence const& message);

using Cursor = std::uint8_t const*;

std::uint16_t getErrorCode(Cursor& cursor, Cursor end);
std::uint16_t getValueType(Cursor& cursor, Cursor end);
std::uint32_t getCount(Cursor& cursor, Cursor end);
std::uint16_t getPathLength(Cursor& cursor, Cursor end);
// A 16-bit length and that many bytes.
std::string getPath(Cursor& cursor, Cursor end);
// The same bytes where they lie in the message, without a copy.
std::string_view getPathView(Cursor& cursor, Cursor end);
// A 32-bit length at `begin` and the text behind it; moves nothing.
std::string extractErrorMessage(Cursor begin, Cursor end);

// Bytes of one record of the value type when all its records have one size;
// nothing for variable-length records (byte arrays, waves, vectors).
std::optional<std::size_t> fixedRecordSize(std::uint32_t valueType) noexcept;

// Decodes the values behind the path into the event, whose value type and
// count are already set.
void setEventData(Cursor& cursor, Cursor end, QXEvent& event);

// Decodes whole value messages (type 15).
class ApiDeserializer {
 public:
  // The event's path is copied as the message carries it.
  static void fillEvent(SessionRawSequence const& message, QXEvent& event);
  static std::shared_ptr<QXEvent> makeEvent(SessionRawSequence const& message);
};

}  // namespace tolva
