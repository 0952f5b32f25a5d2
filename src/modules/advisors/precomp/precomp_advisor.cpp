/*
 * Keeps the settings of a simulated precompensation chain at values the hardware can represent and
 * recomputes the resulting waves and latency after a change. Setting a parameter runs its change
 * handler, which snaps the value, stores it back and asks for a recomputation. Sets handled in one
 * drain of the queue share a single wave computation, queued behind them; outside a drain the
 * waves are computed at once. Each pass of the module loop applies waiting sets first, then, if a
 * device is named, polls it for a new sample clock and for AWG waveform changes. The sample rate
 * links the stages: a new one snaps every rate-dependent setting again.
 */
#include "modules/advisors/precomp/precomp_advisor.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/numeric.h"
#include "base/utils/pather.h"
#include "base/utils/scope_exit.h"
#include "nodes/core_node_tree.h"
#include "session/client_session.h"

namespace tolva {

namespace {

constexpr ModuleParamTraits precompWritable = 1;
// Infinities fall outside these limits but a NaN passes them, so the handlers for the high-pass
// time constant and the bounce delay deal with NaN themselves.
ParamLimits<double> const precompAnyDouble{-DBL_MAX, DBL_MAX};
ParamLimits<double> const precompNonNegative{0.0, DBL_MAX};
// The bounce's echo amplitude: a NaN would pass the clamp and make every point of the waves after the echo NaN.
std::string refuseNanAmplitude(double value, std::string const& path) { return nanRefusal(value, path, -1.0, 1.0); }
ParamLimits<double> const precompEchoAmplitude{.min = -1.0, .max = 1.0, .refusal = &refuseNanAmplitude};
ParamLimits<long> const precompFlag{0, 1};
// Used where the handler corrects the number itself: an unknown source falls back to the step, and
// the length is clamped only for the generated waves.
ParamLimits<long> const precompAnyInt{};
constexpr long precompMinPoints = 200;
constexpr long precompMaxPoints = 10000000;
constexpr char const* precompClockTemplate = "/$device$/system/clocks/sampleclock/freq";

}  // namespace

// The three exponential vectors start as eight null pointers each, and the loop below fills them.
// The handlers dereference every element, so the vector sizes and the loop bound must change
// together.
PrecompAdvisor::PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                               std::string const& directory, std::string const& sessionName)
    : BasicCoreModule("precompensationAdvisor", carrier, session, directory, sessionName),
      latencyTable{{"base", 72}, {"exponential", 88}, {"highpass", 96}, {"bounce", 32}, {"FIR", 136}},
      expEnableParams(8),
      expTimeConstantParams(8),
      expAmplitudeParams(8) {
  auto factory = paramFactory();
  for (unsigned n = 0; n < 8; ++n) {
    Pather pather("expindex", std::to_string(n));
    factory.makeParam<ModuleParamInt>(expEnableParams[n], pather.str("exponentials/$expindex$/enable"),
                                      precompFlag, 0L, this, &PrecompAdvisor::recalculateResponse,
                                      precompWritable);
    factory.makeParam<ModuleParamDouble>(expTimeConstantParams[n], pather.str("exponentials/$expindex$/timeconstant"),
                                         precompAnyDouble, 1e-6, this, &PrecompAdvisor::onChangeExpFilterParam,
                                         precompWritable);
    factory.makeParam<ModuleParamDouble>(expAmplitudeParams[n], pather.str("exponentials/$expindex$/amplitude"),
                                         precompAnyDouble, 0.0, this, &PrecompAdvisor::onChangeExpFilterParam,
                                         precompWritable);
  }
  factory.makeParam<ModuleParamInt>(highPassEnableParam, "highpass/0/enable", precompFlag, 0L, this,
                                    &PrecompAdvisor::recalculateResponse, precompWritable);
  factory.makeParam<ModuleParamDouble>(highPassTimeConstantParam, "highpass/0/timeconstant", precompAnyDouble, 1e-6,
                                       this, &PrecompAdvisor::onChangeHighPFilterParam, precompWritable);
  factory.makeParam<ModuleParamInt>(bounceEnableParam, "bounces/0/enable", precompFlag, 0L, this,
                                    &PrecompAdvisor::recalculateResponse, precompWritable);
  factory.makeParam<ModuleParamDouble>(bounceDelayParam, "bounces/0/delay", precompNonNegative, 5e-9, this,
                                       &PrecompAdvisor::onChangeBounceFilterParam, precompWritable);
  factory.makeParam<ModuleParamDouble>(bounceAmplitudeParam, "bounces/0/amplitude", precompEchoAmplitude, 0.0, this,
                                       &PrecompAdvisor::onChangeBounceFilterParam, precompWritable);
  factory.makeParam<ModuleParamInt>(firEnableParam, "fir/enable", precompFlag, 0L, this,
                                    &PrecompAdvisor::recalculateResponse, precompWritable);
  // The default is a unit impulse, 1 followed by 39 zeros, already at the full length that
  // onChangeFIRParam enforces.
  std::vector<double> firDefault(firCoefficientCount, 0.0);
  firDefault[0] = 1.0;
  factory.makeParam<ModuleParamVector<double>>(firCoefficientsParam, "fir/coefficients", {}, firDefault, this,
                                               &PrecompAdvisor::onChangeFIRParam, precompWritable);
  factory.makeParam<ModuleParamVector<double>>(inputVectorParam, "wave/input/inputvector", {}, std::vector<double>{},
                                               this, &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamDouble>(inputSamplingFreqParam, "wave/input/samplingfreq", precompNonNegative, 2.4e9,
                                       this, &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamDouble>(inputDelayParam, "wave/input/delay", precompAnyDouble, 0.0, this,
                                       &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamDouble>(inputGainParam, "wave/input/gain", precompAnyDouble, 1.0, this,
                                       &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamDouble>(inputOffsetParam, "wave/input/offset", precompAnyDouble, 0.0, this,
                                       &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamString>(statusStringParam, "wave/input/statusstring", {}, std::string(),
                                       paramReadOnly);
  factory.makeParam<ModuleParamInt>(lengthParam, "wave/input/length", precompAnyInt, 1500L, this,
                                    &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamInt>(sourceParam, "wave/input/source", precompAnyInt, 0L, this,
                                    &PrecompAdvisor::onChangePlotParam, precompWritable);
  factory.makeParam<ModuleParamInt>(awgIndexParam, "wave/input/awgindex", ParamLimits<long>{0, 8}, 0L, this,
                                    &PrecompAdvisor::onChangeAWGIndex, precompWritable);
  factory.makeParam<ModuleParamInt>(waveIndexParam, "wave/input/waveindex", ParamLimits<long>{0, 16000}, 0L, this,
                                    &PrecompAdvisor::onChangeWaveIndex, precompWritable);
  // The address of the member picks the path, so the loop needs no second table. These parameters
  // are read-only and have no handler: the module itself fills them with results.
  for (auto* wave : {&initialWaveParam, &forwardWaveParam, &backwardWaveParam}) {
    char const* name = wave == &initialWaveParam    ? "wave/output/initialwave"
                       : wave == &forwardWaveParam ? "wave/output/forwardwave"
                                                   : "wave/output/backwardwave";
    *wave = std::make_shared<ModuleParamCoreAdvisorWave>(paramMutex, name, paramReadOnly);
    factory.registerParam(*wave);
  }
  factory.makeParam<ModuleParamInt>(latencyEnableParam, "latency/enable", precompFlag, 0L, this,
                                    &PrecompAdvisor::onChangeLatencyEnable, precompWritable);
  factory.makeParam<ModuleParamDouble>(latencyValueParam, "latency/value", precompNonNegative, 0.0, paramReadOnly);
  // Read-only for users but still with a handler: run() stores the device's clock here, and that
  // set is what snaps the stages to the new rate.
  factory.makeParam<ModuleParamDouble>(samplingFreqParam, "samplingfreq", precompNonNegative, 2.4e9, this,
                                       &PrecompAdvisor::onChangeSamplingFreq, paramReadOnly);
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), this,
                                       &PrecompAdvisor::onChangeDevice, precompWritable);
  // Must stay last: it reads the source and length parameters, and since no sets are being applied
  // yet, recompute() runs the filters immediately and needs all the stage parameters and output
  // waves to exist.
  onChangePlotParam();
}

PrecompAdvisor::~PrecompAdvisor() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    // The exception is logged and dropped, because one that leaves a destructor ends the program.
    logException(logging::Severity::debug, std::current_exception(), "PrecompAdvisor dtor");
  }
}

// The handlers divide by this rate. It starts at 2.4e9, and run() stores only finite rates above
// 0, although the parameter's own limits would admit 0.
double PrecompAdvisor::fs() const { return samplingFreqParam->getDouble(); }

std::string PrecompAdvisor::devicePath() const { return boost::algorithm::to_lower_copy(deviceParam->getString()); }

// Queued behind the sets whose changes it computes.
class PrecompAdvisor::RecomputeTask : public threading::Task {
 public:
  explicit RecomputeTask(PrecompAdvisor& module) : module_(module) {}

 private:
  void doExecute() override {
    // Cleared before the filters run, so that a request made from then on queues a new task. The
    // task calls applyFilters() and not recompute(), which during a drain would only queue another
    // task.
    module_.recomputeQueued = false;
    module_.applyFilters();
  }

  PrecompAdvisor& module_;
};

// The flag is reset even when `changes` throws; otherwise later calls outside a drain would queue
// their waves instead of computing them. Calls must not be nested: the inner one would clear the
// flag while the outer one is still applying changes.
template <class Changes>
void PrecompAdvisor::recomputingOnce(Changes&& changes) {
  applyingSets = true;
  ScopeExit applied([this] { applyingSets = false; });
  changes();
}

void PrecompAdvisor::run() {
  recomputingOnce([this] { handleExternalRequests(); });
  sleepFor(std::chrono::milliseconds(5));
  std::string const device = devicePath();
  // Without a device only the queued sets are served; the polling below needs a device path.
  if (device.empty()) return;
  CoreNodeTree tree;
  pollAndAppend(session(), Seconds(0.1), std::chrono::milliseconds(50), tree, PollFlags::DEFAULT);
  std::string const clockPath = Pather("device", device).str(precompClockTemplate);
  if (tree.contains(clockPath)) {
    // The polled tree only tells that the clock was reported; the rate itself is read from the
    // session.
    double const rate = session().getDouble(NodePath(clockPath));
    if (std::isfinite(rate) && rate > 0.0) {
      // Each stage's handler asks for the waves again at the new rate: they are
      // computed once, in the next drain of the queue, as after sets.
      recomputingOnce([&] { samplingFreqParam->set(rate); });
    } else {
      // Every time axis and coefficient divides by the rate.
      TOLVA_LOG(warning) << "precompensationAdvisor: ignoring the sample clock " << rate << " of " << device << ".";
    }
  }
  // An empty optional compares unequal to awgWave, so a source number without a meaning skips the
  // check.
  if (toPrecompWaveSource(sourceParam->getInt()) == PrecompWaveSource::awgWave) checkAWGWaveChanges(tree);
}

// The latency is updated on every call, even when the waves are put off, so it already matches the
// settings before the queued task runs.
void PrecompAdvisor::recompute() {
  calcLatency();
  if (!applyingSets) {
    applyFilters();
    return;
  }
  // Sets that arrive together (a user setting several stages) are applied in
  // one drain of the queue: the waves follow once, from their final values,
  // before a waiting reader goes on.
  if (recomputeQueued) return;
  recomputeQueued = true;
  setQueue->addTask(std::make_unique<RecomputeTask>(*this));
}

void PrecompAdvisor::recalculateResponse() { recompute(); }

// Converts each stage to its rounded coefficient and gain and back, so the parameters show what is
// really simulated. For example, alpha = 0.5 and k = 0.2 give d = 0.8 and an amplitude of 0.5 *
// 0.2 / 0.8 = 0.125; at 2.4e9 the time constant becomes about 5.34e-10. All eight stages are
// converted, whichever one changed and whether enabled or not.
void PrecompAdvisor::onChangeExpFilterParam() {
  for (std::size_t n = 0; n < expTimeConstantParams.size(); ++n) {
    auto const [alpha, k] =
        calcExpFilterParams(expTimeConstantParams[n]->getDouble(), expAmplitudeParams[n]->getDouble());
    // A negative gain has its own divisor: alpha = 0.5 and k = -0.2 give d = -0.1 + 1.2 = 1.1 and
    // an amplitude of about -0.091.
    double const d = k >= 0.0 ? 1.0 - k : alpha * k + (1.0 - k);
    double const amplitude = (1.0 - alpha) * k / d;
    double const decay = std::log(1.0 - alpha);
    // A coefficient of 0 (a time constant so long that its decay a sample rounds away) never decays: the time
    // constant is unbounded, the largest the parameter holds, not the negative infinity 1 / 0 gives here.
    double const timeConstant = decay == 0.0 ? DBL_MAX : -1.0 / (decay * fs() * (1.0 + amplitude));
    // Stored without callback, since this same handler serves both parameters and would otherwise
    // be entered again from inside the loop.
    expTimeConstantParams[n]->setWithoutCallback(timeConstant);
    expAmplitudeParams[n]->setWithoutCallback(amplitude);
  }
  recompute();
}

// Limits the time constant, rounds the coefficient 1 / (2 τ fs) to an FPGA word and converts it
// back. At 2.4e9, 1e-6 gives a coefficient of about 2.083e-4 before rounding, and the upper limit
// is about 0.112 s.
void PrecompAdvisor::onChangeHighPFilterParam() {
  double const tau = highPassTimeConstantParam->getDouble();
  double const upper = 2.6844e8 / fs();
  double const raised = tau > 2.083e-10 ? tau : 2.083e-10;  // a NaN takes the lower bound
  double const t = upper < raised ? upper : raised;
  double const word = roundtoFPGA(1.0 / (fs() * 2.0 * t), false, 0);
  double const snapped = (1.0 / word) / (2.0 * fs());
  // A value that moved is stored with its callback, and the nested run does the rest. This ends
  // only because a snapped value snaps to itself within the tolerance of floatEqual.
  if (!floatEqual(snapped, tau)) {
    highPassTimeConstantParam->set(snapped);
    return;
  }
  if (highPassEnableParam->getInt() != 0) {
    recompute();
  }
}

// Rounds the delay to whole samples, at most 248. At 2.4e9, 5.1e-9 is 12.24 samples, becomes 12
// and is stored as 5e-9. The amplitude shares this handler, so with a settled delay and the stage
// enabled it goes straight to the recomputation.
void PrecompAdvisor::onChangeBounceFilterParam() {
  double const delay = bounceDelayParam->getDouble();
  double samples = std::round(delay * fs());
  // Needed before fmin, which ignores a NaN operand and would turn it into the longest delay, 248
  // samples.
  if (std::isnan(samples)) samples = 0.0;
  double const snapped = std::fmin(248.0, samples) / fs();
  if (floatEqual(snapped, delay) && bounceEnableParam->getInt() != 0) {
    recompute();
    return;
  }
  bounceDelayParam->set(snapped);
}

// Brings the vector to exactly 40 coefficients, padding with zeros or cutting the tail, and limits
// each to ±4. An input of {1, 5, NaN} becomes {1, 4, 0, ...}.
void PrecompAdvisor::onChangeFIRParam() {
  std::vector<double> v = firCoefficientsParam->getVector();
  v.resize(firCoefficientCount, 0.0);
  for (double& c : v) {
    if (std::isnan(c)) {
      c = 0.0;
    } else if (c > 4.0) {
      c = 4.0;
    } else if (c < -4.0) {
      c = -4.0;
    } else {
      c = RoundToQNotation(c, 15);
    }
  }
  // Compared before the move below empties `v`. A stored NaN never compares equal, so such a
  // vector counts as changed.
  bool const unchanged = v == firCoefficientsParam->getVector();
  // A changed vector runs this handler again, which computes the result.
  firCoefficientsParam->set(std::move(v));
  if (unchanged) {
    recompute();
  }
}

// Runs inside the length's own handler, hence the sets without callback. A length of 50 becomes
// 200 before the step or pulse is built.
void PrecompAdvisor::clampPlotPointsNoCallback() {
  long const length = lengthParam->getInt();
  if (length < precompMinPoints) lengthParam->setWithoutCallback(precompMinPoints);
  if (length > precompMaxPoints) lengthParam->setWithoutCallback(precompMaxPoints);
}

void PrecompAdvisor::onChangePlotParam() {
  auto const source = toPrecompWaveSource(sourceParam->getInt());
  if (!source) {
    // This set runs the handler again with a valid source, and that nested run builds the step
    // wave.
    sourceParam->set(static_cast<long>(PrecompWaveSource::step));
    recompute();
    return;
  }
  switch (*source) {
    case PrecompWaveSource::step:
      clampPlotPointsNoCallback();
      createStepSignal();
      break;
    case PrecompWaveSource::pulse:
      clampPlotPointsNoCallback();
      createPulseSignal();
      break;
    case PrecompWaveSource::awgWave:
      forceAWGDescUpdate();
      break;
    case PrecompWaveSource::inputVector:
      // On failure the status string supplies the text of the warning, and the recomputation below
      // still follows.
      if (createSignalFromInputVector()) {
        statusStringParam->set(std::string("OK"));
      } else {
        TOLVA_LOG(warning) << "precompensationAdvisor: " << statusStringParam->getString();
      }
      break;
  }
  recompute();
}

void PrecompAdvisor::onChangeLatencyEnable() {
  // A queued recomputation shifts the forward wave it computes.
  if (!recomputeQueued) LatencySimulation();
}

// The same setting rounds differently at another rate: a delay of 5e-9 is 12 samples at 2.4e9 but
// 10 at 2.0e9. The FIR handler is left out because its limits and rounding do not depend on the
// rate.
void PrecompAdvisor::onChangeSamplingFreq() {
  onChangeExpFilterParam();
  onChangeHighPFilterParam();
  onChangeBounceFilterParam();
  onChangePlotParam();
}

void PrecompAdvisor::onChangeDevice() {
  std::string const device = devicePath();
  // The wildcard drops the previous device's clock without needing its name. It must come before
  // the new subscription, which it would match as well.
  session().unsubscribe(NodePath("/*/system/clocks/sampleclock/freq"));
  // Forces the next waveform descriptor to be loaded, even if its channel count equals that of the
  // previous device.
  waveformMarker = 0;
  if (device.empty()) {
    // No device: the module stops following any instrument.
    session().unsubscribe(NodePath("/*/awgs/*/waveform/descriptors"));
    return;
  }
  NodePath const clock(Pather("device", device).str(precompClockTemplate));
  session().subscribe(clock);
  // Requests the current rate as an event, so that a later poll in run() receives it even if the
  // clock never changes.
  session().getAsEvent(clock);
  onChangeAWGIndex();
}

// The last array holds one zero for each point of `grid`, so its length follows the time axis and
// not `x`.
void PrecompAdvisor::setWave(std::shared_ptr<ModuleParamCoreAdvisorWave> const& param, std::vector<double> const& grid,
                             std::vector<double> const& x) {
  param->set(CoreAdvisorWave(CoreAdvisorWave::ADVISOR_TIME_RESPONSE, 0, grid, x, std::vector<double>(grid.size(), 0.0)));
}

}  // namespace tolva
