#include "session/core_module.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "session/module_exit.h"

namespace tolva {

CoreModule::CoreModule(std::string name, threading::ExceptionCarrier& carrier)
    : threading::Runnable(std::move(name), carrier, std::chrono::milliseconds(10000)) {}

CoreModule::~CoreModule() = default;

void CoreModule::start() {
  detail::ModuleStart const starting;
  threading::Runnable::start();
}

namespace {
using Lock = std::lock_guard<threading::FairRecursiveMutex>;
}  // namespace

void CoreModule::execute() {
  Lock lock(apiMutex);
  doExecute();
}

void CoreModule::trigger() {
  Lock lock(apiMutex);
  doTrigger();
}

void CoreModule::finish() {
  Lock lock(apiMutex);
  doFinish();
}

bool CoreModule::finished() const {
  Lock lock(apiMutex);
  std::lock_guard const reported(failureReportMutex);
  return doFinished();
}

std::string CoreModule::waitNoticeText() const {
  std::lock_guard const reported(failureReportMutex);
  return doWaitNoticeText();
}

std::string CoreModule::takeDataNotice() { return doTakeDataNotice(); }

double CoreModule::progress() const {
  Lock lock(apiMutex);
  return doProgress();
}

bool CoreModule::timestamp(std::uint64_t& timestamp) {
  Lock lock(apiMutex);
  return doTimestamp(timestamp);
}

void CoreModule::subscribe(std::string const& path) {
  Lock lock(apiMutex);
  doSubscribe(path);
}

void CoreModule::unsubscribe(std::string const& path) {
  Lock lock(apiMutex);
  doUnsubscribe(path);
}

std::vector<std::string> CoreModule::listNodes(std::string const& path, unsigned int flags) {
  Lock lock(apiMutex);
  return doListNodes(path, flags);
}

std::string CoreModule::listNodesJson(std::string const& path, unsigned int flags) {
  Lock lock(apiMutex);
  return doListNodesJson(path, flags);
}

void CoreModule::set(std::string const& path, std::string const& value) {
  Lock lock(apiMutex);
  doSet(path, value);
}

void CoreModule::set(std::string const& path, std::int64_t value) {
  Lock lock(apiMutex);
  doSet(path, value);
}

void CoreModule::set(std::string const& path, double value) {
  Lock lock(apiMutex);
  doSet(path, value);
}

void CoreModule::set(std::string const& path, std::complex<double> const& value) {
  Lock lock(apiMutex);
  doSet(path, value);
}

void CoreModule::set(std::string const& path, CoreVectorData const& value) {
  Lock lock(apiMutex);
  doSet(path, value);
}

CoreNodeTree CoreModule::getNodes(std::string const& path) {
  Lock lock(apiMutex);
  return doGetNodes(path);
}

std::int64_t CoreModule::getInt(std::string const& path) {
  Lock lock(apiMutex);
  return doGetInt(path);
}

double CoreModule::getDouble(std::string const& path) {
  Lock lock(apiMutex);
  return doGetDouble(path);
}

std::complex<double> CoreModule::getComplex(std::string const& path) {
  Lock lock(apiMutex);
  return doGetComplex(path);
}

std::string CoreModule::getString(std::string const& path) {
  Lock lock(apiMutex);
  return doGetString(path);
}

CoreVectorData CoreModule::getVector(std::string const& path) {
  Lock lock(apiMutex);
  return doGetVector(path);
}

void CoreModule::save(std::string const& fileName) {
  Lock lock(apiMutex);
  doSave(fileName);
}

void CoreModule::saveNodes(CoreNodeTree nodes, std::string const& fileName, FileFormatProperties const& properties,
                           DeviceType const& deviceType) {
  Lock lock(apiMutex);
  doSaveNodes(std::move(nodes), fileName, properties, deviceType);
}

void CoreModule::readNodes(CoreNodeTree& target) {
  Lock lock(apiMutex);
  doReadNodes(target);
}

void CoreModule::readAndCache(std::string const& path) {
  Lock lock(apiMutex);
  doReadAndCache(path);
}

void CoreModule::selectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count) {
  Lock lock(apiMutex);
  doSelectNextNode(path, type, count);
}

CoreNodeTree::const_iterator& CoreModule::currentNode() {
  Lock lock(apiMutex);
  return doCurrentNode();
}

PointerRepository& CoreModule::moduleEventRepository() {
  Lock lock(apiMutex);
  return doModuleEventRepository();
}

}  // namespace tolva
