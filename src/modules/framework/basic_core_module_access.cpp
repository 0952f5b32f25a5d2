// Parameter sets, gets and reads of BasicCoreModule. Sets are checked on the
// API thread and queued for the module thread; gets and reads flush the queue
// first, so that they see every set made before them.

#include <cmath>

#include "base/errors/client_exceptions.h"
#include "base/utils/path_utils.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_param_setter.h"
#include "modules/framework/saturating_cast.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {
namespace {

// The value-type code of a node as the event-wise read of the C interface
// reports it; the kinds that interface has no code for (raw vector data,
// errors) read as 0.
class CoreNodeTypeVisitor : public PartialNodeVisitor {
 public:
  QXValueType_enum code = static_cast<QXValueType_enum>(0);

  void visit(QxNodeNone const&) override { set(0); }
  void visit(QxData<CoreDouble> const& n) override { set(n.isTimestamped() ? 32 : 1); }
  void visit(QxData<CoreInteger> const& n) override { set(n.isTimestamped() ? 33 : 2); }
  void visit(QxData<CoreDemodSample> const&) override { set(3); }
  void visit(QxData<CoreScopeWave> const& n) override { set(n.isTimestamped() ? 36 : 4); }
  void visit(QxData<CoreAuxInSample> const&) override { set(5); }
  void visit(QxData<CoreDioSample> const&) override { set(6); }
  void visit(QxData<CoreString> const& n) override { set(n.isTimestamped() ? 38 : 7); }
  void visit(QxData<std::string> const& n) override { set(n.isTimestamped() ? 38 : 7); }
  void visit(QxData<CorePwaWave> const&) override { set(8); }
  void visit(QxData<CoreTreeChange> const& n) override { set(n.isTimestamped() ? 48 : 16); }
  void visit(QxData<CoreComplex> const&) override { set(34); }
  void visit(QxData<CoreCounterSample> const&) override { set(46); }
  void visit(QxData<CoreTriggerSample> const&) override { set(47); }
  void visit(QxData<CoreAsyncReply> const&) override { set(50); }
  void visit(QxData<CoreSweeperWave> const&) override { set(64); }
  void visit(QxData<CoreSpectrumWave> const&) override { set(65); }
  void visit(QxData<CoreAdvisorWave> const&) override { set(66); }
  void visit(QxData<CoreVectorData> const&) override { set(67); }
  void visit(QxData<CoreImpedanceSample> const&) override { set(68); }
  void visit(QxData<std::uint64_t> const&) override { set(0); }

 private:
  void set(int value) { code = static_cast<QXValueType_enum>(value); }
};

[[noreturn]] void throwIllegalType() {
  BOOST_THROW_EXCEPTION(QXAPIException("Illegal data type during processsing of get command."));
}

}  // namespace

std::shared_ptr<ModuleParam> BasicCoreModule::findParam(std::string const& path) const {
  auto const found = params.find(getLocalPath(path));
  if (found == params.end()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Path " + path + " not found."));
  }
  return found->second;
}

void BasicCoreModule::processSetException() {
  std::lock_guard lock(stateMutex);
  setQueue->rethrowException();
}

template <class V, class P>
void BasicCoreModule::setIfPathIsNotReadOnly(P const& param, std::string const& path, V value) {
  if (param->isReadOnly()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Path " + path + " is read-only."));
  }
  // A value the parameter does not know is refused here, before the set is queued.
  if constexpr (std::is_same_v<V, long> || std::is_same_v<V, double>) {
    if (auto const* integer = dynamic_cast<ModuleParamInt const*>(param.get())) {
      // A NaN for an integer is refused here too.
      integer->checkKnown(value);
    } else if (auto const* real = dynamic_cast<ModuleParamDouble const*>(param.get())) {
      real->checkKnown(static_cast<double>(value));
    }
  }
  queueCommand(detail::wrapSetCommand<V>(param, std::move(value)));
}

void BasicCoreModule::queueCommand(std::unique_ptr<threading::Task> command) {
  {
    std::lock_guard lock(interruptMutex_);
    // A drain under way applies the command with the flag lowered, or raises the flag once it ends.
    if (!draining_) interruptRequested = true;
    setQueue->addTask(std::move(command));
  }
  wakeForRequest();
}

