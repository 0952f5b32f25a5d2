/*
 * Decodes received message payloads into error information and QXEvent records. The readers share
 * one cursor that advances field by field, with a length check before each read. For a value
 * message, fillEvent reads type, count and path, then setEventData picks the decoding by value
 * type: vector frames are rebuilt field by field into a fixed record layout, while other values
 * are copied as they arrived once their announced size is checked against the bytes present.
 */
#include "binmsg/api_deserializer.h"

#include <algorithm>
#include <cstring>

#include "base/errors/api_error_code.h"
#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/to_qx_result.h"
#include "base/logging/log_record.h"
#include "nodes/vector/element_code.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace {

constexpr std::uint16_t valueMessageType = 15;
// Where the element data starts within event.data; the header fields written below take offsets up
// to 43 and so lie before it.
constexpr std::size_t vectorRecordDataOffset = 296;
constexpr std::size_t maxVectorData = QX_EVENT_DATA_SIZE - vectorRecordDataOffset;

void need(Cursor cursor, Cursor end, std::size_t bytes) {
  // The order test comes first: a cursor past the end would give a negative distance, which the
  // cast turns into a huge size that passes.
  if (cursor > end || static_cast<std::size_t>(end - cursor) < bytes) {
    reportCorruptedData();
  }
}

template <class T>
T readLE(Cursor& cursor, Cursor end) {
  need(cursor, end, sizeof(T));
  T value{};
  // Copied rather than read through a cast pointer, since a field in the payload may start at any
  // address.
  std::memcpy(&value, cursor, sizeof(T));
  cursor += sizeof(T);
  return value;
}

template <class T>
void writeAt(unsigned char* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof(T));
}

bool isVectorType(std::uint32_t valueType) {
  return valueType == QXVT_VECTOR_DATA || (valueType >= QXVT_RHV_WAVEFORM_VECTOR_DATA &&
                                           valueType <= QXVT_RHV_DEMODULATOR_VECTOR_DATA);
}

