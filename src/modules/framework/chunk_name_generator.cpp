#include "modules/framework/chunk_name_generator.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace tolva {

std::string ChunkNameGenerator::get(std::uint64_t key) {
  if (key != lastKey_) {
    // The time of day is written field by field: a time facet would build a locale for every name, and a
    // module names every frame it cuts.
    auto const time = boost::posix_time::microsec_clock::local_time().time_of_day();
    auto const fraction = time.fractional_seconds() / (boost::posix_time::time_duration::ticks_per_second() / 10000);
    char text[48];
    int const length = std::snprintf(text, sizeof text, "%03d %02d:%02d:%02d.%04d", count_,
                                     static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                                     static_cast<int>(time.seconds()), static_cast<int>(fraction));
    name_.assign(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    lastKey_ = key;
    count_ = count_ == 999 ? 0 : count_ + 1;
  }
  return name_;
}

}  // namespace tolva
