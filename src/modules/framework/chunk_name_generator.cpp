#include "modules/framework/chunk_name_generator.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "base/utils/format_time.h"

namespace tolva {

std::string ChunkNameGenerator::get(std::uint64_t key) {
  if (key != lastKey_) {
    auto time = formatTime(boost::posix_time::microsec_clock::local_time(), "%H:%M:%S.%f");
    // Six fractional digits from the format; four are kept.
    time.resize(time.size() >= 2 ? time.size() - 2 : 0);
    name_ = (boost::format("%03d %s") % count_ % time).str();
    lastKey_ = key;
    count_ = count_ == 999 ? 0 : count_ + 1;
  }
  return name_;
}

}  // namespace tolva
