#pragma once

#include <cstdint>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>

#include "tolva/qx_types.h"

namespace tolva {

// Coarse classification of a failure. The values equal those of the protocol's
// ErrorKind, so a kind crosses the wire by copying its value.
enum class ErrorKind : std::uint16_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  notFound = 3,
  overwhelmed = 4,
  badRequest = 5,
  unimplemented = 6,
  internal = 7,
  unavailable = 8,
  timeout = 9,
};

// The "qx:kind" category; its messages are the kinds' texts.
boost::system::error_category const& errorKindCategory() noexcept;

boost::system::error_condition make_error_condition(ErrorKind kind) noexcept;

// The kind behind an error code: the kind of its default error condition when
// that condition is of the "qx:kind" category, `unknown` otherwise.
ErrorKind getKind(boost::system::error_code const& code) noexcept;

// ok -> 0, badRequest -> 0x801F, timeout -> 0x800D, anything else -> 0x8000.
QXResult_enum toApiCode(ErrorKind kind) noexcept;

QXErrorKind_enum toQXErrorKind(ErrorKind kind) noexcept;
ErrorKind fromQXErrorKind(QXErrorKind_enum kind) noexcept;

}  // namespace tolva

namespace boost::system {
template <>
struct is_error_condition_enum<tolva::ErrorKind> : std::true_type {};
}  // namespace boost::system
