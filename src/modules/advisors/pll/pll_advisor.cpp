#include "modules/advisors/pll/pll_advisor.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <mutex>

#include <boost/format.hpp>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "modules/advisors/pll/pll_model.h"

namespace tolva {

namespace {

constexpr ModuleParamTraits pllWritable = 1;
ParamLimits<double> const pllDoubleRange{-DBL_MAX, DBL_MAX};
ParamLimits<long> const pllIntRange{};

// The tables and grids of the advice need a positive bandwidth: a target that is none is refused at the set,
// where a request would otherwise end without a result.
std::string refuseTargetBandwidth(double value, std::string const& path) {
  if (std::isfinite(value) && value > 0.0) return {};
  return "The value " + formatParamNumber(value) + " of the module parameter " + path +
         " is no bandwidth: it takes a finite number above 0.";
}
ParamLimits<double> const pllTargetBwRange{.min = -DBL_MAX, .max = DBL_MAX, .refusal = &refuseTargetBandwidth};

// Internal scale of the controller coefficients and its inverse constants.
constexpr double pllGainScale = -180.0;
constexpr double pllRateScale = 1.0 / 14062500.0;
constexpr double pllPBack = -180.0;
constexpr double pllIBack = -1.28e-5;
constexpr double pllDBack = -2.53125e9;
constexpr double pllMaxDemodBw = 1e6;
// The highest order of a demodulator filter; order 0 is no filter.
constexpr std::int64_t pllMaxOrder = 8;

// n in rate = 14062500 / 2^n: the rounded base-2 logarithm of 14062500 / rate,
// 0 to 7. A rate of 0, a negative or a non-finite rate has no logarithm in
// range and gives 0.
std::uint64_t pllRateExponent(double requested) {
  double const x = std::floor(std::log(1.8e9 / requested * 0.0078125) / 0.6931471805599453 + 0.5);
  if (!std::isfinite(x) || x < 1.0) return 0;
  return x > 7.0 ? 7 : static_cast<std::uint64_t>(x);
}

bool pllDiffers(double a, double b) { return std::fabs(a - b) > 1e-15; }

// NaN, or the largest double that an infinite set was clamped to.
bool pllUnusable(double value) { return !std::isfinite(value) || std::fabs(value) == DBL_MAX; }

}  // namespace

PllAdvisor::PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                       std::string const& sessionName)
    : BasicCoreModule("pllAdvisor", carrier, session, directory, sessionName) {
  auto factory = paramFactory();
  factory.makeParam<ModuleParamDouble>(pParam, "p", pllDoubleRange, 1.0, pllWritable);
  factory.makeParam<ModuleParamDouble>(iParam, "i", pllDoubleRange, 0.0, pllWritable);
  factory.makeParam<ModuleParamDouble>(dParam, "d", pllDoubleRange, 0.0, pllWritable);
  factory.makeParam<ModuleParamDouble>(targetBwParam, "targetbw", pllTargetBwRange, 10000.0, &targetBw, pllWritable);
  factory.makeParam<ModuleParamDouble>(demodBwParam, "demodbw", pllDoubleRange, 20000.0, &demodBw, pllWritable);
  factory.makeParam<ModuleParamDouble>(centerParam, "center", pllDoubleRange, 1e7, &center, pllWritable);
  factory.makeParam<ModuleParamInt>(orderParam, "order", pllIntRange, 1L, &order, pllWritable);
  factory.makeParam<ModuleParamDouble>(rateParam, "rate", pllDoubleRange, 0.0, pllWritable);
  factory.makeParam<ModuleParamDouble>(pllBwParam, "pllbw", pllDoubleRange, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamDouble>(pmParam, "pm", pllDoubleRange, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamDouble>(pmFreqParam, "pmfreq", pllDoubleRange, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamInt>(calculateParam, "calculate", pllIntRange, 0L, pllWritable);
  factory.makeParam<ModuleParamInt>(targetFailParam, "targetfail", pllIntRange, 0L, paramReadOnly);
  bodeParam = std::make_shared<ModuleParamCoreAdvisorWave>(paramMutex, "bode", paramReadOnly);
  factory.registerParam(bodeParam);
  factory.makeParam<ModuleParamInt>(modeParam, "mode", pllIntRange, 0L, &mode, pllWritable);
  factory.makeParam<ModuleParamDouble>(qParam, "q", pllDoubleRange, 1000.0, &q, pllWritable);
  factory.makeParam<ModuleParamInt>(stableParam, "stable", pllIntRange, 0L, paramReadOnly);
}

PllAdvisor::~PllAdvisor() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "PllAdvisor dtor");
  }
}

