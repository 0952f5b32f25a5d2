#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/qx_records.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_types.h"

namespace tolva {

// Turns streamed values of one node path into poll events in the record
// layout of an API level. The values are stream values: value() gives the
// annotated value, offset() how many payload units earlier events took,
// consume(n) advances it and consumed() says whether all of it went out.
//
// Events are homogeneous: all records of one come from one path and one union
// member. Byte arrays, vector blocks and errors are alone in their event; a
// vector larger than one event goes out in blocks over several.

// How far one append advances a value, in its payload units.
using Advancement = std::uint64_t;

// Levels below 2 deliver doubles and integers without time stamps.
bool isTimestamplessApiLevel(QXAPIVersion_enum level) noexcept;
// Levels below 6 deliver byte arrays without time stamps.
bool byteArrayPollDataIsTimestampless(QXAPIVersion_enum level) noexcept;

// The event value type that the union member of `value` gives at `level`.
QXValueType_enum valueEnumfromCapnp(tolva_capnp::Value::Reader value, QXAPIVersion_enum level);

// A response or value that carries nothing.
[[noreturn]] void throwEmptyResponse();

namespace detail {

// The union member; a value without one counts as int64, as Cap'n Proto reads it.
tolva_capnp::Value::Which memberOf(tolva_capnp::AnnotatedValue::Reader value);

// Writes the path upper-cased; 256 characters or more are refused.
void setEventPath(std::string_view path, QXEvent& event);

// Refuses, as setEventPath does, a path that no event can carry (more than
// QX_MAX_PATH_LENGTH bytes), with ApiLengthException.
void checkEventPathLength(std::string_view path);

// Value type from `first`, count 0, the path, the value pointer at the data area.
void beginEvent(std::string const& path, tolva_capnp::AnnotatedValue::Reader first, QXEvent& event,
                QXAPIVersion_enum level);

// Appends what is left of the value from `offset` on, as much as fits, and
// raises the count by the records written. Empty when nothing fitted.
std::optional<Advancement> appendToEvent(std::string const& path, tolva_capnp::AnnotatedValue::Reader value,
                                         std::uint64_t offset, QXEvent& event, QXAPIVersion_enum level);

}  // namespace detail

// Fills `event` from the front of first..last (all of path `path`) and returns
// how many values went out completely; a value taken in part stays in front
// with its offset advanced. An empty range fills nothing and returns 0.
// Throws for values that cannot be delivered, having consumed nothing.
template <class Iterator>
std::size_t fillEvent(std::string const& path, Iterator first, Iterator last, QXEvent& event,
                      QXAPIVersion_enum level) {
  if (first == last) {
    return 0;
  }
  using Size = typename std::remove_cvref_t<decltype(*first)>::Size;
  auto const member = detail::memberOf(first->value());
  detail::beginEvent(path, first->value(), event, level);
  std::size_t used = 0;
  for (auto current = first; current != last; ++current) {
    auto const value = current->value();
    if (detail::memberOf(value) != member) {
      break;
    }
    auto const advancement = detail::appendToEvent(path, value, current->offset().get(), event, level);
    if (!advancement) {
      break;
    }
    current->consume(Size(*advancement));
    if (!current->consumed()) {
      // The event is full; the rest of this value starts the next one.
      break;
    }
    ++used;
  }
  return used;
}

// Fills `event` from one value whose path comes from its own metadata, and
// advances it by what went out.
template <class StreamValueType>
std::optional<Advancement> fillEvent(StreamValueType& value, QXEvent& event, QXAPIVersion_enum level) {
  auto const annotated = value.value();
  if (!annotated.hasValue()) {
    throwEmptyResponse();
  }
  auto const pathText = annotated.getMetadata().getPath();
  std::string const path(pathText.cStr(), pathText.size());
  detail::beginEvent(path, annotated, event, level);
  auto const advancement = detail::appendToEvent(path, annotated, value.offset().get(), event, level);
  if (advancement) {
    value.consume(typename StreamValueType::Size(*advancement));
  }
  return advancement;
}

// Fills events for the API level of one connection.
class CapnpApiDeserializer {
 public:
  explicit CapnpApiDeserializer(QXAPIVersion_enum level) : level_(level) {}

  QXAPIVersion_enum apiLevel() const noexcept { return level_; }

  template <class Iterator>
  std::size_t fillEvent(std::string const& path, Iterator first, Iterator last, QXEvent& event) const {
    return tolva::fillEvent(path, first, last, event, level_);
  }

  // Values of a get response always come in the newest layout.
  template <class StreamValueType>
  std::optional<Advancement> fillEvent(StreamValueType& value, QXEvent& event) const {
    return tolva::fillEvent(value, event, QX_API_VERSION_6);
  }

 private:
  QXAPIVersion_enum level_;
};

}  // namespace tolva
