#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/threading/task_queue.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace tolva::detail {

// The work items of the lock-in engine, run one per pass of its module thread, oldest first. No lock: the
// module thread alone uses it.
class SweepTasks {
 public:
  void addTask(std::unique_ptr<threading::Task> task) { tasks.push_back(std::move(task)); }
  // Runs the oldest task, if any, and deletes it, also when it throws (the exception goes on to the caller).
  // False when there was none.
  bool pollOne();
  void cancelPendingTasks() { tasks.clear(); }
  std::size_t numPendingTasks() const { return tasks.size(); }

 private:
  std::deque<std::unique_ptr<threading::Task>> tasks;
};

// The estimate of the time left in the current sweep, published as the store's remaining sweep time: at grid
// point 0 from the settling and averaging times, at later points from the measured pace, and counted down
// between points once a second at most.
class RemainingSweepTime {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RemainingSweepTime(SweeperParameters& parameters, ConstSweeperParameters const& constParameters);

  void setStartDelay(double seconds) { startDelay = seconds; }
  void updateOnChangeGridPointIndex(uint64_t index);
  void updatePeriodically();
  void setRemainingSweepTime(double seconds);
  // The averaging time of one grid point, s.
  double averagingTime() const;
  // Tests move the clock by hand (the steady clock by default).
  void setClock(Clock clock);

 private:
  Clock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point sweepStart;
  std::chrono::steady_clock::time_point lastUpdate;
  double remaining;
  double startDelay = 0.0;
  SweeperParameters& parameters;
  ConstSweeperParameters const& constParameters;
  ScopedSubscription subscription;
};

}  // namespace tolva::detail
