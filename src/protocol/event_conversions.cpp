/*
 * Converts poll events and assembled vectors into annotated Cap'n Proto values. For an event, the
 * path is lower-cased into fresh metadata, then the value type selects which record pointer is
 * read and which union member is written. Vectors from all three sources go through setVector, so
 * they share one encoding. The result variant wraps the event conversion and turns a library
 * exception into the err member instead of letting it reach the caller.
 */
#include "protocol/event_conversions.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {
namespace {

// Sent as the value type of every vector, whatever its element type.
constexpr std::uint16_t vectorDataValueType = 67;

std::string lowerCasePath(QXEvent const& event) {
  // The search is bounded by the array because a path that fills it completely has no NUL; the
  // whole array is then the path.
  auto const* end = static_cast<char const*>(std::memchr(event.path, 0, sizeof(event.path)));
  std::string path(event.path, end != nullptr ? end : event.path + sizeof(event.path));
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path;
}

// The bytes of a byte-string record, which must lie inside the event's data area.
std::string byteString(QXEvent const& event, unsigned char const* bytes, std::uint32_t length) {
  // The room from the first byte to the end of the data area. With 100 bytes left, a length of 100
  // passes and 101 throws.
  auto const available = static_cast<std::size_t>(event.data + QX_EVENT_DATA_SIZE - bytes);
  if (bytes < event.data || length > available) {
    BOOST_THROW_EXCEPTION(QXIOException("Byte array of " + std::to_string(length) +
                                        " bytes does not fit into the event."));
  }
  return std::string(reinterpret_cast<char const*>(bytes), length);
}

void setVector(CoreVectorData const& vector, tolva_capnp::Value::Builder value) {
  auto out = value.initVectorData();
  out.setValueType(vectorDataValueType);
  // The schema field holds one byte, so only the low eight bits of the element type are kept:
  // 0x0103 would go out as 0x03.
  out.setVectorElementType(static_cast<std::uint8_t>(vector.elementType & 0xff));
  // A vector without a buffer leaves the data field unset, which reads back as empty. Otherwise
  // setData copies the bytes into the message, so the vector may be released afterwards.
  if (auto const& bytes = vector.vectorData()) {
    out.setData(kj::arrayPtr(bytes->data(), bytes->size()));
  }
}

}  // namespace

// Reads the first record without looking at the event's count, so the event must hold at least
// one. Types without a time stamp leave the metadata's timestamp at its default. The path is
// written before the type is checked, so after a throw `out` is partly filled.
void CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>::toCapnp(QXEvent const& event,
                                                                tolva_capnp::AnnotatedValue::Builder out) {
  auto metadata = out.initMetadata();
  metadata.setPath(lowerCasePath(event));
  auto value = out.initValue();
  auto const& record = event.value;
  switch (event.valueType) {
    case QXVT_DOUBLE_DATA:
      value.setDouble(*record.doubleData);
      return;
    case QXVT_INTEGER_DATA:
      value.setInt64(*record.integerData);
      return;
    case QXVT_BYTE_ARRAY:
      value.setString(byteString(event, record.byteArray->bytes, record.byteArray->length));
      return;
    case QXVT_DOUBLE_DATA_TS:
      metadata.setTimestamp(record.doubleDataTS->timestamp);
      value.setDouble(record.doubleDataTS->value);
      return;
    case QXVT_INTEGER_DATA_TS:
      metadata.setTimestamp(record.integerDataTS->timestamp);
      value.setInt64(record.integerDataTS->value);
      return;
    case QXVT_COMPLEX_DATA: {
      metadata.setTimestamp(record.complexData->timestamp);
      auto complex = value.initComplex();
      complex.setReal(record.complexData->real);
      complex.setImag(record.complexData->imag);
      return;
    }
    case QXVT_BYTE_ARRAY_TS:
      metadata.setTimestamp(record.byteArrayTS->timestamp);
      value.setString(byteString(event, record.byteArrayTS->bytes, record.byteArrayTS->length));
      return;
    case QXVT_VECTOR_DATA: {
      // A frame that does not complete a vector leaves it empty: no bytes, type 0.
      CoreVectorData vector;
      vector.updateFrom(*record.vectorData);
      setVector(vector, value);
      return;
    }
    default:
      break;
  }
  std::string const message = "Unsupported valueType in QXEvent: " + std::to_string(event.valueType);
  TOLVA_LOG(error) << message;
  BOOST_THROW_EXCEPTION(
      QXIOException(message + ". Conversion to AnyNodeContent not yet implemented.", QX_ERROR_INVALID_ARGUMENT));
}

void CapnpTrait<CoreVectorData, tolva_capnp::AnnotatedValue>::toCapnp(CoreVectorData const& vector,
                                                                       tolva_capnp::AnnotatedValue::Builder out) {
  setVector(vector, out.initValue());
}

void CapnpTrait<CoreVectorDataExtended, tolva_capnp::AnnotatedValue>::toCapnp(
    CoreVectorDataExtended const& vector, tolva_capnp::AnnotatedValue::Builder out) {
  // initMetadata replaces metadata set earlier, so a timestamp has to be set after this call.
  out.initMetadata().setPath(vector.path);
  setVector(vector, out.initValue());
}

void CapnpTrait<QXEvent, tolva_capnp::Result<tolva_capnp::AnnotatedValue, tolva_capnp::Error>>::toCapnp(
    QXEvent const& event, tolva_capnp::Result<tolva_capnp::AnnotatedValue, tolva_capnp::Error>::Builder out) {
  try {
    auto annotated = out.initOk();
    annotated.initMetadata().setPath(lowerCasePath(event));
    CapnpTrait<QXEvent, tolva_capnp::AnnotatedValue>::toCapnp(event, annotated);
  } catch (Exception const& e) {
    // Ok and err share a union, so this drops the partly filled value. Only the library's own
    // Exception is handled; others, such as std::bad_alloc, propagate to the caller.
    auto error = out.initErr();
    error.setCode(static_cast<std::uint32_t>(e.code().value()));
    error.setCategory(e.code().category().name());
    error.setMessage(e.what());
    error.setKind(static_cast<tolva_capnp::ErrorKind>(static_cast<std::uint16_t>(getKind(e))));
  }
}

}  // namespace tolva
