#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/paths/node_path.h"
#include "base/utils/pather.h"
#include "base/utils/shared_maker.h"
#include "device/device_family.h"
#include "modules/framework/basic_core_module.h"

namespace tolva {

namespace detail {

// The devices of the module: the identifiers split from "devices".
struct MdsParams {
  std::vector<std::string> deviceIds;
};

}  // namespace detail

// The module "multiDeviceSyncModule": brings the timestamps (and on request
// the oscillator phases) of the instruments of "devices", all of one family,
// into step and then watches them. The family's strategy does the node writes;
// the module runs the rounds, holds the server's group lock while it
// synchronises or monitors, and reports in "status" and "message". Every round
// is one pass of the module thread, 100 ms apart.
class MultiDeviceSyncModule : public BasicCoreModule, public SharedMaker<MultiDeviceSyncModule> {
 public:
  // The operation written to an instrument's "raw/mds/start".
  enum Firmware_op_enum : std::int64_t {
    FW_OP_STOP = 0,
    FW_OP_CALIBRATE_TRIGGER_DELAY = 2,
    FW_OP_MEASURE_TRIGGER_DELAY = 3,
    FW_OP_PHASE_SYNC_FIRST = 5,
    FW_OP_PHASE_SYNC_OTHER = 6,
    FW_OP_TIMESTAMP_SYNC_FIRST = 7,
    FW_OP_TIMESTAMP_SYNC_OTHER = 8,
    FW_OP_FINALIZE = 9,
    FW_OP_PREPARE_TIMESTAMP_SYNC = 10,
    FW_OP_ARM_FIRST = 11,
    FW_OP_ARM_OTHER = 12,
    FW_OP_OSC_LINK_FIRST = 13,
    FW_OP_OSC_LINK_OTHER = 14,
    FW_OP_OSC_SYNC_PULSE_FIRST = 15,
    FW_OP_CONNECTIVITY_TEST = 17,
    FW_OP_OSC_SYNC_ABANDONED = 18,
  };

  // One device's measurements; `delay` is its measured trigger delay.
  struct MeasurementResult {
    std::int32_t delay = 0;
  };

  // The node writes of one device family. Made anew by every device check;
  // called on the module thread only.
  class MultiDeviceSyncStrategyBase {
   public:
    // The states of a strategy that waits round by round for a firmware
    // operation of its devices: the state of the wait, and the one a timeout
    // leads to.
    struct WaitStates {
      std::int32_t waiting;
      std::int32_t failed;
    };

    explicit MultiDeviceSyncStrategyBase(MultiDeviceSyncModule* module, WaitStates waitStates = {0, 0})
        : module(module), waitStates_(waitStates) {}
    virtual ~MultiDeviceSyncStrategyBase() = default;
    // One step; the next state: 1 continue, 2 error, 3 done.
    virtual std::int32_t synchronize() = 0;
    // True while the synchronisation holds.
    virtual bool monitor() = 0;
    virtual void disable() = 0;
    virtual void init() {}
    virtual void syncOscPhases() = 0;

    // The step the next synchronize() takes, in the strategy's own numbering.
    std::int32_t currentState() const { return state; }

   protected:
    // Enters the wait for the devices' operation and returns 1 (continue).
    // handleWait, called in each round while the state is the waiting one,
    // goes on to `nextState` once every device reports the operation done, and
    // to the failed state, with `message` shown, once `timeoutMs` has passed.
    std::int32_t initializeWait(std::string const& message, std::uint32_t nextState, std::uint32_t timeoutMs);
    void handleWait();

    MultiDeviceSyncModule* module;  // not owned
    std::int32_t state = 0;

   private:
    WaitStates waitStates_;
    std::string waitMessage_;
    std::uint32_t waitTimeout_ = 0;
    std::uint32_t waitNextState_ = 0;
  };

  // Makes the strategy of a family (1, 2, 4 or 8); an empty pointer when this
  // build has none for it.
  using StrategyMaker =
      std::function<std::shared_ptr<MultiDeviceSyncStrategyBase>(MultiDeviceSyncModule&, DeviceFamily)>;

  MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                        std::string const& sessionName);
  ~MultiDeviceSyncModule() override;

  void run() override;
  double doProgress() const override { return 0.0; }
  // Refused while "group" names no group (-1, its default): the group's nodes need one.
  void doExecute() override;

  // Replaces the maker of the family strategies; before start() only.
  void setStrategyMaker(StrategyMaker maker) { strategyMaker = std::move(maker); }

