#pragma once

#include <vector>

#include "device/device_serial.h"
#include "device/device_type.h"
#include "modules/sweeper/grid_sequence.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

// Frequencies of one demodulator at one grid point, Hz.
struct DemodulatorFrequencies {
  double oscillatorFrequency = 0.0;
  double demodulatorFrequency = 0.0;  // oscillator x harmonic + synthesizer centre
};

// The frequencies of a demodulator at every grid point, in sweep order: its harmonic, oscillator and input are
// read from the device and the grid sequence is replayed over the oscillator's (and, on the RHVLI, the
// selected input's synthesizer's) present frequency.
std::vector<DemodulatorFrequencies> getDemodulatorFrequencies(DeviceSerial const& serial, DemodulatorIndex index,
                                                              GridSequence const& sequence, DeviceType const& type,
                                                              ClientSession& session);

// The largest bandwidth per entry that keeps the bands of neighbouring demodulation frequencies apart; entries of
// (almost) equal frequency share one. One entry has no limit (the largest finite double).
std::vector<double> getMaxNonOverlappingBandwidths(std::vector<DemodulatorFrequencies> const& frequencies);

}  // namespace tolva::detail
