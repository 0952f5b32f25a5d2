#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/framework/module_param.h"
#include "modules/framework/module_param_factory.h"
#include "modules/sweeper/demodulators_mastermind.h"
#include "modules/sweeper/settling_time.h"
#include "modules/sweeper/sweep_tasks.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

// The "sweep" parameters of the lock-in engine: registers them, follows their changes, keeps the sweep's
// configuration (devices, subscribed paths, grid and grid sequence) and its observable state, and owns the
// settling, start-delay, bandwidth and remaining-time components. A change that invalidates a running sweep
// sets "remainingtime" to NaN and calls the restart callback.
class SweeperNodesWrapper {
 public:
  SweeperNodesWrapper(ModuleParamFactory factory, std::string moduleName, ClientSession& session,
                      std::function<void()> restart);
  SweeperNodesWrapper(SweeperNodesWrapper const&) = delete;
  SweeperNodesWrapper& operator=(SweeperNodesWrapper const&) = delete;

  SweeperParameters& mutables() { return mutables_; }
  ConstSweeperParameters const& immutables() const { return immutables_; }
  uint64_t numLoops() const { return numLoops_; }
  bool endless() const { return endless_; }
  uint64_t historyLength() const { return historyLength_; }
  std::string const& gridNode() const { return gridNode_; }
  DemodulatorsMastermind& mastermind() { return mastermind_; }
  RemainingSweepTime& remainingTime() { return remainingTime_; }

  void setDevice(DeviceSerial const& serial);
  // True when the serial was new. A device of another type than RHVLI or WRNLI is refused (QXAPIException) and
  // taken out of the set again.
  bool addDevice(DeviceSerial const& serial);
  // Records the path, adds its device and, for a demodulator sample path, its demodulator. A refused device
  // leaves nothing of the path behind.
  void addSubscribedPath(NodePath const& path);
  // A path the data server was asked to stop sending (a refused subscription) that the sweep does not record:
  // records of it still queued in the session are dropped. Removing or clearing subscribed paths withdraws them
  // the same way; subscribing a path again takes it back.
  void withdrawPath(NodePath const& path);
  void removeSubscribedPath(NodePath const& path);
  void clearSubscribedPaths();
  // Sets a non-zero "clearhistory" back to 0 (a restart) and tells whether it was set.
  bool clearHistory();
  void updateRemainingTime() { remainingTime_.updatePeriodically(); }
  void updateSettlingTc();
  std::vector<double> makeRawGridPoints() const;
  std::vector<double> makeGridPoints() const;
  void onChangeRemainingSweepTime(double value);

 private:
  void registerParameters(ModuleParamFactory const& factory);
  void notifyRestart();
  void onChangeDevice();
  void tryOnChangeDevice();
  void onChangeGridNode();
  void onChangeGridPoints();
  void onChangeSettlingTime();
  void onChangeSettlingTc();
  void onChangeSettlingInaccuracy();
  void onChangeBandwidthControl();
  void onChangeOrder();
  void onChangeBandwidth();
  void onChangeMaxBandwidth();
  void onChangeOmegaSuppression();
  void onChangeBandwidthOverlap();
  void onChangeUnwrapPhase();
  void onChangeStartDelay();

  SweeperParameters mutables_;
  ConstSweeperParameters immutables_;
  std::function<void()> restart;
  std::string moduleName;
  std::string gridNode_;
  // The last device list taken; a refused one is set back to it.
  std::string acceptedDevices;
  uint64_t numLoops_;
  uint64_t historyLength_;
  bool endless_;
  DemodulatorsMastermind mastermind_;
  SettlingTime settlingTime;
  SweeperDelay delay;
  RemainingSweepTime remainingTime_;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamDouble> startParam;
  std::shared_ptr<ModuleParamDouble> stopParam;
  std::shared_ptr<ModuleParamInt> sampleCountParam;
  std::shared_ptr<ModuleParamDouble> settlingTimeParam;
  std::shared_ptr<ModuleParamDouble> settlingTcParam;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracyParam;
  std::shared_ptr<ModuleParamInt> xMappingParam;
  std::shared_ptr<ModuleParamInt> phaseUnwrapParam;
  std::shared_ptr<ModuleParamInt> bandwidthControlParam;
  std::shared_ptr<ModuleParamInt> orderParam;
  std::shared_ptr<ModuleParamDouble> bandwidthParam;
  std::shared_ptr<ModuleParamDouble> maxBandwidthParam;
  std::shared_ptr<ModuleParamInt> bandwidthOverlapParam;
  std::shared_ptr<ModuleParamDouble> omegaSuppressionParam;
  std::shared_ptr<ModuleParamInt> clearHistoryParam;
  std::shared_ptr<ModuleParamDouble> remainingTimeParam;
  std::shared_ptr<ModuleParamDouble> startDelayParam;
  ScopedSubscription remainingTimeSubscription;
};

}  // namespace tolva::detail