void BasicCoreModule::doSet(std::string const& path, std::string const& value) {
  processSetException();
  auto const param = findParam(path);
  if (auto text = std::dynamic_pointer_cast<ModuleParamString>(param)) {
    setIfPathIsNotReadOnly<std::string>(std::shared_ptr<ModuleParam>(text), path, value);
  } else if (std::dynamic_pointer_cast<ModuleParamInt>(param)) {
    auto const number = nodeProps().resolveKeywordValue(path, value);
    if (!number) {
      TOLVA_LOG(debug) << "no matching keyword found";
      BOOST_THROW_EXCEPTION(ApiInvalidKeywordException(value));
    }
    TOLVA_LOG(debug) << "calling set with value = " << *number;
    setIfPathIsNotReadOnly<long>(param, path, static_cast<long>(*number));
  } else {
    BOOST_THROW_EXCEPTION(QXAPIException("Path " + path + " is not a string parameter."));
  }
}

void BasicCoreModule::doSet(std::string const& path, std::int64_t value) {
  processSetException();
  setIfPathIsNotReadOnly<long>(findParam(path), path, static_cast<long>(value));
}

void BasicCoreModule::doSet(std::string const& path, double value) {
  processSetException();
  setIfPathIsNotReadOnly<double>(findParam(path), path, value);
}

void BasicCoreModule::doSet(std::string const& path, std::complex<double> const& value) {
  processSetException();
  setIfPathIsNotReadOnly<std::complex<double>>(findParam(path), path, value);
}

void BasicCoreModule::doSet(std::string const& path, CoreVectorData const& value) {
  processSetException();
  setIfPathIsNotReadOnly<CoreVectorData>(findParam(path), path, value);
}

CoreNodeTree BasicCoreModule::doGetNodes(std::string const& path) {
  processSetException();
  flushSetQueue();
  // A set that failed while this call waited for the queue is reported now,
  // not hidden behind the value it failed to change.
  processSetException();
  auto const local = getLocalPath(path);
  CoreNodeTree result;
  std::lock_guard const reported(failureReportMutex);
  std::lock_guard lock(paramMutex);
  if (isWildcardPath(local)) {
    // An expression with characters no parameter path has names nothing, as
    // an unknown path does; it is never made into a pattern of its own.
    if (!isValidPathExpression(local)) return result;
    auto const regex = makePathRegex(local, true);
    for (auto const& [paramPath, param] : params) {
      if (isBranch(paramPath, regex)) result[paramPath] = param->get();
    }
  } else if (auto const found = params.find(local); found != params.end()) {
    result[local] = found->second->get();
  }
  return result;
}

namespace {

// The node of the caller's path in a tree that getNodes returned.
QxNode const& nodeOf(CoreNodeTree const& tree, std::string const& local, std::string const& path) {
  auto const found = tree.find(local);
  if (found == tree.end() || !found->second) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  return *found->second;
}

}  // namespace

std::int64_t BasicCoreModule::doGetInt(std::string const& path) {
  auto const tree = getNodes(path);
  auto const& node = nodeOf(tree, getLocalPath(path), path);
  if (auto const* integer = dynamic_cast<QxData<CoreInteger> const*>(&node)) return integer->getLast().value;
  if (auto const* real = dynamic_cast<QxData<CoreDouble> const*>(&node)) {
    double const value = real->getLast().value;
    if (std::isnan(value)) {
      BOOST_THROW_EXCEPTION(QXTypeMismatchException("Cannot get the NaN of the module parameter for the node " +
                                                    getLocalPath(path) + " as an integer."));
    }
    return detail::saturatingCast<std::int64_t>(value);
  }
  throwIllegalType();
}

double BasicCoreModule::doGetDouble(std::string const& path) {
  auto const tree = getNodes(path);
  auto const& node = nodeOf(tree, getLocalPath(path), path);
  if (auto const* real = dynamic_cast<QxData<CoreDouble> const*>(&node)) return real->getLast().value;
  if (auto const* integer = dynamic_cast<QxData<CoreInteger> const*>(&node)) {
    return static_cast<double>(integer->getLast().value);
  }
  throwIllegalType();
}

std::complex<double> BasicCoreModule::doGetComplex(std::string const& path) {
  auto const tree = getNodes(path);
  auto const& node = nodeOf(tree, getLocalPath(path), path);
  if (auto const* complex = dynamic_cast<QxData<CoreComplex> const*>(&node)) {
    auto const& last = complex->getLast();
    return {last.real, last.imag};
  }
  throwIllegalType();
}

std::string BasicCoreModule::doGetString(std::string const& path) {
  auto const tree = getNodes(path);
  auto const& node = nodeOf(tree, getLocalPath(path), path);
  if (auto const* text = dynamic_cast<QxData<std::string> const*>(&node)) return text->getLast();
  if (auto const* text = dynamic_cast<QxData<CoreString> const*>(&node)) return text->getLast().value;
  throwIllegalType();
}

