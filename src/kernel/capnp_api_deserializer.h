#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <capnp/capability.h>

#include "async/garbage_collector.h"
#include "base/utils/json_string.h"
#include "connection/stream_value.h"
#include "connection/sync_timestamp.h"
#include "protocol/capnp_event_assembler.h"
#include "protocol/generic_get_response.h"
#include "protocol/lazy_node_event.h"
#include "tolva/qx_records.h"

namespace tolva::kernel {

// The readers of a kernel session's replies: typed values with their time
// stamps, listings, the value a set reports back, and node events converted
// only when polled. It is also where an Error inside a reply becomes an
// exception. Replies are read in place, never copied; the event filling comes
// from the protocol layer's deserializer, whose API level this one carries.
class CapnpApiDeserializer : public tolva::CapnpApiDeserializer {
 public:
  // The value a set reports for its node: int64, double or complex; empty
  // when the node's value is not a number.
  using SetOutcome = std::optional<std::variant<long, double, std::complex<double>>>;

  using tolva::CapnpApiDeserializer::CapnpApiDeserializer;

  // Element 0 of a read, converted. Integer from a double rounds half away
  // from zero and warns when that loses precision.
  template <class T>
  static T convertTo(tolva_capnp::AnnotatedValue::Reader value);

  static tolva_capnp::GenericGetResponse parseResponse(capnp::Response<tolva_capnp::Session::GetValueResults> response);
  static tolva_capnp::GenericGetResponse parseResponse(
      capnp::Response<tolva_capnp::Session::DeprecatedGetValuesResults> response);

  // QXIntegerDataTS, QXDoubleDataTS, std::complex<double>,
  // std::vector<unsigned char> or SyncTimestamp from the first result.
  template <class T>
  static T parseResponse(tolva_capnp::GenericGetResponse const& response);

  // The value of a set reply: the last result; of several errors the last is
  // thrown and the earlier ones logged.
  static tolva_capnp::AnnotatedValue::Reader accessValue(
      capnp::Response<tolva_capnp::Session::SetValueResults> const& response);
  static tolva_capnp::AnnotatedValue::Reader accessValue(
      capnp::Response<tolva_capnp::Session::DeprecatedSetValue2Results> const& response);
  static SetOutcome parseResponse(capnp::Response<tolva_capnp::Session::SetValueResults> response);
  static SetOutcome parseResponse(capnp::Response<tolva_capnp::Session::DeprecatedSetValue2Results> response);

  // Success, or the server's error.
  static void parseResponse(capnp::Response<tolva_capnp::Session::DeprecatedSetValueResults> response);
  static void parseResponse(capnp::Response<tolva_capnp::Session::SubscribeResults> response);

  static std::vector<std::string> parseResponse(capnp::Response<tolva_capnp::Session::ListNodesResults> response);
  static JsonString parseResponse(capnp::Response<tolva_capnp::Session::ListNodesJsonResults> response);

  // One lazily converted event per result, sharing the reply, which the
  // collector destroys on its loop when the last event is gone.
  static std::vector<std::unique_ptr<LazyNodeEvent>> lazilyParseResponse(
      capnp::Response<tolva_capnp::Session::GetValueResults> response, kj_asio::GarbageCollector& collector);
  static std::vector<std::unique_ptr<LazyNodeEvent>> lazilyParseResponse(
      capnp::Response<tolva_capnp::Session::DeprecatedGetValuesResults> response,
      kj_asio::GarbageCollector& collector);

  // Throws ApiNotFoundException for code 0x4003, ApiServerException otherwise.
  [[noreturn]] static void rethrowServerError(tolva_capnp::Error::Reader error);

  // The printable name of a Value member, as refusals name it.
  static char const* printableTypeName(tolva_capnp::Value::Which which);
};

template <>
long CapnpApiDeserializer::convertTo<long>(tolva_capnp::AnnotatedValue::Reader value);
template <>
double CapnpApiDeserializer::convertTo<double>(tolva_capnp::AnnotatedValue::Reader value);
template <>
std::complex<double> CapnpApiDeserializer::convertTo<std::complex<double>>(tolva_capnp::AnnotatedValue::Reader value);
template <>
std::vector<unsigned char> CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(
    tolva_capnp::AnnotatedValue::Reader value);
template <>
SyncTimestamp CapnpApiDeserializer::convertTo<SyncTimestamp>(tolva_capnp::AnnotatedValue::Reader value);
template <>
CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(
    tolva_capnp::AnnotatedValue::Reader value);
template <>
QXIntegerDataTS CapnpApiDeserializer::convertTo<QXIntegerDataTS>(tolva_capnp::AnnotatedValue::Reader value);
template <>
QXDoubleDataTS CapnpApiDeserializer::convertTo<QXDoubleDataTS>(tolva_capnp::AnnotatedValue::Reader value);

}  // namespace tolva::kernel
