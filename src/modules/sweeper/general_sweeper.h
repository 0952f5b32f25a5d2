#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "modules/framework/basic_core_module.h"
#include "modules/framework/demod_info.h"
#include "modules/framework/module_save.h"
#include "modules/sweeper/bandwidth_control.h"
#include "modules/sweeper/event_statistics.h"
#include "modules/sweeper/sweep_modes.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "tolva/qx_records.h"



namespace tolva::detail {

// The values of the sweep parameters, bound to them or copied by their handlers.
struct SweepSetting {
  SweepSetting();

  std::string device;
  double start;
  double stop;
  uint64_t loopCount;
  bool endless;
  uint64_t sampleCount;
  double settlingTime;  // s
  double settlingTc;
  double settlingInaccuracy;
  int64_t xMapping;  // the parameter's number; mapping() names it
  bool phaseUnwrap;
  int64_t scan;  // the parameter's number; scanOrder() names it
  int64_t order;
  double bandwidth;  // Hz
  double maxBandwidth;
  bool bandwidthOverlap;
  double omegaSuppression;  // dB
  double averagingTc;
  uint64_t averagingSample;
  double averagingTime;      // s
  int64_t bandwidthControl;  // the parameter's number; control() compares it
  bool logAutoBandwidth = false;
  bool sincFilter;
  bool awgControl;
  bool awgIndexGrid = false;
  uint32_t awgTriggerMask = 1024;
  int32_t filterMode;
  double startDelay;  // s

  BandwidthControl control() const { return static_cast<BandwidthControl>(bandwidthControl); }
  SweepXMapping mapping() const { return toSweepXMapping(xMapping); }
  SweepScan scanOrder() const { return toSweepScan(scan); }
};

// One impedance channel of a device.
struct ImpedanceInfo {
  bool enabled = false;
  bool active = false;
  bool subscribed = false;
  double rate = std::numeric_limits<double>::quiet_NaN();
  uint64_t demodIndex = 0;
};

struct BoxcarInfo {
  bool enabled = false;
  bool subscribed = false;
};

// What the engine knows about one device of its list.
struct DeviceProp {
  explicit DeviceProp(std::string name);
  // Forgets which channels are subscribed and the grid path.
  void unsubscribeAll();

  std::string name;  // as written in "device"
  DeviceFamily family = DeviceFamily::KX4;
  bool echoSync = false;  // values are written plainly and followed by an echo of the device
  double timebase = 1.0 / 210e6;                  // s per timestamp tick
  double frequencyResolution = 420e6 / 281474976710656.0;  // Hz, 2 / timebase / 2^48
  std::vector<DemodInfo> demods;
  std::vector<ImpedanceInfo> imps;
  std::vector<BoxcarInfo> boxcars;
  uint64_t nextAutoRangeSuppress = 0;
  bool frequencyChanged = false;
  bool active = false;
  uint64_t frequencyChangeTimestamp = 0;
  std::string gridPath;
};

// The record into which the sweep polls its session: allocated once with its full data area and reused.
class StreamBuffer {
 public:
  StreamBuffer();
  ~StreamBuffer();

  void poll(ClientSession& session);
  QXEvent const& buffer() const { return *event_; }
  bool processed() const;
  uint64_t firstToProcess() const { return processedCount_; }
  void setProcessedCount(uint64_t count) { processedCount_ = count; }
  // Nothing was polled, or everything polled has been processed.
  bool empty() const;

 private:
  std::unique_ptr<QXEvent> event_;
  uint64_t processedCount_ = 0;
};

// The sweep engine of the KX4, VTR, JV, TQAWG and SIMDV families. It follows its parameters (device list,
// grid node, frequency limits, the settling pair, bandwidth and filter order) and its subscriptions as they
// arrive, on its own module thread. An execute prepares a sweep (resetState: checks, the instruments'
// demodulators and impedance channels, the set mode, the filter settings and the per-point plan); each pass
// of run() then polls one event of its session and steps the sweep: set a point, wait for it to take effect
// and settle, average every subscribed node, record the point.
class GeneralSweeper : public BasicCoreModule, public SharedMaker<GeneralSweeper> {
 public:
  GeneralSweeper(std::string const& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                 std::string const& baseDirectory, std::string const& factoryText);
  ~GeneralSweeper() override;

  static bool isSupported(DeviceFamily family);

