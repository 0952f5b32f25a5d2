/*
 * Turns the replies of session calls into plain C++ values, or into an exception when a result is
 * missing or carries a server error. Both kinds of get reply are first wrapped as a
 * GenericGetResponse, whose first element then goes through convertTo. Set replies that report a
 * value pass through accessValue into the same convertTo, which decides what wire type may become
 * what C++ type. Readers point into the reply, so a conversion has to finish while the reply is
 * alive; the lazy path instead hands the reply to a collector and lets its events share it.
 */
#include "kernel/capnp_api_deserializer.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

#include <boost/format.hpp>

#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "kernel/capnp_lazy_node_event.h"

namespace tolva::kernel {

using tolva_capnp::AnnotatedValue;
using tolva_capnp::Value;

namespace {

// Copies the text, so the string may outlive the reply. The copy goes through cStr and therefore
// ends at the first zero byte.
std::string textOf(capnp::Text::Reader text) { return std::string(text.cStr()); }

std::string pathOf(AnnotatedValue::Reader value) { return textOf(value.getMetadata().getPath()); }

// `requested` is printed as given, while the actual type is looked up: a STRING read as an integer
// is reported as capnp::Text::Reader against int64_t.
[[noreturn]] void throwUnexpectedType(AnnotatedValue::Reader value, char const* requested) {
  auto const message = boost::format(
                           "Cannot get the value at path '%1%' as a %2% because it is of type %3% and the two types are "
                           "incompatible") %
                       pathOf(value) % requested % CapnpApiDeserializer::printableTypeName(value.getValue().which());
  BOOST_THROW_EXCEPTION(ApiInternalException(message.str()));
}

// The nearest integer, halves away from zero. NaN gives 0 and values beyond
// the int64 range its limits: no integer stands for them.
long roundToLong(double value) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) {
    return 0;
  }
  auto const rounded = std::round(value);
  // The limit is 2^63, which a double holds exactly, whereas the largest int64, 2^63 - 1, has no
  // double of its own. Hence >=: 2^63 itself no longer fits.
  if (rounded >= 9223372036854775808.0) {
    return std::numeric_limits<long>::max();
  }
  // -2^63 is a valid int64, so this comparison is strict and that value goes through the cast.
  if (rounded < -9223372036854775808.0) {
    return std::numeric_limits<long>::min();
  }
  return static_cast<long>(rounded);
}

// An unset pointer field reads as an empty default in Cap'n Proto, so without this check a missing
// result would pass for a real one. A list that is set but empty gets through; callers that need
// an element check the size themselves.
template <class Reply>
void checkResultSet(Reply const& reply) {
  if (!reply.hasResult()) {
    throwEmptyResponse();
  }
}

// The one result a typed read takes; an empty list is as empty as no list.
AnnotatedValue::Reader firstValue(tolva_capnp::GenericGetResponse const& response) {
  if (!response.hasOutcome() || response.outcome().size() == 0) {
    throwEmptyResponse();
  }
  // Results after element 0 are ignored. The reader returned points into `response`. The error
  // lambda never returns, so its return type is spelled out to match the first one.
  return tolva_capnp::detail::doVisit(response.outcome()[0], utils::ts::overloaded{
                                                               [](AnnotatedValue::Reader value) { return value; },
                                                               [](tolva_capnp::Error::Reader error) -> AnnotatedValue::Reader {
                                                                 CapnpApiDeserializer::rethrowServerError(error);
                                                               },
                                                           });
}

template <class Reply>
std::vector<std::unique_ptr<LazyNodeEvent>> lazily(capnp::Response<Reply>&& response,
                                                   kj_asio::GarbageCollector& collector) {
  checkResultSet(response);
  // Read before the reply is moved away below; after that `response` can no longer be asked.
  auto const count = response.getResult().size();
  using Response = capnp::Response<Reply>;
  kj_asio::CrossThreadSharedPtr<Response> shared(
      collector.doTakeIntoCustody(std::make_unique<Response>(std::move(response))));
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  events.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // The index alone tells the events apart: three results give events 0, 1 and 2 over one reply.
    // Error elements are not looked for here, and an empty list gives an empty vector, not an
    // exception.
    events.push_back(std::make_unique<CapnProtoLazyNodeEvent<Response>>(shared, i));
  }
  return events;
}

}  // namespace

