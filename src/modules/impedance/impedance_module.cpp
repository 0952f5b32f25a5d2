/*
 * Keeps the settings and step bookkeeping of the impedance user compensation and ties them to an
 * internal sweeper that runs on a cloned session. Parameters registered at construction write into
 * the shared `params` struct, and their change handlers drop finished steps from `params.status`
 * when a setting they rest on changes. The mode decides which step bits are expected; comparing
 * these with the finished ones gives the next step, and the step number in turn selects the
 * reference load. Sweeper failures collect in a carrier of their own and are passed on to the
 * caller's carrier on request. User-facing notes go to both the message list and the log.
 */
#include "modules/impedance/impedance_module.h"

#include <cfloat>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "base/utils/filesystem/qx_folder.h"
#include "base/utils/format_double.h"
#include "base/utils/pather.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"

namespace tolva {

namespace {

ParamLimits<long> const impFlag{0, 1};
ParamLimits<long> const impFullRange{};
ParamLimits<double> const impAnyDouble{-DBL_MAX, DBL_MAX};
// Serves both as the registered default of loads 1 to 3 and as the value restored on entering
// internal mode, so the two stay equal.
constexpr double kDefaultLoadCapacitance = 6.57e-15;

// Runs while the constructor registers parameters. An `Exception` from the folder lookup therefore
// becomes a warning and an empty "path" default instead of making construction fail.
std::string defaultSettingsPath() {
  try {
    QxFolder folder("WebServer");
    return folder.folderPath(folder.qxFolder(QxFolder::SETTINGS), "setting").string();
  } catch (Exception const& e) {
    TOLVA_LOG(warning) << "Impedance module: no settings folder: " << e.what();
    return {};
  }
}

}  // namespace

// The result is never true: an interrupt leaves by exception, so code after the cancelled write is
// skipped unless it catches `Exception`.
bool FileDownloadCancelCallback::cancel() const {
  if (interrupt_->load()) BOOST_THROW_EXCEPTION(Exception("File download interrupted."));
  return false;
}

ImpedanceModule::ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                 std::string const& directory, std::string const& name)
    : BasicCoreModule("impedanceModule", carrier, session, directory, name), failures(carrier) {
  sweeperSession = session.doClone();
  sweeperSession->connect();
  // The sweeper is given the module's own carrier and the cloned session. Both are declared before
  // `sweeper` in the class, so on destruction this pointer is released before either of them goes.
  sweeper = Sweeper::makeShared(sweeperFailures, *sweeperSession, directory, name);
  registerParams();
}

ImpedanceModule::~ImpedanceModule() {
  // The thread works on the members below; it ends before they go, and the sweeper with it.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ImpedanceModule dtor");
  }
  // A separate try block, so that the sweeper is stopped even when the module's own stop() threw.
  // Nothing may escape here, since an exception leaving a destructor ends the program.
  try {
    if (sweeper) sweeper->stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ImpedanceModule sweeper stop");
  }
}

