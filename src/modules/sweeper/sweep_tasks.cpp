#include "modules/sweeper/sweep_tasks.h"

#include <limits>

#include "modules/sweeper/sweep_support.h"

namespace tolva::detail {

bool SweepTasks::pollOne() {
  if (tasks.empty()) return false;
  std::unique_ptr<threading::Task> task = std::move(tasks.front());
  tasks.pop_front();
  task->execute();
  return true;
}

RemainingSweepTime::RemainingSweepTime(SweeperParameters& parameters, ConstSweeperParameters const& constParameters)
    : sweepStart(now()),
      lastUpdate(sweepStart),
      remaining(std::numeric_limits<double>::quiet_NaN()),
      parameters(parameters),
      constParameters(constParameters),
      subscription(parameters.subscribeToGridPointIndex([this](uint64_t index) { updateOnChangeGridPointIndex(index); },
                                                        EvalGroup::Default)) {}

void RemainingSweepTime::setClock(Clock clock) {
  now = std::move(clock);
  sweepStart = now();
  lastUpdate = sweepStart;
}

void RemainingSweepTime::setRemainingSweepTime(double seconds) {
  parameters.setRemainingSweepTime(seconds);
  remaining = seconds;
  lastUpdate = now();
}

double RemainingSweepTime::averagingTime() const {
  double maxTc = 0.0;
  double minRate = std::numeric_limits<double>::infinity();
  for (auto const& [key, properties] : parameters.demodulatorsProperties()) {
    if (properties.timeConstant > maxTc) maxTc = properties.timeConstant;
    if (properties.rate < minRate) minRate = properties.rate;
  }
  return pointAveragingTime(constParameters.averagingSamples, minRate, constParameters.averagingTime,
                            maxTc * constParameters.averagingTc);
}

void RemainingSweepTime::updateOnChangeGridPointIndex(uint64_t index) {
  auto const time = now();
  double const n = static_cast<double>(constParameters.gridPoints.size());
  double const left = n - static_cast<double>(index);
  double estimate = 0.0;
  if (index != 0) {
    double const elapsed = std::chrono::duration<double>(time - sweepStart).count();
    estimate = (elapsed - startDelay) / static_cast<double>(index) * left;
  } else {
    sweepStart = time;
    estimate = (averagingTime() + parameters.settlingTime()) * left + startDelay;
    if (estimate == 0.0) estimate = std::numeric_limits<double>::quiet_NaN();
  }
  setRemainingSweepTime(estimate);
}

void RemainingSweepTime::updatePeriodically() {
  double const elapsed = std::chrono::duration<double>(now() - lastUpdate).count();
  if (!(elapsed > 1.0)) return;
  double const left = remaining - elapsed;
  setRemainingSweepTime(left > 0.0 ? left : 0.0);
}

}  // namespace tolva::detail