  // The smallest time constant that demodulator `demodIndex` takes on every device, found by writing a tiny
  // one and reading back what the device made of it; each device gets its time constant back.
  double detectMinTc(unsigned long demodIndex);

  // How long a read waits for the module thread to hand its results over (8 s).
  void setTransferTimeout(std::chrono::milliseconds timeout) { transferTimeout = timeout; }

 protected:
  // A sweep is finished only when it was swept; one whose thread failed says so as its wait notice.
  bool failedRunEnds() const override { return false; }
  void reportThreadFailure(std::string const& text) override;
  void pre() override;
  void run() override;
  double doProgress() const override;
  bool doTimestamp(std::uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& target) override;
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const& info,
                         bool internal) override;
  void resetState() override;

 private:
  friend struct GeneralSweeperInspector;  // tests
  friend struct GeneralSweepInspector;   // tests

  void makeParameters();
  void onChangeDeviceList();
  // onChangeDeviceList, emptying the records first when `rebuild`. A list that is refused leaves the engine as
  // it was: the previous list, its records, types and limits, and "device" showing that list again.
  void applyDeviceList(bool rebuild);
  std::vector<DeviceProp>::iterator findDevice(std::vector<DeviceProp>& list, std::string const& serial) const;
  void readDeviceProperties(DeviceProp& device, bool& firstMinTc);
  // Writes a time constant, on echo devices followed by an echo.
  void writeTimeConstant(DeviceProp const& device, std::string const& path, double value);

  // ---- parameter handlers
  void onChangeDevice();
  void onChangeGridNode();
  void onChangeStart();
  void onChangeStop();
  void onChangeSampleCount();
  void onChangeSettlingTc();
  void onChangeSettlingInaccuracy();
  void onChangeXLog();
  void onChangeFilterOrder();
  void onChangeBandwidthOrBandwidthControl();
  void onChangeAveragingSample();
  void onChangeAveraging();
  void onRestart() { restart(); }
  // A new start or stop: brought into the devices' frequency range on an oscillator grid, then the rules.
  void onChangeEnd(bool isStart);
  // An oscillator end brought into the devices' frequency range; `isStart` selects the texts and tests.
  double limitFrequency(double value, bool isStart);

  // ---- sweep preparation (resetState)
  void checkSweepSettings() const;
  void takeChannelInventory();
  void subscribeGridNodes();
  // Steps 5 to 8: set mode, active channels, the smallest time constant. Returns anyActiveDemod.
  bool decideSetMode();
  void readDemodulatorOscillators(DeviceProp& device);
  void readImpedanceChannels(DeviceProp& device);
  struct FilterPlan {
    double settlingFactor = 0.0;
    bool sincSeen = false;
    uint64_t minHarmonic = 0xFFFFFFFF;
    bool harmonicLowered = false;
    double minRate = 1e6;
  };
  // Steps 9 to 12: filter order, bandwidth control, demodulator read-back.
  FilterPlan prepareFilters(bool anyActiveDemod);
  void applyBandwidthControl(FilterPlan& plan);
  void readBackDemodulators(FilterPlan& plan);
  // Steps 13 to 24: the per-point plan and the start state.
  void planPoints(FilterPlan const& plan, bool anyActiveDemod);
  void readImpedanceRanges();
  void readFrequencyLimits();
  void applyScanOrder(double settlingFactor);
  void prepareFirstPoint();
  void startRecording();
  static bool activeForSweep(DemodInfo const& demod) { return demod.subscribed || demod.usedByImpedance; }
  // The omega-suppression ratio of the sweep's filter order.
  double omegaRatio() const;

  // ---- sweep helpers
  void suppressAutoRange(DeviceProp& device, uint64_t timestamp);
  void handleOnePeriod(double minRate);
  void createSequenceVector();
  bool updateStatsList(std::string const& path, std::map<std::string, std::shared_ptr<EventStatistics>>::iterator& it);
  void restartAwg();
  bool findAwgIndex(double timeBase);
  void echoAllDevices();
  // The rate of the demodulator impedance channel `k` of `device` uses; NaN when its index names none.
  double getExactRateForImp(DeviceProp const& device, size_t k) const;
  // The demodulator behind impedance channel `k`, or none.
  DemodInfo const* impedanceDemod(DeviceProp const& device, size_t k) const;

