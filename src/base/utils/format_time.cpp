/*
 * Turns points in time into text with a Boost time facet. The overloads taking a string, a compact
 * flag or a count of seconds all end in the one taking a C string, which formats through a stream
 * of its own for each call, so the locale of std::cout is copied but not changed.
 */
#include "base/utils/format_time.h"

#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace tolva {

std::string formatTime(boost::posix_time::ptime const& time, char const* format) {
  // The locale takes ownership of the facet.
  auto* facet = new boost::posix_time::time_facet(format);
  std::ostringstream out;
  out.imbue(std::locale(std::cout.getloc(), facet));
  out << time;
  return out.str();
}

std::string formatTime(boost::posix_time::ptime const& time, std::string const& format) {
  return formatTime(time, format.c_str());
}

std::string formatTime(boost::posix_time::ptime const& time, bool compact) {
  return formatTime(time, compact ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S");
}

std::string formatTime(std::int64_t seconds, bool compact, bool toLocal) {
  // Bounds the count before it is scaled to 64-bit microsecond ticks, which could overflow:
  // 9223372036854 seconds pass this test and 9223372036855 throw.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000;
  if (seconds > limit || seconds < -limit) {
    throw std::out_of_range("Time in seconds out of range: " + std::to_string(seconds));
  }
  boost::posix_time::ptime const epoch(boost::gregorian::date(1970, 1, 1));
  auto time = epoch + boost::posix_time::seconds(seconds);
  if (toLocal) {
    time = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(time);
  }
  return formatTime(time, compact);
}

}  // namespace tolva
