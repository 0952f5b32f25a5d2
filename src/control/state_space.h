#pragma once

#include <string>

#include <boost/numeric/ublas/matrix.hpp>

#include "control/transfer_fn.h"

namespace tolva::control {

// Values a state-space model carries beside its matrices. Nothing in the
// library reads them; they record where a model came from.
struct StateSpaceProperties {
  StateSpaceProperties() = default;
  StateSpaceProperties(bool flag, const boost::numeric::ublas::matrix<std::string>& nameMatrix, double sampleTime,
                       double inputSideValue, double outputSideValue, const std::string& name1,
                       const std::string& name2, const std::string& name3);

  bool flag = false;
  // One empty name per input after conversion from a transfer function of at
  // least first order.
  boost::numeric::ublas::matrix<std::string> nameMatrix;
  // Dead time of the converted transfer function: recorded, not realised.
  double delay = 0.0;
  double sampleTime = 0.0;
  double inputSideValue = 0.0;
  double outputSideValue = 0.0;
  std::string name1;
  std::string name2;
  std::string name3;
};

// x' = A·x + B·u, y = C·x + D·u. The library builds single-input single-output
// models only: B is n×1, C is 1×n, D is 1×1. E stays empty.
class StateSpace {
 public:
  using Matrix = boost::numeric::ublas::matrix<double>;

  // No states and D = [1].
  StateSpace();
  // Controllable canonical form of g (denominator coefficients in the first row
  // of A). The dead time is recorded in the properties, not realised.
  explicit StateSpace(const TransferFn& g);

  Matrix A;
  Matrix B;
  Matrix C;
  Matrix D;
  Matrix E;
  StateSpaceProperties properties;
};

// Series connection: g's output drives h's input. The states are h's followed
// by g's.
StateSpace mult(const StateSpace& g, const StateSpace& h);

// Negative feedback loop with g forward and h in the feedback path; the states
// are g's followed by h's. Throws when the loop is algebraically singular.
StateSpace feedback(const StateSpace& g, const StateSpace& h);

}  // namespace tolva::control
