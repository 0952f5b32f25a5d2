#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_type_code.h"
#include "sim/device_profiles.h"
#include "sim/node_store.h"
#include "sim/response_model.h"
#include "tolva/qx_records.h"

namespace tolva::sim {

// The load on an impedance analyzer's front end.
struct ImpedanceLoad {
  enum class Kind : std::uint8_t {
    shortCircuit,  // Z = R (the short's own resistance, 0 for an ideal one)
    open,          // Y = iωC + 1/R (R ≤ 0: no conductance); Z = ∞ when Y = 0
    parallelRC,    // R ∥ C
    seriesRC,      // R + C (C ≤ 0: R alone)
  };
  Kind kind = Kind::parallelRC;
  double resistance = 1e3;      // Ω
  double capacitance = 100e-9;  // F
  double noise = 0.0;           // standard deviation of Gaussian noise on the real and imaginary part, Ω
};

// The load's impedance at `frequency` (Hz); an open without conductance or capacitance is (∞, 0).
std::complex<double> loadImpedance(ImpedanceLoad const& load, double frequency);

// "rc:r=1000,c=1e-7,noise=0", "short:r=0.1", "open:c=1e-13", "series:r=50,c=1e-9" (kinds short, open, rc,
// series; keys r, c, noise). Throws std::invalid_argument for an unknown kind or key, or a value that is not a
// finite number (noise not negative).
ImpedanceLoad parseImpedanceLoad(std::string_view text);

// The impedance unit of a device: its load and what the drive sees of it. Output resistance: 100 Ω on the JV
// family, 50 Ω on KX4.
struct ImpedanceUnit {
  ImpedanceLoad load;
  double outputResistance = 100.0;
  std::uint64_t loadChangedTick = 0;  // device tick of the last setImpedanceLoad
};

// Whether a model has an impedance unit (JVIA, KX4LI), and the unit it starts with: R ∥ C of 1 kΩ and 100 nF.
std::optional<ImpedanceUnit> impedanceUnitOf(DeviceTypeCode model);

// The nodes of the impedance unit of `profile`'s device ("/dev7000"), with the behaviour of the compensation
// nodes: a vector written to raw/impedance/calib/user/binarydata is kept as written and sets
// system/impedance/calib/user/valid to 1; a write of raw/impedance/calib/freqlimit{2T,4T}/N/{range,freq} is what
// system/impedance/freqlimit{2T,4T}/N/{range,freq} read afterwards. Adds the sample stream imps/0/sample to the
// profile (enabled by imps/0/enable, paced by imps/0/demod/rate).
void addImpedanceNodes(NodeStore& store, DeviceProfile& profile);

// Takes the frequency-limit tables (system/impedance/freqlimit2T and freqlimit4T) out of a device's tree, as a
// firmware without them would have it. Throws std::invalid_argument when the device has none.
void removeImpedanceFrequencyLimits(NodeStore& store, std::string const& root);

// Places `bytes` in system/impedance/calib/user/data (a vector of unsigned bytes); subscribers are told.
void setImpedanceUserData(NodeStore& store, std::string const& root, std::vector<std::uint8_t> bytes);

// What the impedance unit sees at the start of a clock step: the frequency of the oscillator it selects
// (imps/0/demod/oscselect), the drive amplitude (sigouts/<output/select>/amplitudes/<output/demod>), and the
// voltage across and current through the load.
struct ImpedanceDrive {
  double frequency = 0;
  double amplitude = 0;
  std::complex<double> impedance;
  std::complex<double> voltage;  // A·Z / (Z + Rout), A for an open
  std::complex<double> current;  // A / (Z + Rout), 0 for an open
  std::uint64_t changedTick = 0;
};
ImpedanceDrive readImpedanceDrive(NodeStore const& store, ImpedanceUnit const& unit, std::string const& root);

// The filter input of imps/0/sample: the impedance, through the filter of the current demodulator
// (imps/0/current/demodselect).
ResponseInput impedanceSampleInput(NodeStore const& store, ImpedanceDrive const& drive, std::string const& root);

// The input of demodulator `demodBase` ("/dev7000/demods/2") when it is the voltage or current demodulator of
// an enabled impedance unit: the voltage or current through its own filter; nothing otherwise.
std::optional<ResponseInput> impedanceDemodInput(NodeStore const& store, ImpedanceUnit const& unit,
                                                 std::string const& root, std::string const& demodBase);

// The samples of imps/0/sample in one clock step from tick `from`: the unit read at the step's start, `state`
// (the stream's filter and noise) following it.
class ImpedanceSampler {
 public:
  ImpedanceSampler(NodeStore const& store, ImpedanceUnit const& unit, std::string const& root, ResponseState& state,
                   std::uint64_t from, double clockbase);
  QXImpedanceSample sampleAt(std::uint64_t tick) const;

 private:
  ImpedanceDrive drive_;
  ResponseInput input_;
  bool finite_;  // an open without capacitance has no finite impedance to filter: it shows as it is
  double noise_;
  double clockbase_;
  ResponseState& state_;
};

}  // namespace tolva::sim
