#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/utils/shared_maker.h"
#include "device/device_family.h"
#include "device/device_type.h"
#include "modules/daq/rhv_event_processor.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/triggers/trigger_base.h"
#include "modules/triggers/trigger_setting.h"
#include "nodes/chunk_operations.h"
#include "nodes/core_node_tree.h"
#include "nodes/grid_storage.h"
#include "nodes/poll_flags.h"
#include "tolva/qx_records.h"

namespace tolva {

// The module "trigger" (type 2): the software-trigger recorder. It polls the
// paths a client subscribes to, runs one software trigger on one of them and,
// once per recording period, cuts a frame out of every recorded path around
// each trigger instant, either one chunk per frame or resampled onto a grid of
// rows and columns. The frames accumulate as a history that reads take over.
//
// Every recorded path keeps a ring of two chunks (the current and the previous
// recording period); frames are cut from that ring, so a frame must lie within
// the last two periods. Recording periods run on the module's steady clock (steadyNow).
class RecorderModule : public BasicCoreModule, public SharedMaker<RecorderModule> {
 public:
  using Clock = std::chrono::steady_clock;

  RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session, double duration, PollFlags flags,
                 std::string const& baseDirectory, std::string const& factoryText);
  ~RecorderModule() override;

  // How long a read waits for the module thread to hand its history over; 8 s.
  void setReadTimeout(std::chrono::nanoseconds timeout) { readTimeout_ = timeout; }

 protected:
  void pre() override;
  void run() override;
  void doTrigger() override { forceTriggerPending = true; }
  double doProgress() const override;
  bool doTimestamp(std::uint64_t& timestamp) override { return getTimeStampImpl(timestamp, reportedTimestamp.load()); }
  void readSpecifics(CoreNodeTree& target) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void resetState() override;
  void onFinish() override;
  void restartClockedPeriods() override;
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override;

 private:
  friend struct RecorderInspector;  // tests

  // ---- parameters and their handlers (recorder_params.cpp)
  void makeParameters();
  void commonTail();
  void onChangeBufferSizeOrDuration();
  void onChangeLevelOrDelay();
  void updateTriggerSettings() { commonTail(); }
  void onChangeDevice();
  // The timebase of the device named by "device", from the data server.
  void readDeviceTimebase();
  // Refuses a start while a subscribed signal or the trigger comes from a device of another clock base.
  void refuseOtherClockBases();
  void onChangeEndless();
  void onChangeForceTrigger();
  void onChangeTriggerNode();
  void doRestart();
  void onChangeHysteresis();
  void onChangeGridMode();
  void onChangeGridOperation();
  void onChangeGridCols();
  void onChangeGridRows();
  void onChangeGridRepetitions();
  void onChangeGridDirection();
  void transferTriggerNodeSettings();
  // The low-pass copy of the trigger signal: its path and its place in
  // recordingTree (the end when absent); an empty path when the trigger path
  // names no device.
  std::pair<std::string, CoreNodeTree::iterator> getLowpassNode();
  // Copies the parameter's text into `target`; true when the text differed.
  static bool transferModuleParam(std::string& target, std::shared_ptr<ModuleParamString> const& param);

  // ---- the module thread (recorder_loop.cpp)
  // Polls the session into pollEvent, up to `timeout`: demodulator records come out as the samples they hold.
  void pollRecorded(std::chrono::milliseconds timeout);
  void handleEvent();
  // Tells what the running recording waits for (the trigger source, or the subscribed paths).
  void noteRecorderSourceData();
  void searchTriggers(std::string const& path, QXEvent const& event);
  void addNode(std::string const& path, std::uint32_t valueType, bool append);
  // The device time of a recorded path went back (`newest` before, `came` with the polled event).
  void recordAgainFrom(std::string const& path, std::uint64_t newest, std::uint64_t came);
  void takeTimestamp(std::string const& path, QxNode& node, bool appended);
  // Whether the node's timestamps are the device time the module keeps (lastTimestamp).
  bool keepsDeviceTime(std::string const& path, QxNode const& node) const;
  // Whether the path's samples have reached `end`: its next sample, at its spacing, lies at or after it. A
  // path whose samples keep no device time cannot tell, and counts as reaching it.
  bool reaches(std::string const& path, QxNode const& node, std::uint64_t end) const;
  bool align(CoreNodeTree& tree);
  void extendContinuousSchedule();
  // How many instants of the continuous schedule the device time of the recording ring's samples holds.
  std::size_t framesTheRingHolds() const;
  void clearHistoryNow();
  void serveRead();
  std::chrono::nanoseconds bufferPeriod() const;
  // How long a pass's poll may wait for data: until the recording period ends, 500 ms at the most.
  std::chrono::milliseconds recordingPollWait() const;

