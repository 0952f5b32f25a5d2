#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/utils/shared_maker.h"
#include "session/core_module.h"

namespace tolva {

class ClientSession;

namespace detail {

struct PathTag {};
struct DevicesTag {};

// A constant reference to a caller's text, tagged with what the text means.
template <class Tag>
class ConstRefTypedValue {
 public:
  explicit ConstRefTypedValue(std::string const& value) : value_(&value) {}
  std::string const& get() const { return *value_; }

 private:
  std::string const* value_;
};

// Where a device list comes from: a node path (possibly with a device wildcard) or a "device" text.
using DeviceListSource = std::variant<ConstRefTypedValue<PathTag>, ConstRefTypedValue<DevicesTag>>;

// The engine that serves the families of these devices: the general engine for KX4, VTR, JV, TQAWG and
// SIMDV. Other families are refused with the texts of the device-list helpers.
std::shared_ptr<CoreModule> makeSweeperModule(std::vector<std::string> const& devices, std::string const& name,
                                              threading::ExceptionCarrier& carrier, ClientSession& session,
                                              std::string const& baseDirectory, std::string const& factoryText);

}  // namespace detail

// The module "sweep". Which engine can sweep is known only once the instruments are, so it starts with a
// placeholder that lists the parameters and refuses the rest, and installs the real engine the first time a
// caller names a device: by "device", by a "gridnode" path with a device, or by a subscription. Every
// operation then passes to that engine, which runs its own thread as a child of this module's.
class Sweeper : public CoreModule, public SharedMaker<Sweeper> {
 public:
  Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session, std::string baseDirectory,
          std::string factoryText);
  ~Sweeper() override;

  bool hasThrown() const override;
  std::string doWaitNoticeText() const override;
  bool isStopRequested() const override;
  bool isRunning() const override;

 protected:
  void pre() override;

  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() const override;
  double doProgress() const override;
  bool doTimestamp(std::uint64_t& timestamp) override;
  void doSubscribe(std::string const& path) override;
  void doUnsubscribe(std::string const& path) override;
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
  // Installs the first real engine; later calls do nothing.
  void makeImpl(detail::DeviceListSource const& source);
  // The engine as it stands, for callers that hold no API lock.
  std::shared_ptr<CoreModule> currentEngine() const;

  std::shared_ptr<CoreModule> engine;
  bool placeholderActive = true;
  mutable std::mutex engineMutex;
  threading::ExceptionCarrier& carrier;
  ClientSession& session;
  std::string baseDirectory;
  std::string factoryText;
};

}  // namespace tolva
