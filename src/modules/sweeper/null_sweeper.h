/*
 * Declares a CoreModule that can list parameters but not sweep. Both listing overrides share one
 * lazily built ModuleNodeProps. The remaining do... overrides, getters and state queries included,
 * end in the same exception, so a caller has to be ready for it even where it only asks for
 * progress.
 */
#pragma once

#include <memory>
#include <string>

#include "base/utils/shared_maker.h"
#include "modules/framework/module_node_props.h"
#include "session/core_module.h"

namespace tolva::detail {

// The sweeper before it knows its instruments: it lists the sweeper's parameters and refuses everything else
// with "Device has not been set. ...". It never gets a thread.
class NullSweeper : public CoreModule, public SharedMaker<NullSweeper> {
 public:
  // Passes both arguments on to CoreModule and creates nothing else; the node properties wait for
  // the first listing.
  NullSweeper(std::string const& name, threading::ExceptionCarrier& carrier);
  ~NullSweeper() override;

 protected:
  // Consists of a stop request alone, so no parameter or device is looked at.
  void pre() override;

  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() const override;
  double doProgress() const override;
  bool doTimestamp(std::uint64_t& timestamp) override;
  void doSubscribe(std::string const& path) override;
  void doUnsubscribe(std::string const& path) override;
  // Works without a device, since the names come from the parameter listing and not from an
  // instrument.
  std::vector<std::string> doListNodes(std::string const& path, unsigned int flags) override;
  std::string doListNodesJson(std::string const& path, unsigned int flags) override;
  void doSet(std::string const& path, std::string const& value) override;
  void doSet(std::string const& path, std::int64_t value) override;
  void doSet(std::string const& path, double value) override;
  void doSet(std::string const& path, std::complex<double> const& value) override;
  void doSet(std::string const& path, CoreVectorData const& value) override;
  CoreNodeTree doGetNodes(std::string const& path) override;
  std::int64_t doGetInt(std::string const& path) override;
  double doGetDouble(std::string const& path) override;
  std::complex<double> doGetComplex(std::string const& path) override;
  std::string doGetString(std::string const& path) override;
  CoreVectorData doGetVector(std::string const& path) override;
  void doSave(std::string const& fileName) override;
  void doSaveNodes(CoreNodeTree nodes, std::string const& fileName, FileFormatProperties const& properties,
                   DeviceType const& deviceType) override;
  void doReadNodes(CoreNodeTree& target) override;
  void doReadAndCache(std::string const& path) override;
  void doSelectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count) override;
  CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doModuleEventRepository() override;

 private:
  ModuleNodeProps& nodeProps();

  // Null until nodeProps first runs. From then on it is never replaced, and references handed out
  // by nodeProps depend on that.
  std::unique_ptr<ModuleNodeProps> nodePropsCache;
};

}  // namespace tolva::detail
