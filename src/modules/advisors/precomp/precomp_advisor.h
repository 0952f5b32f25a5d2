#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utils/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_param_vector.h"
#include "nodes/samples/core_result_waves.h"

namespace tolva {

class CoreNodeTree;

// The test wave of the precompensation advisor; the values are those of "wave/input/source".
enum class PrecompWaveSource : long { step = 0, pulse = 1, awgWave = 2, inputVector = 3 };

// The source a "wave/input/source" number names; none for a number without one (the advisor then goes back to
// the step).
inline std::optional<PrecompWaveSource> toPrecompWaveSource(long value) {
  if (value < 0 || value > static_cast<long>(PrecompWaveSource::inputVector)) return std::nullopt;
  return static_cast<PrecompWaveSource>(value);
}

// The module "precompensationAdvisor": simulates the output precompensation
// of an AWG output (eight exponential stages, a high-pass, a bounce and a
// 40-coefficient FIR stage) on a test wave: a step, a pulse, a user vector or
// a waveform read from the instrument's AWG. Every parameter change snaps the
// filter settings to what the instrument's FPGA can represent, writes them
// back and recomputes the forward wave (the output with compensation), the
// backward wave (a signal path these settings compensate) and the latency.
// Writes nothing to the instrument; follows the device's sample clock and AWG
// waveform descriptors while a device is set.
class PrecompAdvisor : public BasicCoreModule, public SharedMaker<PrecompAdvisor> {
 public:
  // One compensation stage as a linear filter: H(z) = Σ b_j z^-j / Σ a_j z^-j.
  struct filterCoefficients {
    std::vector<double> denominator;
    std::vector<double> numerator;
  };

  PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                 std::string const& sessionName);
  ~PrecompAdvisor() override;

  void run() override;
  double doProgress() const override { return 0.5; }

  // ---- the filter simulation
  // Sets "latency/value" from the enabled stages.
  void calcLatency();
  // Recomputes the forward and backward waves from the initial wave.
  void applyFilters();
  // Rebuilds the forward wave's time axis, shifted by the latency when enabled.
  void LatencySimulation();
  // The value as an 18-bit FPGA word with a magnitude-dependent extra shift
  // of 0, 4, 8 or 12 bits (capped at maxShift when positive); with
  // keepNonZero a non-zero value never rounds to zero.
  static double roundtoFPGA(double value, bool keepNonZero, int maxShift);
  static double RoundToQNotation(double value, int fractionalBits);
  // The rounded coefficient α and gain k of an exponential stage.
  std::pair<double, double> calcExpFilterParams(double timeConstant, double amplitude) const;
  std::pair<double, double> calcExpFilterParamsReverse(double alpha, double k) const;
  double calcHighPFilterParam(double timeConstant) const;
  double calcHighPFilterParamReverse(double value) const;
  void calcExpFilterLinCoeff(std::vector<filterCoefficients>& records) const;
  void calcHighPFilterLinCoeff(filterCoefficients& record) const;
  void calcBounceFilterLinCoeff(filterCoefficients& record) const;
  void calcFIRFilterLinCoeff(filterCoefficients& record) const;
  // The stages as the FPGA computes them, in place; an index beyond the
  // eight exponential stages throws std::out_of_range.
  void applyExpFilters(std::vector<double>& signal, unsigned long index) const;
  void applyHPCFilter(std::vector<double>& signal) const;
  void applyBounceFilter(std::vector<double>& signal) const;
  // Direct-form recursive filter with zero initial state, in place.
  static void applyLinearFilter(std::vector<double> denominator, std::vector<double> numerator,
                                std::vector<double>& signal);
  // The same with `input` as the room for the copy of the signal the filter reads.
  static void applyLinearFilter(std::vector<double> denominator, std::vector<double> numerator,
                                std::vector<double>& signal, std::vector<double>& input);

  // ---- the test waves
  void createStepSignal();
  void createPulseSignal();
  bool createSignalFromInputVector();

  // ---- the AWG waveform readout
  void forceAWGDescUpdate();
  void checkAWGWaveChanges(CoreNodeTree const& tree);
  void updateAWGWave(unsigned long channels, bool hasMarkers);
  void createAWGSignal();

