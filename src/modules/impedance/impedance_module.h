#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/utils/cancel_callback.h"
#include "base/utils/shared_maker.h"
#include "device/device_family.h"
#include "modules/framework/basic_core_module.h"
#include "modules/impedance/calib_range.h"
#include "modules/impedance/calib_traces.h"
#include "modules/impedance/impedance_params.h"

namespace tolva {

class Sweeper;

namespace detail {
struct ImpedanceModuleInspector;

// How the impedance module treats a device family: the two it compensates, the one it names as not
// implemented, and every other, which it reports as an illegal device type.
enum class ImpedanceFamily { kx4, jv, vtr, other };
ImpedanceFamily impedanceFamilyOf(DeviceFamily family);
}  // namespace detail

// Ends a vector write of a compensation blob when the module's interrupt flag goes up (a stop request or a
// parameter set by a caller): cancel() then throws Exception "File download interrupted.".
class FileDownloadCancelCallback : public CancelCallback {
 public:
  explicit FileDownloadCancelCallback(std::atomic<bool> const& interrupt) : interrupt_(&interrupt) {}
  bool cancel() const override;

 private:
  std::atomic<bool> const* interrupt_;
};

// The module "impedanceModule": the user compensation of an impedance analyzer. The user connects reference
// loads (short, open, known loads) and sets "calibrate"; the module measures one step per request with an
// internal sweeper, keeps the traces, validates them, and on request writes the compensation into the
// instrument ("todevice"), saves the instrument's stored compensation to a file ("save") or loads a file into
// it ("load"). Mode 16 measures the instrument's internal references.
class ImpedanceModule : public BasicCoreModule, public SharedMaker<ImpedanceModule> {
 public:
  // Step numbers; "status" and "expectedstatus" hold bit k for step k.
  enum CalibrationStep : std::int64_t { firstLoad = 0, secondLoad = 1, thirdLoad = 2, fourthLoad = 3 };

  ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                  std::string const& name);
  ~ImpedanceModule() override;

  void run() override;
  double doProgress() const override { return progress; }

  // ---- module operations, on the module thread
  CalibrationStep getCalibNextStep() const;
  std::pair<double, double> getLoad(std::int64_t step) const;
  std::string getUserCalibJsonFileName() const { return "UserCalibration_" + params.device + ".json"; }
  void handleMeasurementInputChanges();
  // The expected status of a mode with the high-impedance flag.
  static std::int64_t expectedStatus(std::int64_t mode, bool highImpedanceLoad);

  // One compensation step; true when it ran to its end and no instrument setting changed meanwhile.
  bool calibrate(CalibrationStep step, std::atomic<bool> const& interrupt);
  // Whether the sweep brought the range's data.
  bool measureCalibrationTrace(CalibrationStep step, std::size_t rangeIndex, detail::CalibRange const& range,
                               bool twoTerminal, std::size_t& measured, std::size_t total,
                               std::atomic<bool> const& interrupt, bool validate);
  // What a step needs of the instrument and does not find, as one sentence each: the voltage and current
  // demodulators streaming and, unless the step drives with its own amplitude, a drive amplitude.
  std::vector<std::string> missingForStep();
  // Sets the instrument for the range; returns the drive amplitude it set.
  double setCalibSettings(detail::CalibRange const& range, double loadResistance);

  bool validateLoadValues();
  void validateTrace(std::vector<double> const& frequency, std::vector<double> const& realPart,
                     std::vector<double> const& imaginaryPart, std::pair<double, double> const& load,
                     std::vector<std::uint64_t> const& flags, bool twoTerminal, bool check);
  void renderMessages(bool withProgress);
  bool isHighLoadCompensation() const;

  void storeGlobalParams();
  bool checkParamsChanged(bool restore);

  bool toDevice();
  bool writeCalibData(std::vector<unsigned char> const& blob);
  bool saveToFile();
  bool loadFromFile();

  void initialzeCalibCondition();
  void initialzeDevTypeDependingNodes();
  void transferAndHandleDeviceNodeChanges();

 protected:
  void pre() override;
  // "status" keeps the steps that passed; "message" tells the error.
  void reportThreadFailure(std::string const& text) override;

 private:
  friend struct detail::ImpedanceModuleInspector;

  void registerParams();
  void onChangeDevice();
  void onChangeCalibrationMode();
  void invalidateCalibrationStep0() { params.status &= ~std::int64_t{1}; }
  void invalidateCalibrationStep1() { params.status &= ~std::int64_t{2}; }
  void invalidateCalibrationStep2() { params.status &= ~std::int64_t{4}; }
  void invalidateCalibrationStep3() { params.status &= ~std::int64_t{8}; }
  void onChangeCompensationSettings();
  void onChangeCalibrationPrecision();