  // ---- the run loop
  // The pause of a pass of a finished engine, cut short when a caller waits for the module thread.
  void idleWhileFinished();
  void clearHistoryIfAsked();
  void handleEvent();
  // Where the stamps of a node's records went back: the newest stamp before, the first of the new time and
  // the index of its record in the event.
  struct DeviceTimeJump {
    uint64_t newest;
    uint64_t came;
    uint64_t index;
  };
  // The first record of the polled event older than the one before it (the node's newest before included),
  // and the node's newest stamp taken on; none for kinds without timed records.
  std::optional<DeviceTimeJump> findDeviceTimeJump(EventStatistics& statistics) const;
  // The device's clock was set back: the node measures the point in flight anew from the new time, whose set
  // and valid times move there. Points recorded stay.
  void measureAnewFrom(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry, DeviceProp& device,
                       DeviceTimeJump const& jump);
  // The set time of the point in flight, when it lies after `came`, moved to `came`, and its valid time after
  // it (ticks of `timebase`).
  void movePointInFlightTo(uint64_t came, double timebase);
  void stepPhase(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry, DeviceProp& device);
  void selectPoint(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry, DeviceProp& device);
  void setPoint(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry, DeviceProp& device);
  void writePointRanges(double value);
  void writePointFilters(double value);
  void awaitData(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry, DeviceProp& device);
  void measure(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry, DeviceProp& device);
  uint64_t samplesWanted(EventStatistics const& statistics, DeviceProp const& device) const;
  void loopDone();
  void handleGridEvent(std::string const& path);
  // Whether the node's statistics hold the sweep's progress back until they complete a point.
  bool holdsProgress(EventStatistics const& statistics) const;
  // Once a pass of a running sweep: tells what the sweep waits for. `eventPath` is the measured node whose event
  // this pass took (empty when none), `dataCame` whether it is a caller's subscription.
  void noteWaits(std::string const& eventPath, bool dataCame);
  void saveAndHandOver();
  void publishProgress();

  // ---- point timing and estimate
  bool checkFrequencyChange(StreamBuffer const& buffer, double expected, uint64_t index, DeviceProp& device);
  void calculateNextTimeStamp(double timebase);
  void adaptSweeperParamsForOnePeriod(size_t i);
  void subtractOldParamsFromSweepTime(size_t i);
  void addCorrectedParamsToSweepTime(size_t i);
  void addOnePeriodTime(size_t i);
  // The time point i spends averaging beyond the point overhead, s.
  double pointAveragingExtra(size_t i) const;
  void updateRemainingTime(uint64_t done);
  // The sweep-time estimate and the remaining time run on the module's clock (setSteadyClock).
  std::chrono::steady_clock::time_point now() const { return steadyNow(); }

  // ---- recording
  void saveSweepPoint(std::string const& path, uint64_t gridIndex,
                      std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry);
  void fillOptionalParameters(SweeperDataSaver::StatisticsMetaData& meta, uint64_t gridIndex) const;
  void correctForManualBandwidth(SweeperDataSaver::StatisticsMetaData& meta,
                                 std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry) const;

  // ---- device-wide writes
  void setDoubleAllDevices(std::string const& relativePath, double value);
  void asyncSetDoubleAllDevices(std::string const& relativePath, double value);
  void setIntAllDevices(std::string const& relativePath, int64_t value);
  void asyncSetIntAllDevices(std::string const& relativePath, int64_t value);
  void syncSetDoubleAllDevices(std::string const& relativePath, double value);
  void executeFullAutoRange();

  // ---- parameter rules
  void checkStopLessThanStart(bool startChanged);
  bool zeroOrNegativeSweepParam() const;
  void forceLinearSweep();
  void forceLinearSweepForZeroOrNegativeSweepParam();
  void forceFixedBandwidthControl();
  void forceFixedBandwidthControlIfZeroOrNegativeSweepParam();
  void forceBandwidth();
  void forceBandwidthIfZeroOrNegativeSweepParam();
  void calculateSettlingTc();

