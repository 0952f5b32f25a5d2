#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/utils/clock.h"
#include "base/utils/shared_maker.h"
#include "device/device_type.h"
#include "device/device_type_lookup.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/scope/read_handover.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"
#include "tolva/qx_records.h"

namespace tolva {

namespace detail {

// The quantum analyzer module's parameters.
struct QaParams {
  std::shared_ptr<ModuleParamInt> historyLength;
  std::shared_ptr<ModuleParamInt> clearHistory;
  std::shared_ptr<ModuleParamDouble> shiftI;
  std::shared_ptr<ModuleParamDouble> shiftQ;
  std::shared_ptr<ModuleParamDouble> rotation;
  std::shared_ptr<ModuleParamDouble> scalingI;
  std::shared_ptr<ModuleParamDouble> scalingQ;
};

}  // namespace detail

// The module "quantumAnalyzerModule" (type 13): keeps the newest result
// vector of every subscribed node and publishes it shifted, rotated and
// scaled in the I/Q plane. A newer vector opens a record; a change of a
// transformation parameter adds a re-transformed copy to the current record.
// The history grows until read ("historylength" is stored only).
class QuantumAnalyzerModule : public BasicCoreModule, public SharedMaker<QuantumAnalyzerModule> {
 public:
  QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                        std::string const& sessionName);
  ~QuantumAnalyzerModule() override;

  void requestStop() override;
  void pre() override;
  void run() override;
  double doProgress() const override { return 0.0; }

  // The transformation of the newest vector of `raw` into a new last vector of `out`.
  void copyLastWithTransformations(QxData<CoreVectorData>& raw, QxData<CoreVectorData>& out) const;

 protected:
  bool doTimestamp(std::uint64_t& ts) override;
  void readSpecifics(CoreNodeTree& tree) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void resetState() override;
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override;

 private:
  void onChangeClearHistory();
  void onChangeTransform() { ++transformCount_; }
  std::shared_ptr<QxData<CoreVectorData>> getCreateNode(CoreNodeTree& tree, std::string const& path);
  void shrinkToLast(QxData<CoreVectorData>& node);
  std::shared_ptr<ChunkHeader> makeChunkHeader();
  void handleEvent();
  void transformAll();
  void transferDataTo(detail::ObserverPtr<CoreNodeTree> const& observer);

  std::uint64_t historyLength_ = 10;
  bool clearHistory_ = false;
  double shiftI_ = 0.0;
  double shiftQ_ = 0.0;
  double rotation_ = 0.0;
  double scalingI_ = 1.0;
  double scalingQ_ = 1.0;
  detail::QaParams params_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::unique_ptr<QXEvent> eventBuffer_;
  CoreNodeTree rawTree_;
  CoreNodeTree resultTree_;
  std::uint64_t transformCount_ = 0;
  std::uint64_t appliedCount_ = 0;
  bool resultsChanged_ = false;
  AsymmetricLock<detail::ObserverPtr<CoreNodeTree>> readLock_{"read", {}};
  std::uint64_t lastTimestamp_ = 0;
  ChunkHeader cachedHeader_;
  std::list<std::string> pendingPaths_;
  bool fetchPending_ = true;
  // The last event held frames of a vector whose last frames had not come.
  bool transferUnderWay_ = false;
  // The type of the last subscribed device, as the saver takes it on every pass.
  LazyDeviceType deviceType_{DeviceType()};
  std::unique_ptr<ModuleSave> saver_;
};

}  // namespace tolva
