#include "control/time_response.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>

#include <boost/numeric/odeint/integrate/integrate_n_steps.hpp>
#include <boost/numeric/odeint/integrate/integrate_times.hpp>
#include <boost/numeric/odeint/stepper/rosenbrock4.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva::control {

namespace {

namespace odeint = boost::numeric::odeint;
namespace ublas = boost::numeric::ublas;

using vector_type = ublas::vector<double>;
using matrix_type = ublas::matrix<double>;
using Response = std::vector<std::pair<double, double>>;

// x' = A·x + b with the unit step as input (b = first column of B). The cancel
// flag is read at every evaluation, so a stop takes effect within one stage.
class StateSpaceSys {
 public:
  StateSpaceSys(const StateSpace& model, const std::atomic<bool>& cancel)
      : a_(model.A), b_(model.A.size1()), cancel_(&cancel) {
    for (std::size_t i = 0; i < b_.size(); ++i) {
      b_(i) = model.B.size2() > 0 ? model.B(i, 0) : 0.0;
    }
  }

  void operator()(const vector_type& z, vector_type& dzdt, const double /*t*/) const {
    if (cancel_->load()) {
      BOOST_THROW_EXCEPTION(QXInterruptException());
    }
    dzdt = ublas::prod(a_, z) + b_;
  }

 private:
  matrix_type a_;
  vector_type b_;
  const std::atomic<bool>* cancel_;
};

// The Jacobian of a linear system is its constant state matrix.
class StateSpaceSysJacobian {
 public:
  explicit StateSpaceSysJacobian(matrix_type a) : a_(std::move(a)) {}

  void operator()(const vector_type& /*z*/, matrix_type& jacobian, const double& /*t*/, vector_type& dfdt) const {
    jacobian = a_;
    dfdt = ublas::zero_vector<double>(a_.size1());
  }

 private:
  matrix_type a_;
};

StateSpaceSysJacobian jacobian(const StateSpace& model) { return StateSpaceSysJacobian(model.A); }

// Records the output C·x + D of every observed state.
class IntegralResult {
 public:
  IntegralResult(const StateSpace& model, Response& result) : result_(&result) {
    const std::size_t n = model.A.size1();
    c_ = ublas::zero_vector<double>(n);
    if (model.C.size1() > 0) {
      for (std::size_t j = 0; j < n && j < model.C.size2(); ++j) {
        c_(j) = model.C(0, j);
      }
    }
    d_ = model.D.size1() > 0 && model.D.size2() > 0 ? model.D(0, 0) : 0.0;
  }

  void operator()(const vector_type& z, double t) const { result_->emplace_back(t, ublas::inner_prod(c_, z) + d_); }

 private:
  vector_type c_;
  double d_ = 0.0;
  Response* result_;
};

bool ordered(const std::vector<double>& times) {
  bool ascending = true;
  bool descending = true;
  for (std::size_t i = 1; i < times.size(); ++i) {
    ascending = ascending && !(times[i] < times[i - 1]);
    descending = descending && !(times[i] > times[i - 1]);
  }
  return ascending || descending;
}

// A NaN passes every order test and an infinity makes the step infinite:
// either would put time points into the result that no integration reached.
void requireFiniteTimes(std::initializer_list<double> times) {
  for (double t : times) {
    if (!std::isfinite(t)) {
      BOOST_THROW_EXCEPTION(Exception("Time points must be finite numbers."));
    }
  }
}

void requireFiniteTimes(const std::vector<double>& times) {
  for (double t : times) {
    requireFiniteTimes({t});
  }
}

// Points that all lie at one time: no time passes, and each holds the output of the starting state (a step of
// 0 would make the stepper's error estimate NaN).
Response holdStartingOutput(const StateSpace& model, const vector_type& z, const std::vector<double>& times) {
  Response result;
  result.reserve(times.size());
  const IntegralResult record(model, result);
  for (double t : times) record(z, t);
  return result;
}

void warnTooFewPoints() { TOLVA_LOG(warning) << "At least two time points needed to integrate state space.."; }

}  // namespace

Response integrateStateSpace(const StateSpace& model, double start, double stop, unsigned long points,
                             double initialValue, const std::atomic<bool>& cancel) {
  Response result;
  if (points < 2) {
    warnTooFewPoints();
    return result;
  }
  requireFiniteTimes({start, stop});
  vector_type z = ublas::scalar_vector<double>(model.A.size1(), initialValue);
  const double dt = (stop - start) / static_cast<double>(points - 1);
  result.reserve(points);
  if (dt == 0.0) return holdStartingOutput(model, z, std::vector<double>(points, start));
  odeint::rosenbrock4<double> stepper;
  odeint::integrate_n_steps(stepper, std::make_pair(StateSpaceSys(model, cancel), jacobian(model)), z, start, dt,
                            points - 1, IntegralResult(model, result));
  return result;
}

Response integrateStateSpace(const StateSpace& model, std::vector<double> times, double initialValue,
                             const std::atomic<bool>& cancel) {
  Response result;
  if (times.size() < 2) {
    warnTooFewPoints();
    return result;
  }
  requireFiniteTimes(times);
  if (!ordered(times)) {
    // Out of order the integration would record states at the wrong times or
    // never reach the next point.
    BOOST_THROW_EXCEPTION(Exception("Time points must be in ascending or descending order."));
  }
  vector_type z = ublas::scalar_vector<double>(model.A.size1(), initialValue);
  const double dt = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
  result.reserve(times.size());
  if (dt == 0.0) return holdStartingOutput(model, z, times);
  odeint::rosenbrock4<double> stepper;
  odeint::integrate_times(stepper, std::make_pair(StateSpaceSys(model, cancel), jacobian(model)), z, times.begin(),
                          times.end(), dt, IntegralResult(model, result));
  return result;
}

}  // namespace tolva::control