  // ---- change callbacks
  // Sets the latency and recomputes the waves; while queued sets are applied,
  // the waves are recomputed once after the last of them instead.
  void recompute();
  void recalculateResponse();
  void onChangeExpFilterParam();
  void onChangeHighPFilterParam();
  void onChangeBounceFilterParam();
  void onChangeFIRParam();
  void onChangePlotParam();
  void onChangeAWGIndex();
  void onChangeWaveIndex();
  void onChangeLatencyEnable();
  void onChangeSamplingFreq();
  // Runs `changes` with the recomputations they ask for queued as one, behind
  // them (as the sets of one drain of the queue are).
  template <class Changes>
  void recomputingOnce(Changes&& changes);
  void onChangeDevice();
  void clampPlotPointsNoCallback();

  // How many times the forward and backward waves were computed.
  std::uint64_t recomputations() const { return recomputations_; }

 private:
  class RecomputeTask;
  double fs() const;
  // The device string as node paths spell it (lower case).
  std::string devicePath() const;
  std::string descriptorsPath() const;
  void setWave(std::shared_ptr<ModuleParamCoreAdvisorWave> const& param, std::vector<double> const& grid,
               std::vector<double> const& x);
  // Applies the high-pass stage as the FPGA does, with a = 1 / (2 τ fs).
  void applyHighPass(std::vector<double>& signal) const;

  std::uint64_t const blockLength = 8;
  std::uint64_t const interleavedStates = 2;
  std::uint64_t const firCoefficientCount = 40;
  std::vector<double> awgWaveSamples;
  std::unordered_map<std::string, int> latencyTable;
  // The descriptor entry's channel count loaded last; 0 forces the next load.
  std::uint64_t waveformMarker = 0;
  // The module thread applies queued sets; a recomputation is queued behind them.
  bool applyingSets = false;
  bool recomputeQueued = false;
  std::atomic<std::uint64_t> recomputations_{0};
  // The waves the forward and backward results held before the last
  // recomputation, filled by the next one (their memory is already mapped).
  CoreAdvisorWave forwardSpare;
  CoreAdvisorWave backwardSpare;
  // Room the stages work in on the module thread: the input of a linear
  // filter and the block means of an exponential stage.
  mutable std::vector<double> filterInput;
  mutable std::vector<double> blockMeans;

  std::vector<std::shared_ptr<ModuleParamInt>> expEnableParams;
  std::vector<std::shared_ptr<ModuleParamDouble>> expTimeConstantParams;
  std::vector<std::shared_ptr<ModuleParamDouble>> expAmplitudeParams;
  std::shared_ptr<ModuleParamInt> highPassEnableParam;
  std::shared_ptr<ModuleParamDouble> highPassTimeConstantParam;
  std::shared_ptr<ModuleParamInt> bounceEnableParam;
  std::shared_ptr<ModuleParamDouble> bounceDelayParam;
  std::shared_ptr<ModuleParamDouble> bounceAmplitudeParam;
  std::shared_ptr<ModuleParamInt> firEnableParam;
  std::shared_ptr<ModuleParamVector<double>> firCoefficientsParam;
  std::shared_ptr<ModuleParamVector<double>> inputVectorParam;
  std::shared_ptr<ModuleParamDouble> inputSamplingFreqParam;
  std::shared_ptr<ModuleParamDouble> inputDelayParam;
  std::shared_ptr<ModuleParamDouble> inputGainParam;
  std::shared_ptr<ModuleParamDouble> inputOffsetParam;
  std::shared_ptr<ModuleParamString> statusStringParam;
  std::shared_ptr<ModuleParamInt> lengthParam;
  std::shared_ptr<ModuleParamInt> sourceParam;
  std::shared_ptr<ModuleParamInt> awgIndexParam;
  std::shared_ptr<ModuleParamInt> waveIndexParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> initialWaveParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> forwardWaveParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> backwardWaveParam;
  std::shared_ptr<ModuleParamInt> latencyEnableParam;
  std::shared_ptr<ModuleParamDouble> latencyValueParam;
  std::shared_ptr<ModuleParamDouble> samplingFreqParam;
  std::shared_ptr<ModuleParamString> deviceParam;
};

}  // namespace tolva
