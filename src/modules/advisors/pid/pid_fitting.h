#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/pather.h"
#include "modules/advisors/pid/pid_params.h"
#include "tolva/qx_records.h"

namespace tolva {

class ClientSession;

namespace detail {

// The selected entries of P, I, D and the derivative-filter time constant
// (bits 1, 2, 4, 8 of `mask`) as the search vector, and back.
std::vector<double> selectedSettings(PidAdvisorParams const& params, std::int64_t mask);
// Writes x into the selected fields in mask order; std::out_of_range when x
// is too short.
void writeSelectedSettings(PidAdvisorParams& params, std::int64_t mask, std::vector<double> const& x);

// The cost of a PID setting on the model: the mean absolute difference
// between the closed loop's simulated step response and a reference step
// response derived from the target bandwidth. Touches no instrument.
class Optimizer {
 public:
  // Fixes the time range and the reference response.
  Optimizer(DeviceParams const& deviceParams, PidAdvisorParams const& params, std::atomic<bool> const& cancel,
            bool fullLoop);

  // A first guess of P (and I, D as the mode selects) from the loop gain at
  // the working target frequency, written into params.
  void guessInitVector();
  // The selected entries of params; a selected derivative-filter time
  // constant of 0 starts at 1e-4.
  std::vector<double> getInitVector();
  double operator()(std::vector<double> const& x);

  DeviceParams deviceParams;
  PidAdvisorParams params;
  std::atomic<bool> const* cancel;
  double startTime = 0.0;
  double stopTime = 60.0;
  unsigned long pointCount = 250;
  std::vector<std::pair<double, double>> reference;
  double loopDelay = 0.0;
  bool fullLoop = true;
};

// The cost of a PID setting measured on the instrument: each evaluation
// writes the setting into the PID, then averages "tuner/averagetime" of its
// error stream; the cost is the squared mean plus the squared variance.
// Copies share the session, the cancel flag and the poll buffer; each copy
// unsubscribes the error stream when it ends.
class Tuner {
 public:
  // Subscribes the PID's error stream and sets its rate to 220000 Sa/s.
  Tuner(ClientSession& session, std::string const& device, unsigned long index, DeviceParams const& deviceParams,
        PidAdvisorParams const& params, std::atomic<bool> const& cancel);
  Tuner(Tuner const& other) = default;
  Tuner& operator=(Tuner const&) = delete;
  ~Tuner();

  // The selected settings as the instrument holds them.
  std::vector<double> getInitVector() const;
  // Throws QXAPIException when "tuner/averagetime" at the stream's rate
  // gives no sample to average, QXInterruptException when cancelled.
  double operator()(std::vector<double> const& x);

  ClientSession& session;
  std::string device;
  unsigned long index;
  Pather pather;
  DeviceParams deviceParams;
  PidAdvisorParams params;
  std::atomic<bool> const* cancel;
  std::shared_ptr<QXEvent> event;
};

}  // namespace detail
}  // namespace tolva