// The conversions also call this for its exception alone, to refuse a member it does not know. The
// switch has no default, so a compiler that warns about unhandled enumerators points out a member
// newly added to the schema.
char const* CapnpApiDeserializer::printableTypeName(Value::Which which) {
  switch (which) {
    case Value::INT64:
      return "int64_t";
    case Value::DOUBLE:
      return "double";
    case Value::COMPLEX:
      return "tolva_capnp::Complex::Reader";
    case Value::STRING:
      return "capnp::Text::Reader";
    case Value::VECTOR_DATA:
      return "tolva_capnp::VectorData::Reader";
    case Value::CNT_SAMPLE:
      return "tolva_capnp::CntSample::Reader";
    case Value::TRIGGER_SAMPLE:
      return "tolva_capnp::TriggerSample::Reader";
    case Value::NONE:
      return "tolva_capnp::Void::Reader";
    case Value::STREAMING_ERROR:
      return "tolva_capnp::Error::Reader";
    case Value::RHV_DEMOD_DATA:
      return "tolva_capnp::RhvDemodulatorVectorData::Reader";
    case Value::RHV_RESULT_LOGGER_DATA:
      return "tolva_capnp::RhvResultLoggerVectorData::Reader";
    case Value::VECTOR_CNT_SAMPLES:
      return "capnp::List<tolva_capnp::CntSample, capnp::Kind::STRUCT>::Reader";
    case Value::VECTOR_TRIGGER_SAMPLES:
      return "capnp::List<tolva_capnp::TriggerSample, capnp::Kind::STRUCT>::Reader";
    case Value::LARGE_VECTOR_DATA:
      return "tolva_capnp::LargeVectorData::Reader";
  }
  BOOST_THROW_EXCEPTION(Exception("Value::Reader contains an unknown union alternative"));
}

void CapnpApiDeserializer::rethrowServerError(tolva_capnp::Error::Reader error) {
  // Copied before the throw, because the exception may outlive the reply that `error` points into.
  auto const message = textOf(error.getMessage());
  if (error.getCode() == QX_WARNING_NOTFOUND) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(message));
  }
  BOOST_THROW_EXCEPTION(ApiServerException(static_cast<QXResult_enum>(error.getCode()), message));
}

// Every conversion first checks that the member is known, so an unknown one
// fails the same way whatever was asked for.
template <>
long CapnpApiDeserializer::convertTo<long>(AnnotatedValue::Reader value) {
  auto const v = value.getValue();
  switch (v.which()) {
    case Value::INT64:
      return v.getInt64();
    case Value::DOUBLE: {
      auto const d = v.getDouble();
      auto const rounded = roundToLong(d);
      // Compares the result with the original: 4.0 gives 4 silently, 2.5 gives 3 with a warning,
      // and 1e30, cut to the int64 limit, warns too. The rounded value is returned either way.
      if (!almostEqual(static_cast<double>(rounded), d)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%f", d);
        TOLVA_LOG(warning) << "Getting the double value " << buffer << " from path '" << pathOf(value)
                           << "' as an integer loses precision.";
      }
      return rounded;
    }
    default:
      // The name is dropped; the call is here to throw on an unknown member.
      printableTypeName(v.which());
      throwUnexpectedType(value, "int64_t");
  }
}

template <>
double CapnpApiDeserializer::convertTo<double>(AnnotatedValue::Reader value) {
  auto const v = value.getValue();
  switch (v.which()) {
    case Value::INT64:
      // Exact up to 2^53 in magnitude; beyond that the nearest double is taken without a warning,
      // so 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.getInt64());
    case Value::DOUBLE:
      return v.getDouble();
    default:
      printableTypeName(v.which());
      // The timed read converts through this function too, so a plain double read is refused under
      // the same name.
      throwUnexpectedType(value, "QXDoubleDataTS");
  }
}

template <>
std::complex<double> CapnpApiDeserializer::convertTo<std::complex<double>>(AnnotatedValue::Reader value) {
  auto const v = value.getValue();
  // Real numbers are not widened: an INT64 or DOUBLE value is refused here, not returned with a
  // zero imaginary part.
  if (v.which() == Value::COMPLEX) {
    auto const c = v.getComplex();
    return {c.getReal(), c.getImag()};
  }
  printableTypeName(v.which());
  throwUnexpectedType(value, "std::complex<double>");
}

