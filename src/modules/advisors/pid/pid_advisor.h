#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/shared_maker.h"
#include "modules/advisors/pid/pid_params.h"
#include "modules/framework/basic_core_module.h"

namespace tolva {

// The module "pidAdvisor": models a control loop made of one of an
// instrument's PID (or PLL) units, its signal paths and a device under test.
// On request it fits P, I, D and the derivative-filter time constant to a
// target bandwidth ("calculate"), tunes the PID on the running instrument
// ("tune"), computes the loop's frequency and step response ("response", and
// after parameter changes while "auto" is set) and writes its values into the
// instrument ("todevice"). Calculates only between execute and finish; one
// request at a time, on the module thread.
class PidAdvisor : public BasicCoreModule, public SharedMaker<PidAdvisor> {
 public:
  PidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
             std::string const& sessionName);
  ~PidAdvisor() override;

  void run() override;
  double doProgress() const override;

  // The nearest value the KX4 PLL unit accepts, in place.
  static void kx4P(double& value);
  static void kx4I(double& value);
  static void kx4D(double& value);

  // ---- the work behind the requests; each returns true on success and
  // logs its failure otherwise
  bool tune();
  bool advise();
  bool response();
  bool toDevice();

  // The device constants, filled from the instrument's type on first use.
  detail::DeviceParams& getDeviceParams();
  // Refreshes the PID's selectors and limits from the device; flags a change.
  void readDeviceNodes();
  void updateGrids(double delaySum, double timeConstantSum);

 protected:
  void resetState() override;

 private:
  void registerParams();
  void forceGuessRestart();
  void onChangeType();
  void onChangeP();
  void onChangeI();
  void onChangeD();
  void onChangeT();
  // Quantises a gain for the KX4 PLL unit when "pid/type" is "pll".
  void quantiseForPll(ModuleParamDouble& param, void (*quantise)(double&));
  bool pllType() const;
  void publish();
  std::string devicePath(char const* pathTemplate) const;

  // What the module thread does on its next pass.
  enum class RunState { idle, tuning, advising, computingResponse, autoResponse, publishing, writingToDevice, failed };
  RunState runState = RunState::idle;
  std::string cachedDeviceType;
  detail::DeviceParams deviceParams;
  detail::PidAdvisorParams params;
  std::vector<double> frequencyGrid;
  std::vector<double> timeGrid;
  double resultBw = 0.0;
  bool resultTargetFail = false;
  double resultPm = 0.0;
  double pmThreshold = 60.0;
  double resultPmFreq = 0.0;
  bool resultStable = false;
  std::vector<std::complex<double>> frequencyResponse;
  std::vector<std::pair<double, double>> stepResponse;
  bool paramsChanged = false;
  bool calculateRequested = false;
  bool responseRequested = false;

  std::shared_ptr<ModuleParamInt> tfInputParam;
  std::shared_ptr<ModuleParamInt> tfOutputParam;
  std::shared_ptr<ModuleParamInt> closedLoopParam;
  std::shared_ptr<ModuleParamString> pidTypeParam;
  std::shared_ptr<ModuleParamDouble> pParam;
  std::shared_ptr<ModuleParamDouble> iParam;
  std::shared_ptr<ModuleParamDouble> dParam;
  std::shared_ptr<ModuleParamDouble> dLimitParam;
  std::shared_ptr<ModuleParamDouble> rateParam;
  std::shared_ptr<ModuleParamInt> modeParam;
  std::shared_ptr<ModuleParamDouble> targetBwParam;
  std::shared_ptr<ModuleParamInt> autoBwParam;
  std::shared_ptr<ModuleParamInt> autoLimitParam;
  std::shared_ptr<ModuleParamDouble> demodTimeConstantParam;
  std::shared_ptr<ModuleParamInt> demodOrderParam;
  std::shared_ptr<ModuleParamInt> demodHarmonicParam;
  std::shared_ptr<ModuleParamInt> dutSourceParam;
  std::shared_ptr<ModuleParamDouble> dutDelayParam;
  std::shared_ptr<ModuleParamDouble> dutGainParam;
  std::shared_ptr<ModuleParamDouble> dutBwParam;
  std::shared_ptr<ModuleParamDouble> dutFcenterParam;
  std::shared_ptr<ModuleParamDouble> dutDampingParam;
  std::shared_ptr<ModuleParamDouble> dutQParam;
  std::shared_ptr<ModuleParamDouble> freqStartParam;
  std::shared_ptr<ModuleParamDouble> freqStopParam;
  std::shared_ptr<ModuleParamDouble> timeStartParam;
  std::shared_ptr<ModuleParamDouble> timeStopParam;
  std::shared_ptr<ModuleParamDouble> bwParam;
  std::shared_ptr<ModuleParamInt> targetFailParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bodeParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> impulseParam;
  std::shared_ptr<ModuleParamCoreAdvisorWave> stepParam;
  std::shared_ptr<ModuleParamDouble> pmParam;
  std::shared_ptr<ModuleParamDouble> pmFreqParam;
  std::shared_ptr<ModuleParamInt> stableParam;
  std::shared_ptr<ModuleParamInt> autoParam;
  std::shared_ptr<ModuleParamInt> calculateParam;
  std::shared_ptr<ModuleParamInt> tuneParam;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamInt> indexParam;
  std::shared_ptr<ModuleParamDouble> progressParam;
  std::shared_ptr<ModuleParamInt> advancedModeParam;
  std::shared_ptr<ModuleParamInt> responseParam;
  std::shared_ptr<ModuleParamInt> toDeviceParam;
  std::shared_ptr<ModuleParamInt> tunerModeParam;
  std::shared_ptr<ModuleParamDouble> tunerAverageTimeParam;
};

}  // namespace tolva