// Parameters given a pointer are bound to that field. "mode", "highimpedanceload" and "precision"
// have none, so their values reach `params` only through their handlers. "expectedstatus" has
// neither pointer nor handler and is read from the parameter itself.
void ImpedanceModule::registerParams() {
  auto factory = paramFactory();
  using M = ImpedanceModule;
  auto& p = params;
  factory.makeParam<ModuleParamString>(directoryParam, "directory", {}, baseDirectory, &baseDirectory);
  factory.makeParam<ModuleParamInt>(calibrateParam, "calibrate", impFlag, 0L, &p.calibrateFlag);
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), &p.device, this,
                                       &M::onChangeDevice);
  factory.makeParam<ModuleParamInt>(stepParam, "step", impFullRange, 0L, &p.step);
  factory.makeParam<ModuleParamInt>(modeParam, "mode", impFullRange, 0L, this, &M::onChangeCalibrationMode);
  factory.makeParam<ModuleParamInt>(statusParam, "status", impFullRange, 0L, paramReadOnly);
  // The resistance and the capacitance of load k share one handler, which clears bit k of the
  // status. Changing load 2 with status 7 leaves 3, so only that step has to be measured again.
  factory.makeParam<ModuleParamDouble>(loadR0Param, "loads/0/r", impAnyDouble, 10.0, &p.loads[0].first, this,
                                       &M::invalidateCalibrationStep0);
  factory.makeParam<ModuleParamDouble>(loadR1Param, "loads/1/r", impAnyDouble, 100000.0, &p.loads[1].first, this,
                                       &M::invalidateCalibrationStep1);
  factory.makeParam<ModuleParamDouble>(loadR2Param, "loads/2/r", impAnyDouble, 1000.0, &p.loads[2].first, this,
                                       &M::invalidateCalibrationStep2);
  factory.makeParam<ModuleParamDouble>(loadR3Param, "loads/3/r", impAnyDouble, 1000000.0, &p.loads[3].first, this,
                                       &M::invalidateCalibrationStep3);
  factory.makeParam<ModuleParamDouble>(loadC0Param, "loads/0/c", impAnyDouble, 0.0, &p.loads[0].second, this,
                                       &M::invalidateCalibrationStep0);
  factory.makeParam<ModuleParamDouble>(loadC1Param, "loads/1/c", impAnyDouble, kDefaultLoadCapacitance,
                                       &p.loads[1].second, this, &M::invalidateCalibrationStep1);
  factory.makeParam<ModuleParamDouble>(loadC2Param, "loads/2/c", impAnyDouble, kDefaultLoadCapacitance,
                                       &p.loads[2].second, this, &M::invalidateCalibrationStep2);
  factory.makeParam<ModuleParamDouble>(loadC3Param, "loads/3/c", impAnyDouble, kDefaultLoadCapacitance,
                                       &p.loads[3].second, this, &M::invalidateCalibrationStep3);
  factory.makeParam<ModuleParamDouble>(freqStartParam, "freq/start", impAnyDouble, 0.0, &p.frequencyStart, this,
                                       &M::onChangeCompensationSettings);
  factory.makeParam<ModuleParamDouble>(freqStopParam, "freq/stop", impAnyDouble, 0.0, &p.frequencyStop, this,
                                       &M::onChangeCompensationSettings);
  factory.makeParam<ModuleParamInt>(sampleCountParam, "freq/samplecount", impFullRange, 201L, &p.sampleCount, this,
                                    &M::onChangeCompensationSettings);
  factory.makeParam<ModuleParamInt>(highImpedanceLoadParam, "highimpedanceload", impFullRange, 0L, this,
                                    &M::onChangeCalibrationMode);
  factory.makeParam<ModuleParamInt>(expectedStatusParam, "expectedstatus", impFullRange, 0L);
  factory.makeParam<ModuleParamString>(messageParam, "message", {}, std::string(), paramReadOnly);
  factory.makeParam<ModuleParamString>(commentParam, "comment", {}, std::string());
  factory.makeParam<ModuleParamInt>(validationParam, "validation", impFullRange, 1L, &p.validation);
  factory.makeParam<ModuleParamInt>(precisionParam, "precision", impFullRange, 0L, this,
                                    &M::onChangeCalibrationPrecision);
  factory.makeParam<ModuleParamInt>(toDeviceParam, "todevice", impFlag, 0L, &p.toDeviceFlag);
  factory.makeParam<ModuleParamDouble>(progressParam, "progress", impAnyDouble, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamInt>(saveParam, "save", impFlag, 0L);
  factory.makeParam<ModuleParamInt>(loadParam, "load", impFlag, 0L);
  factory.makeParam<ModuleParamString>(filenameParam, "filename", {}, std::string());
  factory.makeParam<ModuleParamString>(pathParam, "path", {}, defaultSettingsPath());
}

void ImpedanceModule::pre() {
  BasicCoreModule::pre();
  addStartChild(sweeper);
}

void ImpedanceModule::reportThreadFailure(std::string const& text) { messageParam->set("Error: " + text); }

// The device is read from `params` at each call, so a path string kept across a change of "device"
// still names the old one.
std::string ImpedanceModule::path(std::string const& pathTemplate) const {
  return Pather("device", params.device).str(pathTemplate);
}