void PllAdvisor::run() {
  handleExternalRequests();
  if (finished) {
    sleepFor(std::chrono::milliseconds(10));
    return;
  }
  switch (state) {
    case RunState::idle:
      sleepFor(std::chrono::milliseconds(100));
      break;
    case RunState::advising:
      advise();
      state = RunState::computingResponse;
      break;
    case RunState::computingResponse:
      response();
      state = RunState::publishing;
      break;
    case RunState::publishing:
      break;
  }
  {
    std::lock_guard lock(stateMutex);
    if (state == RunState::idle) takeRequest();
    if (state == RunState::publishing) {
      publish();
      state = RunState::idle;
    }
  }
  sleepFor(std::chrono::milliseconds(5));
}

void PllAdvisor::takeRequest() {
  long const calculate = calculateParam->getInt();
  if (calculate == 1) {
    targetBw = targetBwParam->getDouble();
    order = orderParam->getInt();
    mode = modeParam->getInt();
    q = qParam->getDouble();
    demodBw = demodBwParam->getDouble();
    snapshotInputs();
    servingRequest = true;
    state = RunState::advising;
    return;
  }
  if (calculate != 0 || !coefficientsChanged()) return;
  takeCoefficients();
}

bool PllAdvisor::coefficientsChanged() const {
  if (!coefficientsTaken) return true;
  // An unusable value compares equal to nothing; it counts as a change so that
  // it is refused and replaced by the working value.
  for (auto const* param : {pParam.get(), iParam.get(), dParam.get(), demodBwParam.get(), rateParam.get()}) {
    if (pllUnusable(param->getDouble())) return true;
  }
  return pllDiffers(pParam->getDouble() * 180.0, -kp) ||
         pllDiffers(iParam->getDouble() * 180.0 * pllRateScale, -ki) ||
         pllDiffers(dParam->getDouble() * 180.0 * 14062500.0, -kd) || pllDiffers(rate, rateParam->getDouble()) ||
         pllDiffers(demodBw, demodBwParam->getDouble()) || orderParam->getInt() != order;
}

void PllAdvisor::takeCoefficients() {
  // An unusable value (NaN, or one whose gain would overflow) is refused alone: its parameter reads the
  // working value again, and the usable values set beside it are taken.
  bool refused = false;
  auto const gainOf = [&refused](ModuleParamDouble& param, double scale, double working, double back) {
    double const gain = scale * param.getDouble();
    if (pllUnusable(param.getDouble()) || !std::isfinite(gain)) {
      param.set(working / back);
      refused = true;
      return working;
    }
    return gain;
  };
  double const newKp = gainOf(*pParam, pllGainScale, kp, pllPBack);
  double const newKi = gainOf(*iParam, pllGainScale * pllRateScale, ki, pllIBack);
  double const newKd = gainOf(*dParam, pllGainScale * 14062500.0, kd, pllDBack);
  if (pllUnusable(demodBwParam->getDouble())) {
    demodBwParam->set(acceptedDemodBw);
    refused = true;
  }
  if (pllUnusable(rateParam->getDouble())) {
    rateParam->set(rate);
    refused = true;
  }
  double const newDemodBw = demodBwParam->getDouble();
  if (refused) {
    TOLVA_LOG(warning) << "PLL gains and demodulator bandwidth must be finite numbers; the unusable values are "
                          "ignored.";
    // Nothing usable changed beside the refused values.
    if (!coefficientsChanged()) return;
  }
  kp = newKp;
  ki = newKi;
  kd = newKd;
  coefficientsTaken = true;
  rateExponent = pllRateExponent(rateParam->getDouble());
  rate = detail::pllBaseRate / static_cast<double>(1UL << rateExponent);
  rateParam->set(rate);
  snapshotInputs();
  demodBw = newDemodBw;
  if (demodBw > pllMaxDemodBw) {
    TOLVA_LOG(warning) << "Demodulator bandwidth larger than 1MHz is not supported for PLL.";
    demodBw = pllMaxDemodBw;
  }
  acceptedDemodBw = demodBw;
  order = orderParam->getInt();
  mode = modeParam->getInt();
  q = qParam->getDouble();
  TOLVA_LOG(debug) << "Detected PLL coefficient change. Will calculate frequency response.";
  state = RunState::computingResponse;
}

