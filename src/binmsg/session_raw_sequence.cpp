#include "binmsg/session_raw_sequence.h"

#include <ostream>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

void reserveRecords(SessionRawQueue& queue, std::size_t count) {
  if (!queue.empty()) {
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    queue.emplace_back(messageType(0), 0, 0, nullptr, std::string(), 0, 0, 0);
  }
  queue.clear();
}

void SessionRawSequenceQueueIndex::adjust(SessionRawQueue const& queue) {
  if (queue.empty()) {
    index_ = 0;
    return;
  }
  auto const front = queue.front().serial();
  if (initialized_) {
    auto const removed = front - lastKnownSerial_;
    index_ = index_ >= removed ? index_ - removed : 0;
  } else {
    initialized_ = true;
  }
  lastKnownSerial_ = front;
}

void SessionRawSequenceQueueIndex::print(std::ostream& out) const { out << index_; }

std::ostream& operator<<(std::ostream& out, SessionRawSequenceQueueIndex const& index) {
  index.print(out);
  return out;
}

void reportCorruptedData() {
  static char const* const text =
      "Corrupted data detected in the communication between an API session and the data server.";
  TOLVA_LOG(error) << text;
  BOOST_THROW_EXCEPTION(Exception(text));
}

}  // namespace tolva
