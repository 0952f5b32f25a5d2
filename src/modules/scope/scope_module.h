/*
 * Declares the scope module, the handles of its parameters and the state its processing works on.
 * The settings are the hub: parameter changes write them and the processors refer to them.
 * Progress and the last timestamp are atomics, so doProgress() and doTimestamp() can read them
 * without a lock while run() updates them, whereas records leave results_ through the transfer
 * that readLock_ or readSpecifics() starts.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/utils/clock.h"
#include "base/utils/shared_maker.h"
#include "device/device_type.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/scope/read_handover.h"
#include "modules/scope/scope_assembler.h"
#include "modules/scope/scope_settings.h"

namespace tolva {

namespace detail {

// The scope module's parameters.
struct ScopeParams {
  std::shared_ptr<ModuleParamInt> historyLength;
  std::shared_ptr<ModuleParamInt> clearHistory;
  std::shared_ptr<ModuleParamInt> records;
  std::shared_ptr<ModuleParamInt> error;
  std::shared_ptr<ModuleParamDouble> externalScaling;
  std::shared_ptr<ModuleParamInt> mode;
  std::shared_ptr<ModuleParamInt> lastReplace;
  std::shared_ptr<ModuleParamInt> averagerWeight;
  std::shared_ptr<ModuleParamInt> averagerRestart;
  std::shared_ptr<ModuleParamInt> resamplingMode;
  std::shared_ptr<ModuleParamInt> fftWindow;
  std::shared_ptr<ModuleParamInt> fftPower;
  std::shared_ptr<ModuleParamInt> fftSpectralDensity;
};

}  // namespace detail

// The module "scopeModule" (type 11): turns the scope data of the subscribed
// scope nodes into complete records (passed through, averaged over shots or
// transformed into spectra) and keeps them per node as a history that reads
// move out.
class ScopeModule : public BasicCoreModule, public SharedMaker<ScopeModule> {
 public:
  ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
              std::string const& sessionName);
  ~ScopeModule() override;

  void requestStop() override;
  void pre() override;
  void run() override;
  double doProgress() const override { return progress_; }

 protected:
  bool doTimestamp(std::uint64_t& ts) override { return getTimeStampImpl(ts, lastTimestamp_.load()); }
  void readSpecifics(CoreNodeTree& tree) override;
  // Segments still being assembled go with the processors; the result nodes stay, so finished
  // records can be read afterwards.
  void onFinish() override { processors_.clear(); }
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void resetState() override;
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override;

 private:
  void onChangeClearHistory();
  void onChangeMode();
  void onChangeAveragerResamplingMode();
  void onChangeFftWindow();
  void processNodeData(NodeData& data);
  std::shared_ptr<QxData<CoreScopeWave>> findTargetNode(std::string const& path);
  // The reference holds until the entry is erased: the map owns the processor through a pointer,
  // so a rehash does not move it.
  detail::NodeDataProcessor& findNodeDataProcessor(std::string const& path,
                                                   std::shared_ptr<QxData<CoreScopeWave>> const& target);
  void updateProgress();
  void transferDataTo(detail::ObserverPtr<CoreNodeTree> const& observer);

  detail::ScopeParams params_;
  // Declared before processors_ and so destroyed after them, because the processors keep a
  // reference to it.
  ScopeSettings settings_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::unordered_map<std::string, std::unique_ptr<detail::NodeDataProcessor>> processors_;
  std::atomic<double> progress_{0.0};
  CoreNodeTree results_;
  AsymmetricLock<detail::ObserverPtr<CoreNodeTree>> readLock_{"read", {}};
  // Stays 0 until some node's newest timestamp changes.
  std::atomic<std::uint64_t> lastTimestamp_{0};
  std::map<std::string, std::uint64_t> deviceTimestamps_;
  std::unique_ptr<ModuleSave> saver_;
  // Set by a caller's subscription on API level 0 or 1; subscribing a node of another device
  // overwrites it.
  DeviceType deviceType_;
};

}  // namespace tolva
