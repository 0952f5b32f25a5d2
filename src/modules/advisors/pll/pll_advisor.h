#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/shared_maker.h"
#include "modules/framework/basic_core_module.h"

namespace tolva {

namespace detail {

// One row of a demodulator bandwidth table: the fit a·x² + b·x + c holds for
// target bandwidths x up to `threshold`; `fallback` replaces a non-positive fit
// in the next row.
struct DemodBwRow {
  double threshold;
  double fallback;
  double a;
  double b;
  double c;
};

extern std::array<DemodBwRow, 8> const demod_bw_lut_1;
extern std::array<DemodBwRow, 7> const demod_bw_lut_2;
extern std::array<DemodBwRow, 7> const demod_bw_lut_3;
extern std::array<DemodBwRow, 7> const demod_bw_lut_4;
extern std::array<DemodBwRow, 6> const demod_bw_lut_5;
extern std::array<DemodBwRow, 6> const demod_bw_lut_6;
extern std::array<DemodBwRow, 7> const demod_bw_lut_7;
extern std::array<DemodBwRow, 8> const demod_bw_lut_8;

// The demodulator bandwidth (before the 2 % margin) that the tables give for a
// target loop bandwidth and filter order.
double demodBandwidthFor(double targetBw, std::int64_t order);

}  // namespace detail

// The module "pllAdvisor": models an instrument's phase-locked loop and
// advises its demodulator bandwidth, loop rate and PI gains for a target
// bandwidth ("calculate" 1), and publishes the closed-loop Bode data,
// bandwidth, phase margin and stability verdict of the current gains whenever
// "p", "i", "d" or "rate" change. It touches no instrument node. Calculates
// only between execute and finish.
class PllAdvisor : public BasicCoreModule, public SharedMaker<PllAdvisor> {
 public:
  PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
             std::string const& sessionName);
  ~PllAdvisor() override;

  void run() override;
  double doProgress() const override { return 0.0; }

  // The gain search behind "calculate": demodulator bandwidth, rate and gains.
  void advise();
  // The closed-loop response of the current gains.
  void response();

 private:
  // Takes the parameters over on an idle pass; true when a calculation starts.
  void takeRequest();
  // Whether the gains, rate or filter settings differ from the working values.
  bool coefficientsChanged() const;
  void takeCoefficients();
  void publish();
  // Remembers "p", "i", "d" and "rate" as a calculation takes them over.
  void snapshotInputs();

  double targetBw = 10000.0;
  std::int64_t order = 1;
  double minPhaseMargin = 60.0;
  std::int64_t mode = 0;
  double q = 1000.0;
  double center = 1e7;
  double demodBw = 20000.0;
  // The demodulator bandwidth of the last calculation: the parameter is bound
  // to demodBw, so a refused value is replaced from here.
  double acceptedDemodBw = 20000.0;
  // The gains of the parameters' defaults (p 1, i 0, d 0) in the internal
  // scale: a refused gain falls back to its working value, also before the
  // first coefficients are taken.
  double kp = -180.0;
  double ki = 0.0;
  double kd = 0.0;
  double rate = 0.0;
  std::uint64_t rateExponent = 0;
  double pllBw = 0.0;
  double phaseMargin = 0.0;
  double phaseMarginFreq = 0.0;
  bool stable = false;
  std::vector<double> bodeGrid;
  std::vector<double> bodeX;
  std::vector<double> bodeY;
  // What the module thread does on its next pass.
  enum class RunState { idle, advising, computingResponse, publishing };
  RunState state = RunState::idle;
  // Whether the coefficients were taken once: until then they count as
  // changed, so that the first idle pass computes the defaults' response.
  bool coefficientsTaken = false;
  // "p", "i", "d" and "rate" as the running calculation took them: a value
  // set meanwhile is newer than the result and is not overwritten.
  std::array<double, 4> takenInputs{};
  // Whether the running calculation serves a "calculate" request, which its
  // publication then marks done.
  bool servingRequest = false;

  std::shared_ptr<ModuleParamDouble> pParam;
  std::shared_ptr<ModuleParamDouble> iParam;
  std::shared_ptr<ModuleParamDouble> dParam;
  std::shared_ptr<ModuleParamDouble> targetBwParam;
  std::shared_ptr<ModuleParamDouble> demodBwParam;
  std::shared_ptr<ModuleParamDouble> centerParam;
  std::shared_ptr<ModuleParamInt> orderParam;
  std::shared_ptr<ModuleParamDouble> rateParam;
  std::shared_ptr<ModuleParamDouble> pllBwParam;
  std::shared_ptr<ModuleParamDouble> pmParam;
  std::shared_ptr<ModuleParamDouble> pmFreqParam;
  std::shared_ptr<ModuleParamInt> calculateParam;
  std::shared_ptr<ModuleParamInt> targetFailParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bodeParam;
  std::shared_ptr<ModuleParamInt> modeParam;
  std::shared_ptr<ModuleParamDouble> qParam;
  std::shared_ptr<ModuleParamInt> stableParam;
};

}  // namespace tolva
