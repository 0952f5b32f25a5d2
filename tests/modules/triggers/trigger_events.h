#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "tolva/qx_records.h"

namespace tolva::testing {

// A heap-held poll event (its data area is 4 MiB) filled with records of one kind.
class TestEvent {
 public:
  TestEvent() : event_(std::make_unique<QXEvent>()) { std::memset(event_.get(), 0, offsetof(QXEvent, data)); }

  template <class Record>
  TestEvent& set(std::uint32_t valueType, std::vector<Record> const& records) {
    std::memcpy(event_->data, records.data(), records.size() * sizeof(Record));
    event_->valueType = valueType;
    event_->count = static_cast<std::uint32_t>(records.size());
    event_->value.untyped = event_->data;
    return *this;
  }

  QXEvent& operator*() { return *event_; }
  QXEvent* operator->() { return event_.get(); }

 private:
  std::unique_ptr<QXEvent> event_;
};

inline QXDemodSample demod(std::uint64_t t, double x, std::uint32_t trigger = 0, std::uint32_t dio = 0) {
  QXDemodSample s{};
  s.timestamp = t;
  s.x = x;
  s.trigger = trigger;
  s.dio = dio;
  return s;
}

inline QXDoubleDataTS timedDouble(std::uint64_t t, double v) { return {t, v}; }

}  // namespace tolva::testing