// The message list keeps the text with its HTML entities, while the log line gets the converted
// text.
void ImpedanceModule::report(detail::ImpMessageType type, std::string const& text, logging::Severity severity) {
  messages.add(type, text);
  logging::detail::LogRecord(severity) << entityNumberToTxt(text);
}

void ImpedanceModule::finishSweeper() {
  try {
    sweeper->finish();
  } catch (Exception const& e) {
    TOLVA_LOG(debug) << "Impedance module: the sweeper did not finish: " << e.what();
  }
}

// `failure` must not be null, as rethrowing a null exception_ptr is undefined. Rethrowing is the
// way to get at the type: an `Exception` keeps its code, another std::exception keeps just its
// text.
std::exception_ptr ImpedanceModule::sweepStopped(std::exception_ptr const& failure) {
  std::string const prefix = "The impedance sweep stopped: ";
  try {
    std::rethrow_exception(failure);
  } catch (Exception const& e) {
    return std::make_exception_ptr(Exception(e.code(), prefix + e.what()));
  } catch (std::exception const& e) {
    return std::make_exception_ptr(Exception(prefix + e.what()));
  } catch (...) {
  }
  // Reached when the thrown object was neither kind and so has no text to carry over.
  return std::make_exception_ptr(Exception(prefix + "Unknown error."));
}

void ImpedanceModule::tellSweeperFailures() {
  // The exchange empties `stepFailure`, so a second call does not hand over the same failure
  // again. It goes out first and without the prefix that the loop below adds.
  if (stepFailure) failures.transferException(std::exchange(stepFailure, nullptr));
  while (auto const failure = sweeperFailures.popException()) failures.transferException(sweepStopped(failure));
}

// Bit k of the result asks for step k. Modes from none to sol are their own bit mask, so a 3 there
// means steps 0 and 1. The result 7 asks for steps 0 to 2, and 13 (1 + 4 + 8) for steps 0, 2 and
// 3. Any other mode number yields 0, which getCalibNextStep() takes as nothing expected.
std::int64_t ImpedanceModule::expectedStatus(std::int64_t mode, bool highImpedanceLoad) {
  std::int64_t value = 0;
  if (mode >= modeNumber(ImpedanceCalibMode::none) && mode <= modeNumber(ImpedanceCalibMode::sol)) {
    value = mode;
  } else if (mode == modeNumber(ImpedanceCalibMode::lll)) {
    value = 7;
  } else if (mode == modeNumber(ImpedanceCalibMode::internal)) {
    value = 13;
  }
  // The extra step 3 is added only where the mode number itself contains bit 4: mode 4 becomes 12,
  // while mode 3 stays 3.
  if (highImpedanceLoad && (mode & 4) != 0) value |= 8;
  return value;
}

// Picks the lowest expected step that is not done. With expected 13 and status 1, step 1 is not
// asked for and step 2 is missing, so the result is 2; at status 5 it is 3. When nothing is
// missing, the current step is kept.
ImpedanceModule::CalibrationStep ImpedanceModule::getCalibNextStep() const {
  auto const expected = expectedStatusParam->getInt();
  auto const status = params.status;
  if (status == expected || expected == 0) return static_cast<CalibrationStep>(params.step);
  std::int64_t next = params.step;
  bool found = false;
  for (std::int64_t k = 0; k < 3 && !found; ++k) {
    if ((expected & (1 << k)) != 0 && (status & (1 << k)) == 0) {
      next = k;
      found = true;
    }
  }
  if (!found && (expected & 8) != 0 && (status & 8) == 0) next = 3;
  if (next > 3) next = 3;
  return static_cast<CalibrationStep>(next);
}