template <>
std::vector<unsigned char> CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(AnnotatedValue::Reader value) {
  auto const v = value.getValue();
  if (v.which() == Value::STRING) {
    auto const text = v.getString();
    // Taken by range and not through cStr, so zero bytes inside the text are kept and the
    // terminator is left out.
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  printableTypeName(v.which());
  throwUnexpectedType(value, "std::vector<unsigned char>");
}

template <>
SyncTimestamp CapnpApiDeserializer::convertTo<SyncTimestamp>(AnnotatedValue::Reader value) {
  // Reads only the metadata, so a value of whatever type will do.
  return SyncTimestamp{DeviceSerial::fromPath(pathOf(value)), value.getMetadata().getTimestamp()};
}

template <>
CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(
    AnnotatedValue::Reader value) {
  auto const v = value.getValue();
  switch (v.which()) {
    case Value::INT64:
      // The alternative is chosen by position, so these indexes must follow the order of the
      // variant in SetOutcome: long, double, complex.
      return SetOutcome(std::in_place, std::in_place_index<0>, v.getInt64());
    case Value::DOUBLE:
      return SetOutcome(std::in_place, std::in_place_index<1>, v.getDouble());
    case Value::COMPLEX: {
      auto const c = v.getComplex();
      return SetOutcome(std::in_place, std::in_place_index<2>, std::complex<double>(c.getReal(), c.getImag()));
    }
    default:
      // Separates two cases: an unknown member throws here, while a known one that is not a
      // number, such as STRING, goes on to the empty outcome.
      printableTypeName(v.which());
      return std::nullopt;
  }
}

template <>
QXIntegerDataTS CapnpApiDeserializer::convertTo<QXIntegerDataTS>(AnnotatedValue::Reader value) {
  // Type check, rounding and warning come from the plain long conversion, so timed and untimed
  // reads behave alike.
  return QXIntegerDataTS{value.getMetadata().getTimestamp(), convertTo<long>(value)};
}

template <>
QXDoubleDataTS CapnpApiDeserializer::convertTo<QXDoubleDataTS>(AnnotatedValue::Reader value) {
  return QXDoubleDataTS{value.getMetadata().getTimestamp(), convertTo<double>(value)};
}

// Refuses only a reply without a list; an empty list is wrapped and refused later, when a typed
// read asks for its first value.
tolva_capnp::GenericGetResponse CapnpApiDeserializer::parseResponse(
    capnp::Response<tolva_capnp::Session::GetValueResults> response) {
  checkResultSet(response);
  return tolva_capnp::GenericGetResponse(std::move(response));
}

tolva_capnp::GenericGetResponse CapnpApiDeserializer::parseResponse(
    capnp::Response<tolva_capnp::Session::DeprecatedGetValuesResults> response) {
  checkResultSet(response);
  return tolva_capnp::GenericGetResponse(std::move(response));
}

template <class T>
T CapnpApiDeserializer::parseResponse(tolva_capnp::GenericGetResponse const& response) {
  // The reader from firstValue is converted before it can outlast `response`.
  return convertTo<T>(firstValue(response));
}

// The template body is visible only in this source file, so callers elsewhere can link only
// against the types instantiated here. Another result type needs its own line as well as a
// convertTo specialization.
template QXIntegerDataTS CapnpApiDeserializer::parseResponse<QXIntegerDataTS>(tolva_capnp::GenericGetResponse const&);
template QXDoubleDataTS CapnpApiDeserializer::parseResponse<QXDoubleDataTS>(tolva_capnp::GenericGetResponse const&);
template std::complex<double> CapnpApiDeserializer::parseResponse<std::complex<double>>(
    tolva_capnp::GenericGetResponse const&);
template std::vector<unsigned char> CapnpApiDeserializer::parseResponse<std::vector<unsigned char>>(
    tolva_capnp::GenericGetResponse const&);
template SyncTimestamp CapnpApiDeserializer::parseResponse<SyncTimestamp>(tolva_capnp::GenericGetResponse const&);

AnnotatedValue::Reader CapnpApiDeserializer::accessValue(
    capnp::Response<tolva_capnp::Session::SetValueResults> const& response) {
  checkResultSet(response);
  auto const results = response.getResult();
  if (results.size() == 0) {
    throwEmptyResponse();
  }
  // Holds the latest error while the loop goes over every result. For error A, a value, error B: A
  // is held, then logged when B replaces it, and B is thrown. One error thus fails the whole set,
  // even if the last result is a value.
  kj::Maybe<tolva_capnp::Error::Reader> held;
  for (auto const element : results) {
    if (element.which() != tolva_capnp::ValueResult::ERR) {
      continue;
    }
    KJ_IF_MAYBE (earlier, held) {
      TOLVA_LOG(error) << textOf(earlier->getMessage());
    }
    held = element.getErr();
  }
  KJ_IF_MAYBE (error, held) {
    rethrowServerError(*error);
  }
  // No element is an error once this point is reached; the error lambda is there because the
  // visitor has to accept both members.
  return tolva_capnp::detail::doVisit(results[results.size() - 1],
                                      utils::ts::overloaded{
                                          [](AnnotatedValue::Reader value) { return value; },
                                          [](tolva_capnp::Error::Reader error) -> AnnotatedValue::Reader {
                                            rethrowServerError(error);
                                          },
                                      });
}

// This reply carries a single result and not a list, so there is no size to check and no earlier
// error to log.
AnnotatedValue::Reader CapnpApiDeserializer::accessValue(
    capnp::Response<tolva_capnp::Session::DeprecatedSetValue2Results> const& response) {
  checkResultSet(response);
  return tolva_capnp::detail::doVisit(response.getResult(),
                                      utils::ts::overloaded{
                                          [](AnnotatedValue::Reader value) { return value; },
                                          [](tolva_capnp::Error::Reader error) -> AnnotatedValue::Reader {
                                            rethrowServerError(error);
                                          },
                                      });
}

CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::parseResponse(
    capnp::Response<tolva_capnp::Session::SetValueResults> response) {
  // `response` is a parameter held by value, so it outlives the reader, and the outcome is a copy
  // free of it.
  return convertTo<SetOutcome>(accessValue(response));
}

CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::parseResponse(
    capnp::Response<tolva_capnp::Session::DeprecatedSetValue2Results> response) {
  return convertTo<SetOutcome>(accessValue(response));
}

namespace {
// Serves two reply types whose results are different union types, which is why the member is
// compared as a number. Both must keep `err` as member 1; whatever else is set counts as success.
template <class Reply>
void parseVoidReply(Reply const& response) {
  checkResultSet(response);
  auto const result = response.getResult();
  // Member 1 is `err`; an `err` without its record counts as success.
  if (static_cast<unsigned>(result.which()) == 1 && result.hasErr()) {
    CapnpApiDeserializer::rethrowServerError(result.getErr());
  }
}
}  // namespace

void CapnpApiDeserializer::parseResponse(capnp::Response<tolva_capnp::Session::DeprecatedSetValueResults> response) {
  parseVoidReply(response);
}

void CapnpApiDeserializer::parseResponse(capnp::Response<tolva_capnp::Session::SubscribeResults> response) {
  parseVoidReply(response);
}

std::vector<std::string> CapnpApiDeserializer::parseResponse(
    capnp::Response<tolva_capnp::Session::ListNodesResults> response) {
  // Only a missing list is an error; a list that is set but empty returns an empty vector.
  if (!response.hasPaths()) {
    throwEmptyResponse();
  }
  std::vector<std::string> paths;
  auto const list = response.getPaths();
  paths.reserve(list.size());
  for (auto const path : list) {
    paths.push_back(textOf(path));
  }
  return paths;
}

JsonString CapnpApiDeserializer::parseResponse(capnp::Response<tolva_capnp::Session::ListNodesJsonResults> response) {
  if (!response.hasNodeProps()) {
    throwEmptyResponse();
  }
  // The text is handed on as received; its JSON is not parsed here.
  return JsonString(textOf(response.getNodeProps()));
}

std::vector<std::unique_ptr<LazyNodeEvent>> CapnpApiDeserializer::lazilyParseResponse(
    capnp::Response<tolva_capnp::Session::GetValueResults> response, kj_asio::GarbageCollector& collector) {
  // The event class is instantiated for the reply type, so both overloads can return the same
  // LazyNodeEvent interface.
  return lazily(std::move(response), collector);
}

std::vector<std::unique_ptr<LazyNodeEvent>> CapnpApiDeserializer::lazilyParseResponse(
    capnp::Response<tolva_capnp::Session::DeprecatedGetValuesResults> response,
    kj_asio::GarbageCollector& collector) {
  return lazily(std::move(response), collector);
}

}  // namespace tolva::kernel
