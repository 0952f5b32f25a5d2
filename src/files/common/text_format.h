#pragma once

#include <ctime>
#include <locale>
#include <string>

#include <boost/format.hpp>

namespace tolva {

// printf-style formatting with Boost.Format in the classic locale, so that the
// files read the same whatever locale the host program set. As with streams,
// an integer given to a floating-point conversion prints in plain decimal.
template <class... Args>
std::string classicFormat(char const* format, Args const&... args) {
  boost::format f(format, std::locale::classic());
  (f % ... % args);
  return f.str();
}

// Calendar time as local time; throws std::runtime_error when the C library
// cannot convert it.
std::tm toLocalTime(std::time_t time);

}  // namespace tolva