CoreVectorData BasicCoreModule::doGetVector(std::string const& path) {
  auto const tree = getNodes(path);
  auto const& node = nodeOf(tree, getLocalPath(path), path);
  if (auto const* vector = dynamic_cast<QxData<CoreVectorData> const*>(&node)) return CoreVectorData(vector->getLast());
  throwIllegalType();
}

ModuleNodeProps& BasicCoreModule::nodeProps() {
  if (!nodeProps_) {
    std::vector<ModuleNodeProps::Node> nodes;
    nodes.reserve(params.size());
    for (auto const& [path, param] : params) nodes.push_back({path, param->getTypeString(), param->isReadOnly()});
    nodeProps_ = std::make_unique<ModuleNodeProps>(name(), std::move(nodes));
  }
  return *nodeProps_;
}

std::vector<std::string> BasicCoreModule::doListNodes(std::string const& path, unsigned int flags) {
  return nodeProps().listNodes(path, flags);
}

std::string BasicCoreModule::doListNodesJson(std::string const& path, unsigned int flags) {
  return nodeProps().listNodesJson(path, flags);
}

void BasicCoreModule::doReadNodes(CoreNodeTree& target) {
  processSetException();
  flushSetQueue();
  processSetException();
  readSpecifics(target);
  std::lock_guard const reported(failureReportMutex);
  std::lock_guard lock(paramMutex);
  for (auto const& entry : params) entry.second->update(target);
}

void BasicCoreModule::doReadAndCache(std::string const& path) {
  if (!path.empty()) {
    readCache = getNodes(path);
  } else {
    readNodes(readCache);
  }
  readCacheState = 1;
}

void BasicCoreModule::doSelectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count) {
  if (readCacheState == 1) {
    readCacheState = 2;
    readCachePosition = readCache.begin();
  } else if (readCacheState == 2 && readCachePosition != readCache.end()) {
    ++readCachePosition;
  } else {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  if (readCachePosition == readCache.end()) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  path = readCachePosition->first;
  CoreNodeTypeVisitor visitor;
  count = 0;
  if (auto const& node = readCachePosition->second) {
    node->accept(visitor);
    count = node->size();
  }
  type = visitor.code;
}

CoreNodeTree::const_iterator& BasicCoreModule::doCurrentNode() {
  if (readCacheState != 2 || readCachePosition == readCache.end()) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(""));
  }
  return readCachePosition;
}

bool BasicCoreModule::getTimeStampImpl(std::uint64_t& timestamp, std::uint64_t moduleTimestamp) {
  // Any difference is a change: the stamp a module passes is the device time of its newest result, which
  // goes back when the device's clock is set back, and results made after that are news all the same.
  if (timestamp != moduleTimestamp) {
    timestamp = moduleTimestamp;
    if (finished) TOLVA_LOG(debug) << "Measurement finished. Timestamp change.";
    return true;
  }
  bool changed = false;
  for (auto const& entry : params) {
    if (entry.second->hasSubscribers() && entry.second->hasChanged()) changed = true;
  }
  timestamp = moduleTimestamp;
  return changed;
}

bool BasicCoreModule::awaitTransfer(CoreNodeTree& target, CoreNodeTree& slot, std::chrono::nanoseconds timeout,
                                    char const* stopWarning) {
  std::unique_lock lock(transferMutex);
  if (stopPending()) return false;
  target.swap(slot);
  transferRequested.exchange(true);
  wakeForRequest();
  transferCondition.wait_for(lock, timeout, [this] { return transferDone || stopPending(); });
  bool const handedOver = transferDone;
  if (stopPending() && !handedOver) {
    TOLVA_LOG(warning) << stopWarning;
  } else if (!handedOver) {
    transferRequested.exchange(false);
    target.swap(slot);
    BOOST_THROW_EXCEPTION(QXAPIException("Timeout during read."));
  }
  transferDone = false;
  target.swap(slot);
  return handedOver;
}

void BasicCoreModule::readHandOver(CoreNodeTree& target, CoreNodeTree& slot, CoreNodeTree& held,
                                   std::chrono::nanoseconds timeout, char const* stopWarning) {
  if (takeHeldAfterFailure(target, held)) return;
  if (!awaitTransfer(target, slot, timeout, stopWarning)) takeHeldAfterFailure(target, held);
}

void BasicCoreModule::wakeReaders() {
  { std::lock_guard const lock(transferMutex); }
  transferCondition.notify_all();
}

bool BasicCoreModule::takeHeldAfterFailure(CoreNodeTree& target, CoreNodeTree& held) {
  std::lock_guard const reported(failureReportMutex);
  if (!threadFailed_) return false;
  std::lock_guard lock(stateMutex);
  target.swap(held);
  held.clear();
  return true;
}

}  // namespace tolva
