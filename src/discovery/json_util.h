#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tolva {

// Tolerant readers of received JSON. A peer may leave a key out or send a
// value of another JSON type; every reader then falls back to the caller's
// default instead of failing, so one odd field never costs a whole record.

namespace detail {

// The text of a JSON string, else the default.
std::string getValue(boost::json::value const& value, char const* defaultValue);
std::string getValue(boost::json::value const& value, std::string const& defaultValue);

// A JSON floating-point number, or a JSON string that spells a decimal
// floating-point number as a whole ("nan", "inf" and "infinity" in any case,
// with an optional sign, included). Integers and everything else give the
// default.
double getValue(boost::json::value const& value, double defaultValue);

// One string per array element (non-string elements give ""); a value that is
// not an array gives the default.
std::vector<std::string> getVectorValue(boost::json::value const& value,
                                        std::vector<std::string> const& defaultValue);

}  // namespace detail

// Reads `key` of `object` as T (bool, std::uint16_t, std::uint32_t or
// std::uint64_t). A JSON integer in the signed 64-bit range is taken by its low
// bits (bool: non-zero); a JSON string is read as strict decimal text with an
// optional sign, a negative number wrapping modulo 2^width. Anything else, an
// overflow or a missing key gives the default.
template <class T>
T getValueFromJson(boost::json::object const& object, std::string_view key, T defaultValue);

extern template bool getValueFromJson<bool>(boost::json::object const&, std::string_view, bool);
extern template std::uint16_t getValueFromJson<std::uint16_t>(boost::json::object const&, std::string_view,
                                                              std::uint16_t);
extern template std::uint32_t getValueFromJson<std::uint32_t>(boost::json::object const&, std::string_view,
                                                              std::uint32_t);
extern template std::uint64_t getValueFromJson<std::uint64_t>(boost::json::object const&, std::string_view,
                                                              std::uint64_t);

// The text of a string-valued key, else the default.
std::string getStringFromJson(boost::json::object const& object, std::string_view key,
                              std::string const& defaultValue = {});

// A string list: a missing key gives the default, otherwise as
// detail::getVectorValue.
template <class T>
std::vector<T> getVectorFromJson(boost::json::object const& object, std::string_view key,
                                 std::vector<T> const& defaultValue);

template <>
std::vector<std::string> getVectorFromJson<std::string>(boost::json::object const& object, std::string_view key,
                                                        std::vector<std::string> const& defaultValue);

// Some senders put raw line feeds inside JSON strings. Every line feed between
// a double quote and the next one becomes the two characters `\n`; the rest of
// the text is copied as it is. Quotes pair by raw characters (an escaped quote
// also opens or closes a run), and a quote without a partner repairs nothing
// after it.
std::string fixJsonFormat(std::string_view text);

}  // namespace tolva
