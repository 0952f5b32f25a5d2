/*
 * Derives the two waiting times that NodeDataExtractor adds up before it accepts data at a grid
 * point. Both classes subscribe to the SweeperParameters store and write their result back into
 * it, so the store must outlive them.
 */
#include "modules/sweeper/settling_time.h"

#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/sweeper_nodes.h"

namespace tolva::detail {

SettlingTime::SettlingTime(SweeperParameters& parameters)
    : parameters(parameters),
      minSettlingTime(SweeperNodes::settlingTime.defaultValue),
      maxSettlingInaccuracy(SweeperNodes::settlingInaccuracy.defaultValue),
      subscription(parameters.subscribeToDemodulatorsProperties(
          [this](DemodulatorPropertiesMap const&) { updateSettlingTime(); })) {
  parameters.setSettlingTime(0.0);
}

void SettlingTime::setMinSettlingTime(double seconds) {
  minSettlingTime = seconds;
  updateSettlingTime();
}

void SettlingTime::setMaxSettlingInaccuracy(double inaccuracy) {
  maxSettlingInaccuracy = inaccuracy;
  updateSettlingTime();
}

double SettlingTime::maxSettlingTimeFromInaccuracy() const {
  // Starts at 0, so without demodulators the minimum alone decides.
  double s = 0.0;
  for (auto const& [key, properties] : parameters.demodulatorsProperties()) {
    double const t = DemodulatorFilter(static_cast<uint64_t>(properties.order)).inaccuracy2tc(maxSettlingInaccuracy) *
                     properties.timeConstant;
    if (t > s) s = t;
  }
  return s;
}

void SettlingTime::updateSettlingTime() {
  double const s = maxSettlingTimeFromInaccuracy();
  // With demodulators needing 0.02 s and 0.05 s and a minimum of 0.03 s, the store gets 0.05 s.
  parameters.setSettlingTime(s > minSettlingTime ? s : minSettlingTime);
}

SweeperDelay::SweeperDelay(SweeperParameters& parameters)
    : startDelay_(SweeperNodes::startDelay.defaultValue),
      parameters(parameters),
      subscription(parameters.subscribeToGridPointIndex([this](uint64_t index) { onChangeGridPointIndex(index); },
                                                        EvalGroup::Default)) {
  parameters.setMeasurementDelay(0.0);
}

void SweeperDelay::onChangeGridPointIndex(uint64_t index) {
  // Only the first point waits for the start delay; the zero written at later points removes it
  // again.
  parameters.setMeasurementDelay(index == 0 ? startDelay_ : 0.0);
}

}  // namespace tolva::detail
