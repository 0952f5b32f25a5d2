#pragma once

#include <string>
#include <type_traits>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include "base/errors/error_kind.h"
#include "tolva/qx_types.h"

namespace boost::system {
template <>
struct is_error_code_enum<QXResult_enum> : std::true_type {};
}  // namespace boost::system

// Found by argument-dependent lookup on QXResult_enum (a global enumeration).
boost::system::error_code make_error_code(QXResult_enum code) noexcept;

namespace tolva {

// The "qx:api" category: the category of result codes.
boost::system::error_category const& apiErrorCategory() noexcept;

// The table text of a result code, or "Unknown error code". The reference stays
// valid for the life of the process.
std::string const& getApiErrorMessage(QXResult_enum code) noexcept;

// 0 for 0, 0x4000 for the warning range 0x4000..0x4005, 0x8000 for anything else.
QXResult_enum getApiErrorBase(QXResult_enum code) noexcept;

bool isApiError(boost::system::error_code const& code) noexcept;

}  // namespace tolva