// Rebuilds one vector frame: an 8-byte timestamp, a 16-bit frame size, then a 32-byte header
// followed by the element data. The frame size counts header and data together.
void setEventVectorData(Cursor& cursor, Cursor end, QXEvent& event) {
  auto* record = event.data;
  auto const timestamp = readLE<std::uint64_t>(cursor, end);
  auto const frameSize = readLE<std::uint16_t>(cursor, end);
  writeAt<std::uint64_t>(record, 0, timestamp);
  // These two sizes announce a failed transfer. The record still gets a complete header, with no
  // elements and the failure flag set, so that a reader of the event learns of it without an
  // exception.
  if (frameSize == 0 || frameSize == 4) {
    writeAt<std::uint32_t>(record, 8, 0);
    writeAt<std::uint32_t>(record, 12, 0);
    writeAt<std::uint64_t>(record, 16, 0);
    writeAt<std::uint64_t>(record, 24, 0);
    writeAt<std::uint32_t>(record, 32, 0);
    writeAt<std::uint8_t>(record, 36, QX_VECTOR_TRANSFER_FAILED);
    writeAt<std::uint8_t>(record, 37, 0);
    writeAt<std::uint32_t>(record, 40, 0);
    if (frameSize == 4) {
      need(cursor, end, 4);
      Cursor codeCursor = cursor;
      auto const code = readLE<std::uint16_t>(codeCursor, end);
      TOLVA_LOG(error) << "Error on vector read: " << getApiErrorMessage(toQxResult(qxcom::Nack{code}));
    } else {
      TOLVA_LOG(error) << "Found a vector transfer error by payload length 0, which will trigger a flag 0x02.";
    }
    return;
  }
  // The header is eight 32-bit fields: six are read, one is skipped and the last is read again.
  need(cursor, end, 32);
  auto const blocks = readLE<std::uint32_t>(cursor, end);
  auto const blockNumber = readLE<std::uint32_t>(cursor, end);
  auto const elementType = readLE<std::uint32_t>(cursor, end);
  auto const vectorBytes = readLE<std::uint32_t>(cursor, end);
  auto const transferError = readLE<std::uint32_t>(cursor, end);
  auto const offsetWords = readLE<std::uint32_t>(cursor, end);
  cursor += 4;  // not interpreted
  auto const extraHeader = readLE<std::uint32_t>(cursor, end);
  // A frame size under 32 wraps here, as 10 gives 4294967274, and the check that follows then
  // refuses it because the message holds fewer bytes.
  std::uint32_t const dataBytes = static_cast<std::uint32_t>(frameSize) - 32u;
  need(cursor, end, dataBytes);
  auto const elementSize = static_cast<std::uint32_t>(elementSizeOfCode(elementType));
  // An element type without a size must stop here, because the size divides the byte counts below.
  if (elementSize == 0) {
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  std::memcpy(record + vectorRecordDataOffset, cursor, dataBytes);
  cursor += dataBytes;

  // The frame gives its offset in 4-byte words, while the record wants it in elements.
  std::uint32_t const offsetBytes = 4u * offsetWords;
  // A block reaching past the announced vector holds only the vector's rest;
  // a block starting beyond it holds nothing (the rest must not wrap round).
  std::uint64_t const blockEnd = static_cast<std::uint64_t>(dataBytes) + offsetBytes;
  std::uint32_t blockBytes = dataBytes;
  if (blockEnd > vectorBytes) {
    // With a 100-byte vector, 20 offset words and 32 data bytes, the block would end at 112, so
    // only 100 - 80 = 20 bytes count; at 2 bytes an element that is 10 elements.
    blockBytes = offsetBytes < vectorBytes ? vectorBytes - offsetBytes : 0;
  }
  std::uint32_t const blockElements = blockBytes / elementSize;
  writeAt<std::uint32_t>(record, 8, 0);
  writeAt<std::uint32_t>(record, 12, blockNumber);
  writeAt<std::uint64_t>(record, 16, vectorBytes / elementSize);
  writeAt<std::uint64_t>(record, 24, offsetBytes / elementSize);
  writeAt<std::uint32_t>(record, 32, blockElements);
  std::uint8_t flags = 0;
  // Blocks are numbered from 0: of 3 blocks, number 2 is the last.
  if (blockNumber + 1 == blocks) flags |= QX_VECTOR_LAST_FRAME;
  if (transferError != 0) flags |= QX_VECTOR_TRANSFER_FAILED;
  writeAt<std::uint8_t>(record, 36, flags);
  writeAt<std::uint8_t>(record, 37, static_cast<std::uint8_t>(elementType));
  writeAt<std::uint32_t>(record, 40, extraHeader);

  if (elementType == QX_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    auto const* text = reinterpret_cast<char const*>(record + vectorRecordDataOffset);
    // The search stays within the data area even when the element count is larger, since that
    // count is only checked further down.
    auto const searched = std::min<std::size_t>(blockElements, maxVectorData);
    auto const* nul = static_cast<char const*>(std::memchr(text, 0, searched));
    if (nul != nullptr) {
      TOLVA_LOG(warning) << "Vector frame of type ASCIIZ contains null-characters (" << event.path
                         << "). The number of vector elements (" << blockElements
                         << ") does not match the string length (" << (nul - text) << ").";
    }
    // The terminator needs one free byte: a count equal to maxVectorData would put the zero just
    // past the event's data.
    if (blockElements >= maxVectorData) {
      BOOST_THROW_EXCEPTION(ApiLengthException());
    }
    record[vectorRecordDataOffset + blockElements] = 0;
  }
}

}  // namespace

std::uint16_t getErrorCode(Cursor& cursor, Cursor end) { return readLE<std::uint16_t>(cursor, end); }
std::uint16_t getValueType(Cursor& cursor, Cursor end) { return readLE<std::uint16_t>(cursor, end); }
std::uint32_t getCount(Cursor& cursor, Cursor end) { return readLE<std::uint32_t>(cursor, end); }
std::uint16_t getPathLength(Cursor& cursor, Cursor end) { return readLE<std::uint16_t>(cursor, end); }

std::string_view getPathView(Cursor& cursor, Cursor end) {
  auto const length = getPathLength(cursor, end);
  need(cursor, end, length);
  // The view points into the message's buffer and must not outlive it; getPath makes the copy for
  // callers that keep the text.
  std::string_view const path(reinterpret_cast<char const*>(cursor), length);
  cursor += length;
  return path;
}

std::string getPath(Cursor& cursor, Cursor end) { return std::string(getPathView(cursor, end)); }

std::string extractErrorMessage(Cursor begin, Cursor end) {
  auto const length = readLE<std::uint32_t>(begin, end);
  need(begin, end, length);
  return std::string(reinterpret_cast<char const*>(begin), length);
}

ErrorInformation getErrorInformation(SessionRawSequence const& message) {
  Cursor cursor = message.start();
  Cursor const end = message.end();
  ErrorInformation info;
  info.code = getErrorCode(cursor, end);
  // Two bytes hold just the code. Anything longer must carry a complete 32-bit text length as
  // well, or it is reported as corrupted.
  if (message.length() > 2) {
    auto text = extractErrorMessage(cursor, end);
    if (!text.empty()) {
      info.text = std::move(text);
    }
  }
  return info;
}

