#pragma once

#include <cstdint>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

namespace tolva::detail {

// Readers of the placeholder tree's JSON form. Every mismatch is one kind of
// failure, a boost::system::system_error with the JSON library's error code
// and the key it concerns; nothing is built from a value that fails.
[[noreturn]] inline void jsonMismatch(boost::json::error code, boost::json::string_view key) {
  throw boost::system::system_error(boost::json::make_error_code(code), std::string(key));
}

inline boost::json::object const& jsonObject(boost::json::value const& value, boost::json::string_view key) {
  if (!value.is_object()) jsonMismatch(boost::json::error::not_object, key);
  return value.get_object();
}

inline boost::json::value const& jsonField(boost::json::object const& obj, boost::json::string_view key) {
  auto const* found = obj.if_contains(key);
  if (found == nullptr) jsonMismatch(boost::json::error::not_found, key);
  return *found;
}

inline boost::json::array const& jsonArray(boost::json::value const& value, boost::json::string_view key) {
  if (!value.is_array()) jsonMismatch(boost::json::error::not_array, key);
  return value.get_array();
}

inline boost::json::string const& jsonString(boost::json::value const& value, boost::json::string_view key) {
  if (!value.is_string()) jsonMismatch(boost::json::error::not_string, key);
  return value.get_string();
}

inline bool jsonBool(boost::json::value const& value, boost::json::string_view key) {
  if (!value.is_bool()) jsonMismatch(boost::json::error::not_bool, key);
  return value.get_bool();
}

// A JSON integer of the signed kind (3.0 is refused), cut to 32 bits.
inline std::int32_t jsonInt32(boost::json::value const& value, boost::json::string_view key) {
  if (!value.is_int64()) jsonMismatch(boost::json::error::not_number, key);
  return static_cast<std::int32_t>(value.get_int64());
}

// A JSON number that converts exactly to an unsigned integer (a non-negative
// integer, or a floating value with an integral value), cut to its low 32
// bits.
inline std::uint32_t jsonUnsigned32(boost::json::value const& value, boost::json::string_view key) {
  boost::json::error_code ec;
  auto const number = value.to_number<std::uint64_t>(ec);
  if (ec) jsonMismatch(value.is_number() ? boost::json::error::not_exact : boost::json::error::not_number, key);
  return static_cast<std::uint32_t>(number);
}

}  // namespace tolva::detail