// Returns resistance and capacitance. The configured loads 0 and 1 count only in mode lll; in the
// other modes step 0 is an ideal short and step 1 an open. A step outside 0 to 3 gives zeros,
// which equals the short.
std::pair<double, double> ImpedanceModule::getLoad(std::int64_t step) const {
  if (step < 0 || step > 3) return {0.0, 0.0};
  auto const index = static_cast<std::size_t>(step);
  if (params.mode == ImpedanceCalibMode::lll) return params.loads[index];
  if (step == 0) return {0.0, 0.0};
  if (step == 1) {
    if (params.mode == ImpedanceCalibMode::internal) {
      return {params.internalOpenResistance, params.internalOpenCapacitance + params.internalOpenCapacitanceOffset};
    }
    // A very large but finite resistance stands for the open circuit.
    return {1e18, 0.0};
  }
  return params.loads[index];
}

// Derives the flags from the input numbers, so it must run again after either changes: input 7
// gives false, input 8 gives true.
void ImpedanceModule::handleMeasurementInputChanges() {
  params.currentInputAux = params.currentInput >= 8;
  params.voltageInputAux = params.voltageInput >= 8;
}

// Handles both "mode" and "highimpedanceload". Setting either to the value it already has returns
// early and keeps the measured steps.
void ImpedanceModule::onChangeCalibrationMode() {
  auto const newMode = modeParam->getInt();
  bool const newHigh = highImpedanceLoadParam->getInt() != 0;
  bool const oldHigh = highImpedanceLoadPrevious;
  params.highImpedanceLoad = newHigh;
  highImpedanceLoadPrevious = newHigh;
  // Taken before `params.mode` is overwritten, because the capacitance reset at the end needs to
  // know which mode was left.
  auto const oldMode = modeNumber(params.mode);
  if (newMode == oldMode && newHigh == oldHigh) return;
  params.mode = static_cast<ImpedanceCalibMode>(static_cast<std::int32_t>(newMode));
  messages.clear();
  // The order matters: getCalibNextStep() reads the status and the expected status, so both must
  // hold their new values before "step" is set from it.
  params.status = 0;
  transferPrepared = false;
  expectedStatusParam->set(expectedStatus(newMode, newHigh));
  stepParam->set(static_cast<long>(getCalibNextStep()));
  auto const internal = modeNumber(ImpedanceCalibMode::internal);
  // Only crossing the border of internal mode touches the capacitances; a switch between two other
  // modes keeps what the user entered.
  if (oldMode == internal && newMode != internal) {
    for (auto* param : {&loadC0Param, &loadC1Param, &loadC2Param, &loadC3Param}) (*param)->set(0.0);
  } else if (oldMode != internal && newMode == internal) {
    loadC0Param->set(0.0);
    for (auto* param : {&loadC1Param, &loadC2Param, &loadC3Param}) (*param)->set(kDefaultLoadCapacitance);
  }
}

void ImpedanceModule::onChangeCompensationSettings() {
  // Old messages are cleared before the note is added, otherwise the note would be lost too. With
  // status 0 there is nothing to invalidate and the messages stay.
  if (params.status != 0) {
    messages.clear();
    report(detail::ImpMessageType::Info, "Calibration data were invalidated due to change in calibration settings.",
           logging::Severity::status);
    params.status = 0;
    transferPrepared = false;
  }
  // This only advises: the stop frequency keeps the value that was set, unlike the sample count
  // below.
  if (params.frequencyStop > maxFrequency) {
    auto const [prefix, factor] = calculatePrefix(maxFrequency, "&#8486;");
    report(detail::ImpMessageType::Info,
           (boost::format("Please choose a stop frequency below %0.0f %sHz.") % (maxFrequency * factor) % prefix).str(),
           logging::Severity::status);
  }
  if (params.sampleCount > 1500) {
    // The field is lowered before the parameter is set, so if that set calls this handler again,
    // the check finds 1500 and does not repeat. A request for 2000 points ends as 1500 in both
    // places.
    params.sampleCount = 1500;
    sampleCountParam->set(1500L);
    report(detail::ImpMessageType::Info, "Maximum 1500 points are allowed for the user compensation.",
           logging::Severity::status);
  }
}

void ImpedanceModule::onChangeCalibrationPrecision() {
  params.precision = static_cast<std::int32_t>(precisionParam->getInt());
}

}  // namespace tolva
