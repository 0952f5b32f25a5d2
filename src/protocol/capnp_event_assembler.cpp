#include "protocol/capnp_event_assembler.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <span>

#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/error_kind.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/string_utils.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/vector_element.h"
#include "protocol/enum_conversions.h"
#include "protocol/sample_conversions.h"

namespace tolva {

namespace {

using V = tolva_capnp::Value;

constexpr std::size_t dataAreaBytes = QX_EVENT_DATA_SIZE;
// Room behind the fixed part of a vector frame.
constexpr std::size_t vectorBlockRoom = dataAreaBytes - offsetof(QXVectorData, data);
// The longest texts: the data area less the record's declared size and the NUL.
constexpr std::size_t maxByteArrayTs = dataAreaBytes - sizeof(QXByteArrayTS) - 1;
constexpr std::size_t maxByteArray = dataAreaBytes - sizeof(QXByteArray) - 1;
constexpr std::size_t maxErrorMessage = dataAreaBytes - sizeof(QXError);

// A record's text runs on past its four declared bytes into the data area,
// which the caller checked holds the text and its NUL: written through a plain
// pointer, not as an index into the declared array.
void copyTextIntoDataArea(unsigned char* bytes, char const* text, std::size_t length) {
  std::memcpy(bytes, text, length);
  bytes[length] = 0;
}

std::string const& errorsPath() {
  static std::string const& path = neverDestroyed<std::string>("/errors");
  return path;
}

[[noreturn]] void throwPathTooLong(std::string const& path) {
  BOOST_THROW_EXCEPTION(ApiLengthException(
      (boost::format("The node path '%1$.50s...' is too long (%2% bytes, max allowed is %3% bytes)") % path %
       path.size() % QX_MAX_PATH_LENGTH)
          .str()));
}

[[noreturn]] void throwMessageTooLong(std::size_t size) {
  BOOST_THROW_EXCEPTION(ApiLengthException((boost::format("Received a message containing %1% bytes of data. "
                                                          "Currently reception of messages longer than %2% bytes "
                                                          "is not supported.") %
                                            size % dataAreaBytes)
                                               .str()));
}

[[noreturn]] void throwInvalidElementType(unsigned type) {
  BOOST_THROW_EXCEPTION(ApiInternalException(
      (boost::format("Received vector data with type indentifier '%d', which is not a valid identifier (expected a "
                     "value in the range %d-%d).") %
       type % 0 % 8)
          .str()));
}

[[noreturn]] void throwUnknownAlternative() {
  BOOST_THROW_EXCEPTION(Exception("Value::Reader contains an unknown union alternative"));
}

std::string toUpper(std::string const& path) {
  std::string upper(path);
  auto const& classic = std::locale::classic();
  std::transform(upper.begin(), upper.end(), upper.begin(), [&classic](char c) { return std::toupper(c, classic); });
  return upper;
}

// Appends one fixed-size record when there is room for it.
template <class Record, class Fill>
std::optional<Advancement> appendOne(QXEvent& event, Fill&& fill) {
  auto room = freeSpace<Record>(event);
  if (room.empty()) {
    return std::nullopt;
  }
  fill(room.front());
  ++event.count;
  return 1;
}

// Appends as many list elements from `offset` on as there is room for.
template <class Record, class Schema, class List>
std::optional<Advancement> appendList(QXEvent& event, List list, std::uint64_t offset) {
  auto room = freeSpace<Record>(event);
  if (room.empty()) {
    return std::nullopt;
  }
  std::uint64_t const left = offset < list.size() ? list.size() - offset : 0;
  std::size_t const k = static_cast<std::size_t>(std::min<std::uint64_t>(left, room.size()));
  for (std::size_t i = 0; i < k; ++i) {
    CapnpTrait<Record, Schema>::fromCapnp(list[static_cast<unsigned>(offset + i)], room[i]);
  }
  event.count += static_cast<std::uint32_t>(k);
  return k;
}

std::optional<Advancement> appendString(QXEvent& event, capnp::Text::Reader text, std::uint64_t timestamp,
                                        QXAPIVersion_enum level) {
  if (event.count != 0) {
    return std::nullopt;
  }
  std::size_t const n = text.size();
  event.value.untyped = event.data;
  if (byteArrayPollDataIsTimestampless(level)) {
    if (n > maxByteArray) throwMessageTooLong(n);
    auto* record = event.value.byteArray;
    record->length = static_cast<std::uint32_t>(n);
    copyTextIntoDataArea(record->bytes, text.cStr(), n);
  } else {
    if (n > maxByteArrayTs) throwMessageTooLong(n);
    auto* record = event.value.byteArrayTS;
    record->timestamp = timestamp;
    record->length = static_cast<std::uint32_t>(n);
    copyTextIntoDataArea(record->bytes, text.cStr(), n);
  }
  event.count = 1;
  return 1;
}

std::optional<Advancement> appendVectorBlock(QXEvent& event, tolva_capnp::VectorData::Reader vector,
                                             std::uint64_t timestamp, std::uint64_t offset) {
  if (event.count != 0) {
    return std::nullopt;
  }
  unsigned const type = vector.getVectorElementType();
  std::size_t const elementSize = type > 8 ? 0 : getElementSize(static_cast<QXVectorElementType_enum>(type));
  if (elementSize == 0) {
    throwInvalidElementType(type);
  }
  std::size_t const capacity = vectorBlockRoom - vectorBlockRoom % elementSize;
  auto const blob = vector.getData();
  std::uint64_t const total = blob.size();
  std::uint64_t const start = std::min<std::uint64_t>(offset, total);
  std::size_t const length = static_cast<std::size_t>(std::min<std::uint64_t>(total - start, capacity));

  event.value.untyped = event.data;
  auto* frame = event.value.vectorData;
  std::memset(frame, 0, offsetof(QXVectorData, data));
  frame->timestamp = timestamp;
  frame->blockNumber = static_cast<std::uint32_t>(start / capacity);
  frame->totalElements = total / elementSize;
  frame->blockOffset = start / elementSize;
  frame->blockElements = static_cast<std::uint32_t>(length / elementSize);
  frame->elementType = static_cast<std::uint8_t>(type);
  frame->extraHeaderInfo = vector.getExtraHeaderInfo();
  if (length != 0) {
    std::memcpy(frame->data, blob.begin() + start, length);
  }
  event.count = 1;
  return length;
}

std::optional<Advancement> appendError(std::string const& path, QXEvent& event, tolva_capnp::Error::Reader error,
                                       std::uint64_t timestamp) {
  if (event.count != 0) {
    return std::nullopt;
  }
  detail::setEventPath(errorsPath(), event);
  std::string const nodePath = toUpper(path);
  if (nodePath.size() > QX_MAX_PATH_LENGTH) {
    throwPathTooLong(nodePath);
  }
  auto const message = error.getMessage();
  if (message.size() > maxErrorMessage) {
    throwMessageTooLong(message.size());
  }
  event.value.untyped = event.data;
  auto* record = event.value.error;
  std::memset(record, 0, offsetof(QXError, message));
  record->timestamp = timestamp;
  toRawByteArray(nodePath, std::span<char>(record->path, sizeof(record->path)));
  auto const category = error.getCategory();
  toRawByteArray(std::string_view(category.cStr(), std::min<std::size_t>(category.size(), 15)),
                 std::span<char>(record->category, sizeof(record->category)));
  record->code = error.getCode();
  ErrorKind kind{};
  CapnpTrait<ErrorKind, tolva_capnp::ErrorKind>::fromCapnp(error.getKind(), kind);
  record->kind = static_cast<std::uint32_t>(toQXErrorKind(kind));
  // A NUL inside the text ends it for every reader of the record.
  std::size_t const length = ::strnlen(message.cStr(), message.size());
  record->message.length = static_cast<std::uint32_t>(length);
  copyTextIntoDataArea(record->message.bytes, message.cStr(), length);
  event.count = 1;
  return 1;
}

}  // namespace

bool isTimestamplessApiLevel(QXAPIVersion_enum level) noexcept { return static_cast<int>(level) < 2; }

bool byteArrayPollDataIsTimestampless(QXAPIVersion_enum level) noexcept { return static_cast<int>(level) < 6; }

QXValueType_enum valueEnumfromCapnp(tolva_capnp::Value::Reader value, QXAPIVersion_enum level) {
  switch (value.which()) {
    case V::INT64: return isTimestamplessApiLevel(level) ? QXVT_INTEGER_DATA : QXVT_INTEGER_DATA_TS;
    case V::DOUBLE: return isTimestamplessApiLevel(level) ? QXVT_DOUBLE_DATA : QXVT_DOUBLE_DATA_TS;
    case V::COMPLEX: return QXVT_COMPLEX_DATA;
    case V::STRING: return byteArrayPollDataIsTimestampless(level) ? QXVT_BYTE_ARRAY : QXVT_BYTE_ARRAY_TS;
    case V::VECTOR_DATA: return static_cast<QXValueType_enum>(value.getVectorData().getValueType());
    case V::CNT_SAMPLE: return QXVT_CNT_SAMPLE;
    case V::TRIGGER_SAMPLE: return QXVT_TRIG_SAMPLE;
    case V::NONE: return QXVT_NONE;
    case V::STREAMING_ERROR: return QXVT_ERROR;
    case V::RHV_DEMOD_DATA: return QXVT_RHV_DEMODULATOR_VECTOR_DATA;
    case V::RHV_RESULT_LOGGER_DATA: return QXVT_RHV_RESULT_LOGGER_VECTOR_DATA;
    case V::VECTOR_CNT_SAMPLES: return QXVT_CNT_SAMPLE;
    case V::VECTOR_TRIGGER_SAMPLES: return QXVT_TRIG_SAMPLE;
    case V::LARGE_VECTOR_DATA: return static_cast<QXValueType_enum>(value.getLargeVectorData().getValueType());
  }
  throwUnknownAlternative();
}

void throwEmptyResponse() {
  logging::detail::LogRecord(logging::Severity::warning) << "Server returned an empty response, which is not allowed";
  BOOST_THROW_EXCEPTION(ApiInternalException("Received non-conformant response from server."));
}

namespace detail {

tolva_capnp::Value::Which memberOf(tolva_capnp::AnnotatedValue::Reader value) { return value.getValue().which(); }

void checkEventPathLength(std::string_view path) {
  if (path.size() > QX_MAX_PATH_LENGTH) {
    throwPathTooLong(toUpper(std::string(path)));
  }
}

void setEventPath(std::string_view path, QXEvent& event) {
  checkEventPathLength(path);
  // Upper-cased in place: a poll writes a path into every event it fills.
  static_assert(sizeof(event.path) > QX_MAX_PATH_LENGTH);
  std::copy(path.begin(), path.end(), event.path);
  event.path[path.size()] = '\0';
  std::use_facet<std::ctype<char>>(std::locale::classic()).toupper(event.path, event.path + path.size());
}

void beginEvent(std::string const& path, tolva_capnp::AnnotatedValue::Reader first, QXEvent& event,
                QXAPIVersion_enum level) {
  event.valueType = valueEnumfromCapnp(first.getValue(), level);
  event.count = 0;
  setEventPath(path, event);
  event.value.untyped = event.data;
}

std::optional<Advancement> appendToEvent(std::string const& path, tolva_capnp::AnnotatedValue::Reader annotated,
                                         std::uint64_t offset, QXEvent& event, QXAPIVersion_enum level) {
  std::uint64_t const timestamp = annotated.getMetadata().getTimestamp();
  auto const value = annotated.getValue();
  bool const plain = isTimestamplessApiLevel(level);
  switch (value.which()) {
    case V::INT64:
      if (plain) return appendOne<std::int64_t>(event, [&](std::int64_t& r) { r = value.getInt64(); });
      return appendOne<QXIntegerDataTS>(event, [&](QXIntegerDataTS& r) { r = {timestamp, value.getInt64()}; });
    case V::DOUBLE:
      if (plain) return appendOne<double>(event, [&](double& r) { r = value.getDouble(); });
      return appendOne<QXDoubleDataTS>(event, [&](QXDoubleDataTS& r) { r = {timestamp, value.getDouble()}; });
    case V::COMPLEX:
      return appendOne<QXComplexData>(event, [&](QXComplexData& r) {
        auto const c = value.getComplex();
        r = {timestamp, c.getReal(), c.getImag()};
      });
    case V::STRING: return appendString(event, value.getString(), timestamp, level);
    case V::VECTOR_DATA: return appendVectorBlock(event, value.getVectorData(), timestamp, offset);
    case V::CNT_SAMPLE:
      return appendOne<QXCntSample>(event, [&](QXCntSample& r) {
        CapnpTrait<QXCntSample, tolva_capnp::CntSample>::fromCapnp(value.getCntSample(), r);
      });
    case V::TRIGGER_SAMPLE:
      return appendOne<QXTrigSample>(event, [&](QXTrigSample& r) {
        CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::fromCapnp(value.getTriggerSample(), r);
      });
    case V::VECTOR_CNT_SAMPLES: return appendList<QXCntSample, tolva_capnp::CntSample>(event, value.getVectorCntSamples(), offset);
    case V::VECTOR_TRIGGER_SAMPLES:
      return appendList<QXTrigSample, tolva_capnp::TriggerSample>(event, value.getVectorTriggerSamples(), offset);
    case V::STREAMING_ERROR: return appendError(path, event, value.getStreamingError(), timestamp);
    case V::NONE: BOOST_THROW_EXCEPTION(QXInternalException("Unable to parse unsupported type Void."));
    case V::RHV_DEMOD_DATA:
      BOOST_THROW_EXCEPTION(QXInternalException("Parsing of demodulator data is not currently supported."));
    case V::RHV_RESULT_LOGGER_DATA:
      BOOST_THROW_EXCEPTION(QXInternalException("Parsing of result logger data is not currently supported."));
    case V::LARGE_VECTOR_DATA:
      BOOST_THROW_EXCEPTION(QXInternalException("Download of large vectors is not currently supported."));
  }
  throwUnknownAlternative();
}

}  // namespace detail

}  // namespace tolva
