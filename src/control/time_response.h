#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "control/state_space.h"

namespace tolva::control {

// Unit-step response y = C·x + D of a model whose states all start at
// initialValue, integrated with a fixed-step fourth-order Rosenbrock method
// (suited to stiff loops). One (time, output) pair per time point.
//
// The points are start + k·(stop - start)/(points - 1), k = 0 .. points - 1.
// Fewer than two points log a warning and give an empty result. Setting
// cancel makes the integration stop at its next evaluation with
// QXInterruptException; nothing is returned then. The model's properties
// (sampling time, dead time) are not consulted. A NaN or infinite start or
// stop throws tolva::Exception. When start equals stop no time passes: every
// point holds the output of the starting state.
std::vector<std::pair<double, double>> integrateStateSpace(const StateSpace& model, double start, double stop,
                                                           unsigned long points, double initialValue,
                                                           const std::atomic<bool>& cancel);

// The same at given time points, ascending or descending (equal neighbours
// allowed): steps of the mean spacing, shortened to land on every point.
// Throws when the points are not ordered or one is NaN or infinite.
std::vector<std::pair<double, double>> integrateStateSpace(const StateSpace& model, std::vector<double> times,
                                                           double initialValue, const std::atomic<bool>& cancel);

}  // namespace tolva::control
