#pragma once

#include <cstdint>

#include "modules/sweeper/sweeper_parameters.h"

namespace tolva::detail {

// Keeps the store's settling time at the larger of a minimum and the time the slowest swept demodulator needs
// to settle to the accepted inaccuracy.
class SettlingTime {
 public:
  explicit SettlingTime(SweeperParameters& parameters);

  void setMinSettlingTime(double seconds);
  void setMaxSettlingInaccuracy(double inaccuracy);
  void updateSettlingTime();
  // The demodulators' part alone, s.
  double maxSettlingTimeFromInaccuracy() const;

 private:
  SweeperParameters& parameters;
  double minSettlingTime;
  double maxSettlingInaccuracy;
  ScopedSubscription subscription;
};

// Keeps the store's measurement delay at the start delay at grid point 0 and at 0 elsewhere.
class SweeperDelay {
 public:
  explicit SweeperDelay(SweeperParameters& parameters);

  // Takes effect at the next notification of the grid point index.
  void setStartDelay(double seconds) { startDelay_ = seconds; }
  double startDelay() const { return startDelay_; }
  void onChangeGridPointIndex(uint64_t index);

 private:
  double startDelay_;
  SweeperParameters& parameters;
  ScopedSubscription subscription;
};

}  // namespace tolva::detail
