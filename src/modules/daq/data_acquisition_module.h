#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/shared_maker.h"
#include "device/device_family.h"
#include "device/device_type.h"
#include "modules/daq/daq_signals.h"
#include "modules/daq/fft_calc.h"
#include "modules/daq/grid_writer.h"
#include "modules/daq/meta_data_queues.h"
#include "modules/daq/rhv_event_processor.h"
#include "modules/daq/trigger_meta_data.h"
#include "modules/daq/trigger_scheduler.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/demod_info.h"
#include "modules/framework/module_save.h"
#include "modules/triggers/trigger_base.h"
#include "modules/triggers/trigger_setting.h"
#include "tolva/qx_records.h"

namespace tolva {

// The module "dataAcquisitionModule" (type 12): records the subscribed signals,
// finds triggers in them, cuts the data around each trigger into grids of rows
// and columns and, on request, turns rows into spectra on a worker thread.
class DataAcquisitionModule : public BasicCoreModule, public SharedMaker<DataAcquisitionModule> {
 public:
  DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& baseDirectory,
                        std::string const& factoryText);
  ~DataAcquisitionModule() override;

  // How long a read waits for the module thread to hand its grids over; 8 s.
  void setReadTimeout(std::chrono::nanoseconds timeout) { readTimeout_ = timeout; }