void PllAdvisor::snapshotInputs() {
  takenInputs = {pParam->getDouble(), iParam->getDouble(), dParam->getDouble(), rateParam->getDouble()};
}

void PllAdvisor::publish() {
  acceptedDemodBw = demodBw;
  targetBwParam->set(targetBw);
  demodBwParam->set(demodBw);
  orderParam->set(static_cast<long>(order));
  // A gain or rate set while the calculation ran stays for the next pass.
  std::array<std::shared_ptr<ModuleParamDouble>, 4> const inputs{pParam, iParam, dParam, rateParam};
  std::array<double, 4> const results{kp / pllPBack, ki / pllIBack, kd / pllDBack, rate};
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (floatEqual(inputs[k]->getDouble(), takenInputs[k])) inputs[k]->set(results[k]);
  }
  pllBwParam->set(pllBw);
  pmParam->set(phaseMargin);
  pmFreqParam->set(phaseMarginFreq);
  stableParam->set(stable ? 1L : 0L);
  // Only the request this pass served is done: one that arrived while a response to changed gains ran is
  // taken on the next idle pass.
  if (servingRequest) calculateParam->set(0L);
  servingRequest = false;
  targetFailParam->set(targetBw > pllBw ? 1L : 0L);
  bodeParam->set(CoreAdvisorWave(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 0, bodeGrid, bodeX, bodeY));
}

void PllAdvisor::response() {
  if (order < 0 || order > pllMaxOrder) {
    // The model has no demodulator filter of that order (a set of "order"
    // reaches the member at once); as in the advice, order 1 stands in, and
    // the parameter reads it once the response is published.
    TOLVA_LOG(warning) << "Illegal demodulator order " << order << ".";
    order = 1;
  }
  auto const filterOrder = static_cast<unsigned long>(order);
  detail::PllModel const model(kp, ki, kd, filterOrder, demodBw, rateExponent);
  {
    logging::detail::LogRecord record(logging::Severity::debug);
    if (record.isActive()) {
      record << (boost::format("BW = %f -> calc_bw = %s") % demodBw %
                 detail::gainCrossOver(model.closedLoopTf, detail::pllMinus3dB))
                    .str();
    }
  }
  bodeGrid = detail::logspace(-1.0, 5.301029995663981, 250);
  bodeX.clear();
  bodeY.clear();
  for (auto const& value : detail::freqz(model.closedLoopTf, bodeGrid)) {
    bodeX.push_back(value.real());
    bodeY.push_back(value.imag());
  }
  detail::Chain const chain = model.loopChain(filterOrder);
  pllBw = detail::gainCrossOver(chain, detail::pllMinus3dB);
  detail::Margins const margins = detail::allmargin(chain);
  phaseMargin = margins.phaseMargins.front();
  phaseMarginFreq = margins.frequencies.front();
  stable = margins.stable && phaseMargin >= minPhaseMargin;
}

}  // namespace tolva
