#include "sim/wire_log.h"

namespace tolva::sim {

std::string WireRecord::field(std::string const& name) const {
  for (auto const& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

void WireLog::record(WireRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  while (records_.size() > capacity_) {
    records_.pop_front();
    ++dropped_;
  }
}

std::vector<WireRecord> WireLog::records() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

std::size_t WireLog::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::uint64_t WireLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void WireLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace tolva::sim