 protected:
  void pre() override;
  void run() override;
  void doTrigger() override { forceTriggerPending = true; }
  double doProgress() const override;
  bool doTimestamp(std::uint64_t& timestamp) override { return getTimeStampImpl(timestamp, lastTimestamp.load()); }
  void readSpecifics(CoreNodeTree& tree) override;
  void onFinish() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const& info,
                         bool internal) override;
  void resetState() override;
  void restartClockedPeriods() override;
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override;

 private:
  friend struct DataAcquisitionInspector;  // tests

  // ---- parameters and their handlers
  void makeParameters();
  void onChangeEnable();
  void onChangeRefreshRate();
  void onChangeFlags();
  void onChangeDevice();
  void onChangeEndless();
  void onChangeForceTrigger();
  void onChangeFftWindow();
  void onChangeSpectrumEnable();
  void onChangeSpectrumFrequencySpan();
  void onChangeSpectrumAutoBandwidth();
  void onChangeSpectrumOverlapped();
  void onChangeTriggerHysteresis();
  void adaptDelayAndDuration();
  void onChangeDuration();
  void onChangeGridMode();
  void onChangeGridCols();
  void onChangeGridRows();
  void onChangeGridRepetitions();
  void onChangeGridWaterfall();
  void onChangeGridDirection();
  void clampMinDuration();
  void updateColSize();
  void onChangeBufferCount();

  // ---- subscription, reset and read-out
  void addNode(std::string const& path, std::uint32_t valueType, bool append);
  // Reserves the room the recording node's chunks need for a buffer period at its sample spacing.
  void reserveRecordingRoom(QxNode& node) const;
  void transferTriggerSettings();
  void forceSpectrumSettings();
  void autoBandwidth();
  bool finalizeLastChunk(std::uint64_t timestamp, bool finished);
  void serveRead();

  // ---- the acquisition
  // What a poll brought.
  enum class PollOutcome {
    event,     // an event the recording takes
    consumed,  // a kernel record's data, which the record processor took: poll again
    nothing,   // no event
  };
  PollOutcome pollData(std::chrono::milliseconds timeout);
  // How long the recording step's poll may wait for data: at most 500 ms, less when work falls due sooner.
  std::chrono::milliseconds recordingPollWait() const;
  void recordData();
  // Tells what the running measurement waits for (the trigger source, or the subscribed paths).
  void noteDaqSourceData();
  void handleSettingChange(std::string const& path);
  // Whether a timestamped recording node of the path moves newestTimestamp: on a KX4-family device only
  // demodulator and impedance samples do.
  bool movesDeviceTime(std::string const& path) const;
  void handleTrigger();
  // Queues the continuous frames the newest sample time has reached.
  void extendContinuousSchedule();
  // How many trigger records may be on their way to the output at once.
  std::uint64_t recordsThatFit() const;
  // At a finish: the rows still waiting for a stream behind the others go out with what came.
  void handOutHeldRows();
  // `shortRows`: the scheduler cut rows short of a stream that stopped delivering.
  void processTriggers(std::uint64_t count, bool preview, std::uint64_t cap, bool shortRows);
  // Fills streamReach and streamPaths from the subscriptions and the recording.
  void measureStreamReach();
  // The device time of a recorded stream went back (`newest` before, `came` with the polled event).
  void recordAgainFrom(std::string const& path, std::uint64_t newest, std::uint64_t came);
  // Names the cells of the trigger's rows that a stream which stopped delivering did not reach, and marks the
  // record cut short.
  void warnCutShort(detail::TriggerMetaData& record, std::uint64_t gridStart, std::uint64_t spacing,
                    std::uint64_t columns);
  void outputData();
  bool outputRecord(detail::TriggerMetaData& record);
  // The grid layout the parameters give.
  detail::GridLayout gridLayout() const;
  // Drops the records on their way to the output (see workerMayHoldRecord).
  void clearRecordsInFlight();
  void rotateBuffers();
  // Seconds as ticks of the device's time base, saturated; 0 without a time base.
  std::uint64_t toTicks(double seconds) const;
  std::int64_t toSignedTicks(double seconds) const;
  bool hasTimebase() const;
  void clearGrids();

  // ---- settings bound to parameters
  double refreshRate = 5.0;
  std::string deviceSerial;
  bool endless = false;
  bool forcetrigger = false;
  bool awgcontrol = false;
  bool preview = false;
  bool fftAbsolute = false;
  bool spectrumEnable = false;
  double spectrumFrequencySpan = 13000.0;
  bool spectrumAutoBandwidth = false;
  bool spectrumOverlapped = true;
  bool gridWaterfall = false;
  bool gridOverwrite = false;
  TriggerSetting setting{0};
  std::uint64_t gridRepetitions = 1;
  std::deque<TriggerTime> triggerTimes;
  // The time of the continuous frame queued after frames left out (0: none): its row does not follow the one
  // before, which its grid says.
  std::uint64_t frameAfterGap = 0;

  // ---- mirrored or derived
  bool enabled = false;
  std::uint32_t recordFlags = 8;
  FftWindowType fftWindow = FftWindowType::hann;
  GridMode gridMode = GridMode::exact;
  GridDirection gridDirection = GridDirection::forward;
  double bufferSize = 1.0;
  double const minBufferSize = 0.1;
  // Seconds of device time a subscribed stream may lag the others and still have its rows waited for.
  static constexpr double kMostStreamLag = 5.0;
  // How long a finish waits for the rows at the spectrum worker.
  static constexpr std::chrono::milliseconds kFinishDrain{1000};
  // A finish hands out the rows held back (handOutHeldRows), up to the newest sample of any stream
  // (finishLead_), and the streams behind it that it cut rows short of.
  bool finishing_ = false;
  std::uint64_t finishLead_ = 0;
  std::vector<std::string> finishCutShort_;
  std::uint64_t bufferCount = 2;
  bool exactIntervalKnown = false;
  std::uint64_t exactSampleInterval = 0;
  DeviceFamily deviceFamily = DeviceFamily::KX4;
  DeviceType deviceType_;
  double deviceTimebase = 0.0;
  double lastDuration = 0.01;
  // The grid size last accepted, which a refused size restores.
  std::int32_t lastGridCols = 512;
  std::int32_t lastGridRows = 1;
  CoreNodeTree recordingTree;
  CoreNodeTree gridTree;
  CoreNodeTree readTree;
  detail::MetaDataQueuePair metaDataQueues;
  // Records handed to the spectrum worker that the output step has not taken back yet. A record the worker
  // holds while the queues are cleared is not counted: the count never waits for one that does not come.
  std::uint64_t recordsAtWorker = 0;
  // A record the worker took before the queues were cleared may still come back, ahead of what came after:
  // until the newest record handed over since (drainMarker) returns, every record goes through the worker.
  bool workerMayHoldRecord = false;
  detail::TriggerMetaData const* drainMarker = nullptr;
  // A record the trigger handling wrote out ended the output pass (as outputRecord's false would end
  // outputData's loop): this pass's outputData writes nothing more.
  bool outputPassEnded = false;
  std::chrono::steady_clock::time_point bufferStartTime;
  std::chrono::steady_clock::time_point bufferDeadline;
  std::chrono::steady_clock::time_point passTime;
  std::atomic<bool> forceTriggerPending{false};  // also set by the API trigger call
  // The time of the newest forced trigger (0: none).
  std::uint64_t forcedTrigger = 0;
  // The newest timestamp of the recorded data (of the nodes movesDeviceTime names); it does not go back
  // while the module records, whichever stream came last.
  std::uint64_t newestTimestamp = 1;
  std::vector<std::uint64_t> bufferRing = std::vector<std::uint64_t>(1, 1);
  std::uint64_t bufferRingPos = 0;
  std::atomic<std::uint64_t> lastTimestamp{0};
  std::map<std::string, std::vector<detail::DemodInfo>> demodInfos;
  std::atomic<std::uint64_t> gridsStarted{0};
  std::atomic<std::uint64_t> rowsDone{0};
  std::atomic<std::uint64_t> gridsDone{0};
  std::atomic<double> rowFraction{0.0};
  bool triggeredFlag = false;
  // When rows are cut: the continuous schedule, and which triggers are ready given what each stream delivered.
  detail::TriggerScheduler scheduler;
  // How far each recorded stream has delivered, one entry per subscribed path in the subscriptions' order
  // (filled once per buffer period; its memory kept).
  std::vector<detail::StreamReach> streamReach;
  std::vector<std::string const*> streamPaths;
  // The rate check has seen the recorded streams: in the exact grid mode the continuous schedule waits for it,
  // which may change the duration its step comes from.
  bool rateChecked = false;
  std::map<std::string, std::shared_ptr<qxTrigger>> triggers;
  double loadFactor = 1.0;
  std::optional<detail::RhvEventProcessor::Report> pendingRhvHeader;
  bool triggerTransferActive = false;
  std::shared_ptr<QXEvent> pollEvent;
  detail::RhvEventProcessor rhvProcessor;
  std::shared_ptr<detail::FFTCalc> fftCalc;
  // Writes the rows into the grids; keeps the records the output is done with, which the next triggers take
  // over (see TriggerMetaData::renew), at most as many as the worker may be handed at once.
  detail::GridWriter gridWriter;
  std::unique_ptr<ModuleSave> saver_;
  std::chrono::nanoseconds readTimeout_{std::chrono::seconds(8)};
  // One reader at a time: the hand-over swaps the reader's tree through readTree.
  std::mutex readerMutex_;

  // ---- parameters the handlers and the loop publish
  std::shared_ptr<ModuleParamInt> enableParam;
  std::shared_ptr<ModuleParamDouble> bufferSizeParam;
  std::shared_ptr<ModuleParamInt> bufferCountParam;
  std::shared_ptr<ModuleParamDouble> refreshRateParam;
  std::shared_ptr<ModuleParamInt> flagsParam;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamInt> clearHistoryParam;
  std::shared_ptr<ModuleParamInt> historyLengthParam;
  std::shared_ptr<ModuleParamInt> triggeredParam;
  std::shared_ptr<ModuleParamInt> forceTriggerParam;
  std::shared_ptr<ModuleParamInt> fftWindowParam;
  std::shared_ptr<ModuleParamDouble> spectrumFrequencySpanParam;
  std::shared_ptr<ModuleParamInt> spectrumAutoBandwidthParam;
  std::shared_ptr<ModuleParamString> triggerNodeParam;
  std::shared_ptr<ModuleParamDouble> levelParam;
  std::shared_ptr<ModuleParamDouble> hysteresisParam;
  std::shared_ptr<ModuleParamInt> findLevelParam;
  std::shared_ptr<ModuleParamDouble> delayParam;
  std::shared_ptr<ModuleParamDouble> durationParam;
  std::shared_ptr<ModuleParamInt> gridModeParam;
  std::shared_ptr<ModuleParamInt> gridColsParam;
  std::shared_ptr<ModuleParamInt> gridRowsParam;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam;
  std::shared_ptr<ModuleParamInt> gridRowRepetitionParam;
  std::shared_ptr<ModuleParamInt> gridDirectionParam;
};

}  // namespace tolva
