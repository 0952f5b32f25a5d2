#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace tolva {

// The time written with a Boost.Date_Time time-facet format. Nothing is
// converted: callers pass the time they want shown.
std::string formatTime(boost::posix_time::ptime const& time, char const* format);
std::string formatTime(boost::posix_time::ptime const& time, std::string const& format);

// "%Y%m%d_%H%M%S" when compact (directory names), else "%Y/%m/%d %H:%M:%S".
std::string formatTime(boost::posix_time::ptime const& time, bool compact);

// The time `seconds` after 1970-01-01 00:00:00, converted from UTC to local time
// when `toLocal` is set. Throws std::out_of_range when the count is too large
// for microsecond resolution, and Boost's error when local time cannot be formed.
std::string formatTime(std::int64_t seconds, bool compact, bool toLocal);

}  // namespace tolva