std::uint16_t getErrorCode(SessionRawSequence const& message) {
  Cursor cursor = message.start();
  return getErrorCode(cursor, message.end());
}

std::optional<std::size_t> fixedRecordSize(std::uint32_t valueType) noexcept {
  switch (valueType) {
    case QXVT_DOUBLE_DATA: return sizeof(double);
    case QXVT_INTEGER_DATA: return sizeof(std::int64_t);
    case QXVT_DEMOD_SAMPLE: return sizeof(QXDemodSample);
    case QXVT_AUXIN_SAMPLE: return sizeof(QXAuxInSample);
    case QXVT_DIO_SAMPLE: return sizeof(QXDIOSample);
    case QXVT_TREE_CHANGE: return sizeof(TreeChange);
    case QXVT_DOUBLE_DATA_TS: return sizeof(QXDoubleDataTS);
    case QXVT_INTEGER_DATA_TS: return sizeof(QXIntegerDataTS);
    case QXVT_COMPLEX_DATA: return sizeof(QXComplexData);
    case QXVT_CNT_SAMPLE: return sizeof(QXCntSample);
    case QXVT_TRIG_SAMPLE: return sizeof(QXTrigSample);
    case QXVT_TREE_CHANGE_DATA: return sizeof(QXTreeChangeData);
    case QXVT_ASYNC_REPLY: return sizeof(QXAsyncReply);
    case QXVT_IMPEDANCE_SAMPLE: return sizeof(QXImpedanceSample);
    // Without a fixed size, setEventData cannot check by multiplying with the count and uses its
    // own test for byte arrays.
    default: return std::nullopt;
  }
}

void setEventData(Cursor& cursor, Cursor end, QXEvent& event) {
  if (cursor > end) {
    reportCorruptedData();
  }
  // The pointer aims into this same event, so a bytewise copy of the event would still point at
  // the original's data.
  event.value.untyped = event.data;
  if (isVectorType(event.valueType)) {
    setEventVectorData(cursor, end, event);
    return;
  }
  auto const bytes = static_cast<std::size_t>(end - cursor);
  if (bytes > QX_EVENT_DATA_SIZE) {
    TOLVA_LOG(error) << "Node data larger than max event size";
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  // The count comes from the peer: records it announces must have arrived,
  // or a reader of the event would take stale bytes for values.
  if (auto const size = fixedRecordSize(event.valueType)) {
    // Widened to 64 bits because a large count times the record size could overflow 32. Three
    // doubles need 24 bytes; more may be present, fewer not.
    if (static_cast<std::uint64_t>(event.count) * *size > bytes) {
      reportCorruptedData();
    }
  } else if (event.count > 0 && (event.valueType == QXVT_BYTE_ARRAY || event.valueType == QXVT_BYTE_ARRAY_TS)) {
    // The 32-bit length is the last field of either header, at offset 0 or 8.
    std::size_t const header = event.valueType == QXVT_BYTE_ARRAY ? 4 : 12;
    Cursor lengthAt = cursor + header - 4;
    // The header test must come first, or the subtraction could wrap. With 10 bytes and a 4-byte
    // header, a length of up to 6 is accepted.
    if (bytes < header || readLE<std::uint32_t>(lengthAt, end) > bytes - header) {
      reportCorruptedData();
    }
  }
  if (bytes > 0) {
    std::memcpy(event.data, cursor, bytes);
  }
}

// Type and count are stored before setEventData runs, because it reads both from the event.
void ApiDeserializer::fillEvent(SessionRawSequence const& message, QXEvent& event) {
  if (toNumber(message.type()) != valueMessageType) {
    BOOST_THROW_EXCEPTION(Exception("The message sequence contents do not represent a node value."));
  }
  Cursor cursor = message.start();
  Cursor const end = message.end();
  event.valueType = getValueType(cursor, end);
  event.count = getCount(cursor, end);
  auto const pathLength = getPathLength(cursor, end);
  // A path as long as the array is refused too, since the terminating zero needs the last byte.
  if (pathLength >= sizeof(event.path)) {
    BOOST_THROW_EXCEPTION(Exception("The node path contained in the message sequence is too large."));
  }
  need(cursor, end, pathLength);
  std::memcpy(event.path, cursor, pathLength);
  event.path[pathLength] = '\0';
  cursor += pathLength;
  setEventData(cursor, end, event);
}

std::shared_ptr<QXEvent> ApiDeserializer::makeEvent(SessionRawSequence const& message) {
  auto event = std::make_shared<QXEvent>();
  // Bytes that the message does not fill then read as zero.
  std::memset(event.get(), 0, sizeof(QXEvent));
  fillEvent(message, *event);
  return event;
}

}  // namespace tolva