  // ---- cutting (recorder_cutting.cpp)
  void processRecordingPeriod();
  void cutReady(std::uint64_t ready);
  // Where the samples of the recording paths stand at the end of a period: the newest device time every path
  // has reached, and whether any path has samples at all.
  struct RingReach {
    bool any = false;
    std::uint64_t everyPath = UINT64_MAX;
    std::uint64_t anyPath = 0;
    // The oldest sample of any path.
    std::uint64_t oldest = UINT64_MAX;
    // The widest sample spacing among the paths.
    std::uint64_t spacing = 0;
  };
  RingReach ringReach() const;
  // The device times an instant's frame (or grid row) spans.
  struct FrameWindow {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  FrameWindow frameWindow(TriggerTime const& instant) const;
  struct CutResult {
    bool produced = false;
    bool complete = false;
  };
  void cutPlain(std::string const& path, QxNode& recording, QxNode& history, TriggerTime const& instant,
                std::uint64_t frameStart, bool first, CutResult& result);
  void cutGrid(std::string const& path, QxNode& recording, QxNode& history, TriggerTime const& instant,
               CutResult& result);
  std::shared_ptr<QxNode> historyNodeFor(std::string const& path, QxNode& recording);
  // The storage the path's grids take their memory from and give it back to once a reader lets them go.
  std::weak_ptr<GridStorage> gridStorageFor(std::string const& path, QxNode const& history);
  void transferContinuous();
  // Seconds as signed ticks of the device time base: truncated toward zero and
  // saturated (NaN gives 0). Only with hasTimebase().
  std::int64_t toTicks(double seconds) const;
  // "0/duration" over the grid columns, as ticks (same rules).
  std::int64_t columnTicks() const;
  // Where a grid starts from its instant, in ticks: "0/delay" in whole columns.
  double gridDelay(std::int64_t colTicks) const;
  bool hasTimebase() const;

  // ---- state
  std::shared_ptr<QXEvent> pollEvent;
  // The demodulators whose samples come as records (an RF lock-in, a device on a Cap'n Proto kernel): their
  // records are replayed as demodulator samples, which every road records and cuts as any other device's.
  detail::RhvEventProcessor rhvProcessor;
  double bufferSize = 1.0;
  double const minBufferSize = 0.1;
  CoreNodeTree recordingTree;
  CoreNodeTree historyTree;
  CoreNodeTree readTree;
  std::map<std::string, std::shared_ptr<qxTrigger>> triggersByPath;
  // Per path, the grid it fills: how far its repetitions are, and whether a row of it was cut before the path's
  // samples reached the row's end (such a grid is not finished when its repetitions are done).
  struct PathGrid {
    ChunkMetaData metaData;
    bool cutShort = false;
  };
  std::map<std::string, PathGrid> gridMetaData;
  // Per path, while a run makes grids; released when it finishes.
  std::map<std::string, std::shared_ptr<GridStorage>> gridStorage;
  std::uint32_t pollFlags = 1;
  DeviceFamily deviceFamily = DeviceFamily::KX4;
  DeviceType deviceType_;
  double deviceTimebase = 0.0;
  Clock::time_point lastWakeTime;
  Clock::time_point bufferStartTime;
  Clock::time_point bufferDeadline;
  std::atomic<bool> forceTriggerPending{false};  // also set by the API trigger call
  bool aligned = false;
  std::uint64_t lastTimestamp = 1;
  std::uint64_t bufferEndTimestamp = 1;
  // The newest device time of any path when the ring last turned: what its older chunk holds, and what the
  // next turn drops.
  std::uint64_t olderChunkEnd = 0;
  std::atomic<std::uint64_t> reportedTimestamp{0};
  std::uint64_t chunkCount = 0;
  std::uint64_t chunkCountAtBufferEnd = 0;
  std::atomic<std::uint64_t> triggersDone{0};
  std::atomic<std::uint64_t> rowIndex{0};
  bool triggeredReported = false;
  bool awgControl = false;
  bool endless = false;
  bool continuousScheduleValid = false;
  std::uint64_t continuousFrameTime = 0;
  std::uint64_t continuousFramePeriod = 0;
  std::string deviceSerial;
  TriggerSetting triggerSetting{0};
  std::uint64_t historySize = 0;
  // A finish ends the recording period at once (onFinish): every instant whose frame starts where a path has
  // samples is cut with what came.
  bool finishing_ = false;
  std::deque<TriggerTime> triggerTimes;
  std::unique_ptr<ModuleSave> saver_;
  // The buffer size last taken, against which a set tells whether it changed.
  double lastBufferSize = 1.0;
  std::chrono::nanoseconds readTimeout_{std::chrono::seconds(8)};
  // One reader at a time: the hand-over swaps the reader's tree through readTree.
  std::mutex readerMutex_;

  // ---- parameters the handlers and the loop read or publish
  std::shared_ptr<ModuleParamDouble> bufferSizeParam;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamInt> clearHistoryParam;
  std::shared_ptr<ModuleParamInt> triggeredParam;
  std::shared_ptr<ModuleParamInt> forceTriggerParam;
  std::shared_ptr<ModuleParamString> triggerNodeParam;
  std::shared_ptr<ModuleParamString> pathParam;
  std::shared_ptr<ModuleParamInt> sourceParam;
  std::shared_ptr<ModuleParamDouble> levelParam;
  std::shared_ptr<ModuleParamDouble> hysteresisParam;
  std::shared_ptr<ModuleParamInt> findLevelParam;
  std::shared_ptr<ModuleParamDouble> delayParam;
  std::shared_ptr<ModuleParamDouble> durationParam;
  std::shared_ptr<ModuleParamInt> hwTrigSourceParam;
  std::shared_ptr<ModuleParamInt> gridModeParam;
  std::shared_ptr<ModuleParamInt> gridOperationParam;
  std::shared_ptr<ModuleParamInt> gridColsParam;
  std::shared_ptr<ModuleParamInt> gridRowsParam;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam;
  std::shared_ptr<ModuleParamInt> gridDirectionParam;
};

}  // namespace tolva
