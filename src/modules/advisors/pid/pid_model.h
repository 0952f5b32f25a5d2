#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/transfer_fn.h"
#include "modules/advisors/pid/pid_params.h"

namespace tolva::detail {

// One closed control loop through an instrument's PID: five continuous blocks
// in a ring, input (0) → demodulator (1) → PID (2) → output (3) → device
// under test (4) → back into the input. A point of the loop is named by the
// block whose output it is. Built whole by the constructor, then only read;
// it works on its own copies of the device constants and the parameters.
class PidModel {
 public:
  // Throws tolva::Exception for a selector the device family does not map,
  // for a device under test whose bandwidth or centre frequency of 0 would
  // give infinite coefficients, and for a setting that is not a finite number.
  PidModel(DeviceParams const& deviceParams, PidAdvisorParams const& params);

  // Block 0 to 4; throws "Unknown system index in PID model." above 4.
  control::TransferFn const& getSystemByIdx(std::size_t index) const;
  // The blocks a signal entering at point `from` passes until point `to`
  // (all five when the two are equal), in signal order.
  static std::vector<unsigned long> getForwardRange(unsigned long from, unsigned long to);
  // The rest of the ring, in signal order.
  static std::vector<unsigned long> getFeedbackRange(unsigned long from, unsigned long to);
  PidInputSignalType_enum getInputSignalType(std::int64_t selector) const;
  PidOutputSignalType_enum getOutputSignalType(std::int64_t selector) const;
  // The series connection of the forward blocks: of the whole loop seen from
  // the PID input when `fullLoop` is set, else from "tf/input" to "tf/output".
  control::TransferFn openPathTf(bool fullLoop) const;
  control::TransferFn feedbackPathTf(bool fullLoop) const;

  DeviceParams deviceParams;
  PidAdvisorParams params;
  // Loop figures: the sum of the filtering blocks' time constants, the
  // largest time constant with the order of its block, and the integrators
  // of the device under test.
  double timeConstantSum = 0.0;
  double dominantTimeConstant = 0.0;
  unsigned long dominantOrder = 1;
  unsigned long integratorCount = 0;
  control::TransferFn input;
  control::TransferFn demodulator;
  control::TransferFn pid;
  control::TransferFn output;
  control::TransferFn dut;

 private:
  void buildInput(PidInputSignalType_enum type);
  void buildDemodulator(PidInputSignalType_enum type);
  void buildPid();
  void buildOutput(PidOutputSignalType_enum type);
  void buildDut();
  // A larger time constant becomes the dominant one, with its order.
  void takeDominant(double timeConstant, unsigned long order);
  control::TransferFn pathOver(std::vector<unsigned long> const& blocks) const;
};

}  // namespace tolva::detail
