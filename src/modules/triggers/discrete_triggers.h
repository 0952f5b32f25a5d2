#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>

#include "modules/triggers/trigger_base.h"
#include "modules/triggers/trigger_records.h"

namespace tolva {

namespace detail {

// The event loop of the kinds that decide on discrete conditions: the instant is
// the timestamp of the deciding record, which the trigger appends at once; the
// rest of an event stays unexamined once the queue is full (unless endless).
// `decide(index)` decides record `index` and returns its accepted TriggerTime, if
// any. While a level search is requested the records are not examined: these
// kinds have no level, and report the search done at once.
template <class Decide>
void discreteSearch(qxTrigger& trigger, TriggerSetting const& setting, std::size_t count,
                    std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers, bool& levelsFound,
                    Decide decide) {
  if (count == 0) {
    return;
  }
  if (setting.findLevel) {
    levelsFound = true;
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (setting.findLevel) {
      levelsFound = true;
      continue;
    }
    if (auto found = decide(i)) {
      triggers.push_back(*found);
      if (triggers.size() >= maxTriggers && !setting.endless) {
        return;
      }
    }
  }
}

}  // namespace detail

// Base of the discrete kinds: gating and hold-off around a condition that the
// kind decides, with the record's own timestamp as the instant.
class qxDiscreteTrigger : public qxTrigger {
 public:
  using qxTrigger::qxTrigger;

 protected:
  // Applies gating, then the kind's condition, then hold-off. `condition` runs
  // only for an ungated record and stores the record as the previous one.
  template <class Condition>
  bool decide(std::uint64_t t, Condition condition) {
    if (isInitialGating(t)) {
      return false;
    }
    return condition() && acceptTrigger(t, t);
  }
  template <class Decide>
  void run(std::size_t count, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers, Decide decide) {
    detail::discreteSearch(*this, setting_, count, triggers, maxTriggers, levelsFound_, decide);
  }
};

// Any rise (edge bit 0) or fall (edge bit 1) between successive values of a
// double or integer node. A value that is not a number is passed over: as the
// previous value it compares with nothing and would hide the change across it.
template <class T>
class qxChangeTrigger : public qxDiscreteTrigger {
 public:
  using qxDiscreteTrigger::qxDiscreteTrigger;
  void search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
              std::uint64_t timestamp) override {
    run(detail::TriggerRecords<T>::count(event), triggers, maxTriggers,
        [&](std::size_t i) -> std::optional<TriggerTime> {
          auto const s = detail::TriggerRecords<T>::analog(event, i, timestamp, *this);
          if (search(s.timestamp, s.value)) return TriggerTime{s.timestamp, 0};
          return std::nullopt;
        });
  }
  bool search(std::uint64_t t, double x) {
    return decide(t, [&] {
      if (std::isnan(x)) {
        return false;
      }
      bool const condition = hasPrevious_ && ((x > previousValue_ && (setting_.edge & 1) != 0) ||
                                              (x < previousValue_ && (setting_.edge & 2) != 0));
      hasPrevious_ = true;
      previousValue_ = x;
      return condition;
    });
  }

 private:
  bool hasPrevious_ = false;
  double previousValue_ = 0;
};

// Masked bits that start (edge bit 0) or stop (edge bit 1) equalling `bits`.
template <class T>
class qxDigitalTrigger : public qxDiscreteTrigger {
 public:
  using qxDiscreteTrigger::qxDiscreteTrigger;
  void search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
              std::uint64_t timestamp) override;
  bool search(std::uint64_t t, std::uint32_t bits) {
    return decide(t, [&] {
      std::uint32_t const mask = setting_.bitMask;
      std::uint32_t const target = static_cast<std::uint32_t>(setting_.bits) & mask;
      std::uint32_t const cur = bits & mask;
      std::uint32_t const prev = previousBits_ & mask;
      bool const condition = hasPrevious_ && (((setting_.edge & 1) != 0 && cur == target && prev != target) ||
                                              ((setting_.edge & 2) != 0 && cur != target && prev == target));
      hasPrevious_ = true;
      previousBits_ = bits;
      return condition;
    });
  }

 private:
  bool hasPrevious_ = false;
  std::uint32_t previousBits_ = 0;
};

// Hardware trigger lines under `hwTriggerMask` that all become set (edge bit 0)
// or stop being all set (edge bit 1). A mask of 0, or one reaching above bit 31,
// never triggers.
template <class T>
class qxHWTrigger : public qxDiscreteTrigger {
 public:
  using qxDiscreteTrigger::qxDiscreteTrigger;
  void search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
              std::uint64_t timestamp) override;
  bool search(std::uint64_t t, std::uint32_t word) {
    return decide(t, [&] {
      std::int64_t const full = setting_.hwTriggerMask;
      std::uint32_t const masked = word & static_cast<std::uint32_t>(full);
      bool const condition =
          full != 0 && hasPrevious_ &&
          (((setting_.edge & 1) != 0 && masked == full && previousMasked_ != full) ||
           ((setting_.edge & 2) != 0 && masked != full && previousMasked_ == full));
      hasPrevious_ = true;
      previousMasked_ = masked;
      return condition;
    });
  }

 private:
  bool hasPrevious_ = false;
  std::uint32_t previousMasked_ = 0;
};

// Every pulse-counter record (mode 1), or every record whose counter rose (mode 2).
template <class T>
class qxEventCountTrigger;

template <>
class qxEventCountTrigger<CoreCounterSample> : public qxDiscreteTrigger {
 public:
  using qxDiscreteTrigger::qxDiscreteTrigger;
  void search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
              std::uint64_t) override {
    run(detail::TriggerRecords<CoreCounterSample>::count(event), triggers, maxTriggers,
        [&](std::size_t i) -> std::optional<TriggerTime> {
          auto const& r = event.value.cntSample[i];
          bool const accepted = decide(r.timestamp, [&] {
            bool const condition = setting_.eventCountMode == 1 ||
                                   (setting_.eventCountMode == 2 && hasPrevious_ && previousCounter_ < r.counter);
            hasPrevious_ = true;
            previousCounter_ = r.counter;
            return condition;
          });
          if (accepted) return TriggerTime{r.timestamp, r.trigger};
          return std::nullopt;
        });
  }

 private:
  bool hasPrevious_ = false;
  std::int32_t previousCounter_ = 0;
};

template <class T>
void qxDigitalTrigger<T>::search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
                                 std::uint64_t) {
  auto const* records = detail::recordsOf<T>(event);
  run(detail::TriggerRecords<T>::count(event), triggers, maxTriggers, [&](std::size_t i) -> std::optional<TriggerTime> {
    auto const& r = records[i];
    if (search(r.timestamp, detail::digitalBits(r))) return TriggerTime{r.timestamp, detail::triggerBitsOf(r)};
    return std::nullopt;
  });
}

// The trigger word of each sample kind is its trigger field (for trigger streams
// not the missed-trigger, AWG-trigger or DIO fields).
template <class T>
void qxHWTrigger<T>::search(QXEvent const& event, std::deque<TriggerTime>& triggers, std::uint64_t maxTriggers,
                            std::uint64_t) {
  auto const* records = detail::recordsOf<T>(event);
  run(detail::TriggerRecords<T>::count(event), triggers, maxTriggers, [&](std::size_t i) -> std::optional<TriggerTime> {
    auto const& r = records[i];
    if (search(r.timestamp, r.trigger)) return TriggerTime{r.timestamp, r.trigger};
    return std::nullopt;
  });
}

}  // namespace tolva