  // Finite, non-negative loads, a frequency range with start below stop, at least 2 points; an Error item for
  // each violation.
  bool checkCompensationSettings();
  // The first switch of a pass for a requested step: instrument and traces prepared, the step measured.
  void measureRequestedStep();
  // The range list a compensation of the present mode walks through.
  std::vector<detail::CalibRange> const& selectedRanges() const;
  // Whether a caller waits for the module thread: a parameter set or a stop (the interrupt flag), or a finish,
  // execute, subscribe or unsubscribe request. A step waiting for its sweep ends on any of them, as interrupted:
  // the caller waits for its request 5 s, a step lasts minutes.
  bool callerWaiting() const;
  // finish() of the internal sweeper; a sweeper that never got a device has nothing to finish.
  void finishSweeper();
  // A failure that ended the internal sweeper's thread, told as this module's: "The impedance sweep stopped: "
  // and its text, its kind kept.
  static std::exception_ptr sweepStopped(std::exception_ptr const& failure);
  // Hands the internal sweeper's failures to the caller: the one the step told in "message", then any other.
  void tellSweeperFailures();
  // Adds the message and logs it at `severity` (HTML entities as text).
  void report(detail::ImpMessageType type, std::string const& text, logging::Severity severity);
  std::string path(std::string const& pathTemplate) const;

  std::int32_t runState = 0;
  std::vector<detail::CalibRange> internalCalibRanges;
  std::vector<detail::CalibRange> userCalibRanges;
  std::vector<detail::CalibRange> highLoadCalibRanges;
  DeviceFamily deviceFamily = DeviceFamily::NONE;
  std::string boardRevision;
  double maxFrequency = 1e12;
  detail::Messages messages;
  detail::ImpedanceParams params;
  CalibTraces traces;
  // Written by the module thread, read by callers of progress().
  std::atomic<double> progress{0.0};
  float lastCurrentRange = 0.0f;
  float lastVoltageRange = 0.0f;
  double savedAmplitude = 0.0;
  double savedOutputRange = 1.0;
  bool highImpedanceLoadPrevious = false;
  // Step 5 of a transfer (derived data, appended ranges) is done once per measured compensation.
  bool transferPrepared = false;

  std::shared_ptr<ModuleParamString> directoryParam;
  std::shared_ptr<ModuleParamInt> calibrateParam;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamInt> stepParam;
  std::shared_ptr<ModuleParamInt> modeParam;
  std::shared_ptr<ModuleParamInt> statusParam;
  std::shared_ptr<ModuleParamDouble> loadR0Param;
  std::shared_ptr<ModuleParamDouble> loadR1Param;
  std::shared_ptr<ModuleParamDouble> loadR2Param;
  std::shared_ptr<ModuleParamDouble> loadR3Param;
  std::shared_ptr<ModuleParamDouble> loadC0Param;
  std::shared_ptr<ModuleParamDouble> loadC1Param;
  std::shared_ptr<ModuleParamDouble> loadC2Param;
  std::shared_ptr<ModuleParamDouble> loadC3Param;
  std::shared_ptr<ModuleParamDouble> freqStartParam;
  std::shared_ptr<ModuleParamDouble> freqStopParam;
  std::shared_ptr<ModuleParamInt> sampleCountParam;
  std::shared_ptr<ModuleParamInt> highImpedanceLoadParam;
  std::shared_ptr<ModuleParamInt> expectedStatusParam;
  std::shared_ptr<ModuleParamString> messageParam;
  std::shared_ptr<ModuleParamString> commentParam;
  std::shared_ptr<ModuleParamInt> validationParam;
  std::shared_ptr<ModuleParamInt> precisionParam;
  std::shared_ptr<ModuleParamInt> toDeviceParam;
  std::shared_ptr<ModuleParamDouble> progressParam;
  std::shared_ptr<ModuleParamInt> saveParam;
  std::shared_ptr<ModuleParamInt> loadParam;
  std::shared_ptr<ModuleParamString> filenameParam;
  std::shared_ptr<ModuleParamString> pathParam;

  // Where this module's failures go. The internal sweeper's go to sweeperFailures, and reach the caller through
  // this module (tellSweeperFailures), after "message" has told them: a caller never takes the failure of a step
  // whose message still says it runs. stepFailure: the one the step being measured ended on (module thread).
  threading::ExceptionCarrier& failures;
  threading::ExceptionCarrier sweeperFailures{64};
  std::exception_ptr stepFailure;
  std::unique_ptr<ClientSession> sweeperSession;
  std::shared_ptr<Sweeper> sweeper;
};

}  // namespace tolva
