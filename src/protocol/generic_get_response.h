/*
 * Wraps either of two Cap'n Proto responses in one variant, so that code reading a get reply sees
 * a single list of results whichever call was answered. Elements of outcome() fit the Result
 * overload of detail::doVisit, and the value inside an AnnotatedValue fits the Value overload.
 * Both overloads turn a union tag known only at run time into a call with a statically typed
 * reader. Those readers point into the stored response, so the GenericGetResponse has to outlive
 * them.
 */
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include <capnp/capability.h>

#include "base/errors/exception.h"
#include "tolva/io/protocol/capnp/common/result.capnp.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace tolva_capnp {

using ValueResult = Result<AnnotatedValue, Error>;

// The whole reply of one read: a getValue reply, or the deprecatedGetValues
// reply of an older kernel. Both carry one result per node read.
class GenericGetResponse {
 public:
  using GetValue = capnp::Response<Session::GetValueResults>;
  using DeprecatedGetValues = capnp::Response<Session::DeprecatedGetValuesResults>;

  // A capnp::Response can be moved but not copied, hence the rvalue parameter, which also makes
  // this class move-only.
  explicit GenericGetResponse(GetValue&& response) : response_(std::in_place_index<0>, std::move(response)) {}
  explicit GenericGetResponse(DeprecatedGetValues&& response)
      : response_(std::in_place_index<1>, std::move(response)) {}

  // 0 for a getValue reply, 1 for a deprecatedGetValues reply, as fixed by the in_place_index of
  // the two constructors.
  std::size_t index() const noexcept { return response_.index(); }
  // Tells a reply whose list was never set from one with an empty list; outcome() has size 0 in
  // both cases.
  bool hasOutcome() const {
    return std::visit([](auto const& response) { return response.hasResult(); }, response_);
  }
  // std::visit needs one return type, so this compiles only while both replies declare the same
  // list type for their result.
  capnp::List<ValueResult>::Reader outcome() const {
    return std::visit([](auto const& response) { return response.getResult(); }, response_);
  }

 private:
  std::variant<GetValue, DeprecatedGetValues> response_;
};

namespace detail {

// Calls the visitor with the AnnotatedValue of an `ok` element or the Error of
// an `err` element.
template <class Visitor>
decltype(auto) doVisit(ValueResult::Reader result, Visitor&& visitor) {
  // The return type is deduced from both branches, so the visitor must return the same type for an
  // AnnotatedValue reader and for an Error reader.
  switch (result.which()) {
    case ValueResult::OK:
      return std::forward<Visitor>(visitor)(result.getOk());
    case ValueResult::ERR:
      return std::forward<Visitor>(visitor)(result.getErr());
  }
  // Reached when a peer with a newer schema sends a tag that has no case above.
  BOOST_THROW_EXCEPTION(tolva::Exception("Result::Reader contains an unknown union alternative"));
}

// Calls the visitor with the reader of the member the union holds.
template <class Visitor>
decltype(auto) doVisit(Value::Reader value, Visitor&& visitor) {
  // A getter is valid only under its own tag; pairing a case with another getter would read the
  // shared storage as the wrong type. The visitor needs one common return type over all the cases.
  switch (value.which()) {
    case Value::INT64:
      return std::forward<Visitor>(visitor)(value.getInt64());
    case Value::DOUBLE:
      return std::forward<Visitor>(visitor)(value.getDouble());
    case Value::COMPLEX:
      return std::forward<Visitor>(visitor)(value.getComplex());
    case Value::STRING:
      return std::forward<Visitor>(visitor)(value.getString());
    case Value::VECTOR_DATA:
      return std::forward<Visitor>(visitor)(value.getVectorData());
    case Value::CNT_SAMPLE:
      return std::forward<Visitor>(visitor)(value.getCntSample());
    case Value::TRIGGER_SAMPLE:
      return std::forward<Visitor>(visitor)(value.getTriggerSample());
    case Value::NONE:
      return std::forward<Visitor>(visitor)(value.getNone());
    case Value::STREAMING_ERROR:
      return std::forward<Visitor>(visitor)(value.getStreamingError());
    case Value::RHV_DEMOD_DATA:
      return std::forward<Visitor>(visitor)(value.getRhvDemodData());
    case Value::RHV_RESULT_LOGGER_DATA:
      return std::forward<Visitor>(visitor)(value.getRhvResultLoggerData());
    case Value::VECTOR_CNT_SAMPLES:
      return std::forward<Visitor>(visitor)(value.getVectorCntSamples());
    case Value::VECTOR_TRIGGER_SAMPLES:
      return std::forward<Visitor>(visitor)(value.getVectorTriggerSamples());
    case Value::LARGE_VECTOR_DATA:
      return std::forward<Visitor>(visitor)(value.getLargeVectorData());
  }
  // A member added to the schema without a case above ends up here at run time.
  BOOST_THROW_EXCEPTION(tolva::Exception("Value::Reader contains an unknown union alternative"));
}

}  // namespace detail
}  // namespace tolva_capnp