  StreamBuffer streamBuffer;
  std::vector<DeviceProp> devices;
  double minFrequency = 0.0;
  double maxFrequency = 1e8;
  bool negativeFrequencyAllowed = false;
  double minTimeConstant = 0.0;  // 0: unknown
  CoreNodeTree readTree;
  double lastSetTimeConstant = std::numeric_limits<double>::quiet_NaN();
  SweepSetting settings;
  // Read and advanced by the change query on API threads as well.
  std::atomic<std::uint64_t> moduleTimestamp{0};
  std::uint64_t endTimestamp = 0;  // the last point's valid timestamp, kept for the end of the sweep
  std::vector<uint64_t> validTimestamps;
  std::vector<uint64_t> setTimestamps;
  std::vector<uint8_t> skipPoint;
  uint64_t lastTimestamp = 0;
  uint64_t startedCount = 0;
  uint32_t lastTriggerBits = 0;
  uint64_t lastAwgTimestamp = 0;
  std::vector<double> grid;
  std::vector<double> pointBandwidths;
  std::vector<double> pointTimeConstants;
  std::vector<double> pointSettlingTimes;
  std::vector<uint8_t> pointSinc;
  std::vector<uint8_t> pointOnePeriod;
  std::vector<double> pointAveragingTcs;
  std::vector<uint64_t> sequence;
  uint64_t effectiveOrder = 1;
  uint64_t loopsDone = 0;
  bool fastMode = false;
  bool gridIsOscillator = true;
  double currentGridValue = 0.0;
  bool gridReadbackValid = false;
  double gridReadback = 0.0;
  int64_t gridOscIndex = 0;
  uint64_t pointsDone = 0;
  uint64_t gridIndex = 0;
  bool sincActive = false;
  bool fullAutoRange = false;
  bool currentInputAutoRange = true;
  bool voltageInputAutoRange = true;
  bool useRangeLimits = false;
  std::vector<std::pair<double, double>> frequencyLimits;
  bool twoTerminal = false;
  bool onePeriod = false;
  uint32_t phase = 0;
  std::string gridNode;
  double pointOverhead = 0.0;
  // The slowest rate of the measured demodulators, whose averaging the overhead counts; 0 without any.
  double averagingRate = 0.0;
  double sweepTimeEstimate = std::numeric_limits<double>::quiet_NaN();
  double remainingTime;
  std::atomic<uint64_t> timestampCalls{0};
  std::chrono::steady_clock::time_point sweepStartTime{};
  std::chrono::steady_clock::time_point lastUpdateTime{};
  double rateFactor = 1.0;
  std::vector<DeviceType> deviceTypes;
  std::string acceptedDevices;  // the last device list that was read without failure
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamString> gridNodeParam;
  std::shared_ptr<ModuleParamDouble> startParam;
  std::shared_ptr<ModuleParamDouble> stopParam;
  std::shared_ptr<ModuleParamDouble> settlingTcParam;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracyParam;
  std::shared_ptr<ModuleParamInt> xMappingParam;
  std::shared_ptr<ModuleParamInt> orderParam;
  std::shared_ptr<ModuleParamDouble> bandwidthParam;
  std::shared_ptr<ModuleParamInt> bandwidthControlParam;
  std::shared_ptr<ModuleParamInt> clearHistoryParam;
  std::shared_ptr<ModuleParamDouble> remainingTimeParam;
  std::shared_ptr<ModuleParamInt> awgControlParam;
  ModuleSave saver_;
  SweeperDataSaver dataSaver;
  // Guards dataSaver where an API thread may take the results of a finished sweep while the module thread
  // saves them. Taken after transferMutex and before stateMutex (which the save takes inside).
  std::mutex saverMutex;
  std::map<std::string, std::shared_ptr<EventStatistics>> nodeStatistics;
  std::chrono::milliseconds transferTimeout{8000};
  bool abandonedTransfer = false;  // a read gave up waiting; the hand-over still comes, into readTree
  // What the sweep had recorded when an error ended its thread, left for the next read.
  CoreNodeTree heldAfterFailure;
  // What progress and the change query read on API threads, published by the module thread: the members
  // above are rebuilt by each preparation.
  std::atomic<uint64_t> publishedGridSize{0};
  std::atomic<uint64_t> publishedPointsDone{0};
  std::atomic<double> publishedRemainingTime{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> publishedRateFactor{1.0};
  std::atomic<std::chrono::steady_clock::rep> publishedLastUpdate{0};
  std::atomic<bool> publishedAwgControl{false};
  std::atomic<uint64_t> polledUpTo{0};  // the newest demodulator sample polled
};

}  // namespace tolva::detail