  // ---- operations of the strategies, on the module thread
  void printFeedback(std::string const& text);
  void printFeedbackAppend(std::string const& text);
  // Whether neighbouring devices' timestamps differ by at most `threshold`
  // seconds, computed with a 113-bit significand.
  bool checkTsMismatch(double threshold);
  void startOperation(Firmware_op_enum op);
  void startPhaseSync();
  void prepareTimestampSync();
  void armTimestampSync();
  void handleFinalize();
  bool deviceExtClockLocked(unsigned long index);
  // Whether every device (the first one only with `includeFirst`) reports the
  // bits of `stateMask` in "raw/mds/ready"; a device that reports its error
  // bit puts the module into the error state at the end of the round.
  bool allHaveState(unsigned long stateMask, bool includeFirst);
  // Writes `status` to the parameter and the group, unless both hold it.
  void updateStatus(long status);

  // ---- state the strategies work on
  std::vector<std::string> const& deviceIds() const { return params.deviceIds; }
  std::size_t deviceCount() const { return devicePathers.size(); }
  // The identifier of the device at `index` of the device order.
  std::string deviceId(std::size_t index) const { return devicePathers.at(index).str("$device$"); }
  // The device's node path for a template with "$device$".
  NodePath devicePath(std::size_t index, std::string const& pathTemplate) const;
  std::vector<MeasurementResult>& measurements() { return measurementResults; }
  // Puts the devices into the order found on the trigger lines: entry j of
  // `order` is the index (in the current order) of the new j-th device. Every
  // index once; the devices parameter is left as the user gave it.
  void reorderDevices(std::vector<std::size_t> const& order);
  std::vector<DeviceFamily> const& families() const { return deviceFamilies; }
  DeviceFamily commonFamily() const { return family; }
  double timebaseSeconds() const { return timebase; }
  std::uint64_t& waitRounds() { return waitCounter; }
  std::int64_t& largestTimestamp() { return maxTimestamp; }
  std::uint16_t& monitorRounds() { return monitorCounter; }
  std::int32_t state() const { return syncState; }

 private:
  // One round: the state's step, the user's stop, the keep-alive and a phase
  // synchronisation asked for.
  void round();
  // After a round that ended on an exception: clears "start", reports status
  // -1, disables the devices and, when this module holds the group, marks the
  // group failed and releases it; each step as far as it goes.
  void abandonRound() noexcept;
  void reportThreadFailure(std::string const& text) override;
  void onChangeGroup();
  void onChangeDevices();
  void handleIdle();
  bool checkDevices();
  void updateLists();
  NodePath groupPath(char const* pathTemplate) const;
  // Polls LOCKED every 10 ms until it is non-zero; false when a stop is asked
  // for or after 500 polls, the latter putting the module into the error state.
  bool waitForGroupLock();
  void releaseGroup();
  // True, with the module in the error state, when the device list is now
  // empty, longer than the one the device check classified, or names a device twice.
  bool devicesChangedSinceCheck();
  // True, reported by name, when the device list names a device twice.
  bool namesADeviceTwice();

  std::int32_t syncState = 0;
  std::shared_ptr<MultiDeviceSyncStrategyBase> strategy;
  detail::MdsParams params;
  std::uint64_t waitCounter = 0;
  bool startFlag = false;
  Pather groupPather;
  std::string devicesString;
  DeviceFamily family = DeviceFamily::NONE;
  std::vector<DeviceFamily> deviceFamilies;
  double timebase = 1.0;
  std::uint16_t monitorCounter = 0;
  std::uint16_t keepAliveCounter = 0;
  std::int64_t maxTimestamp = 0;
  bool phaseSync = false;
  std::vector<Pather> devicePathers;
  std::vector<MeasurementResult> measurementResults;
  // Set by allHaveState when a device reports an error: the round ends in the
  // error state.
  bool deviceErrorSeen = false;
  // Whether this module took the server's group lock and has not released it.
  bool holdsGroup = false;
  StrategyMaker strategyMaker;
  std::shared_ptr<ModuleParamInt> groupParam;
  std::shared_ptr<ModuleParamString> devicesParam;
  std::shared_ptr<ModuleParamInt> startParam;
  std::shared_ptr<ModuleParamInt> statusParam;
  std::shared_ptr<ModuleParamString> messageParam;
  std::shared_ptr<ModuleParamInt> recoverParam;
  std::shared_ptr<ModuleParamInt> phaseSyncParam;
};

// The strategy of each family this build holds, through which the module
// makes its strategies unless a maker was installed.
std::shared_ptr<MultiDeviceSyncModule::MultiDeviceSyncStrategyBase> makeMultiDeviceSyncStrategy(
    MultiDeviceSyncModule& module, DeviceFamily family);

}  // namespace tolva
