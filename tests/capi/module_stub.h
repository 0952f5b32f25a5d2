#pragma once

// Modules for the C module functions' tests: a factory installed as the
// sessions' hook makes, for every module name, a stub module whose results
// are a fixture tree the test chose, with a few parameters of each kind.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_param_vector.h"
#include "nodes/qx_data.h"
#include "session/module_factory.h"

namespace tolva::testing {

// The results a stub module reads: replaced by the test at any time, read
// whole by each qxAPIModRead("").
class FixtureResults {
 public:
  void set(CoreNodeTree tree) {
    std::lock_guard lock(mutex_);
    tree_ = std::move(tree);
  }
  CoreNodeTree get() const {
    std::lock_guard lock(mutex_);
    return tree_;
  }

 private:
  mutable std::mutex mutex_;
  CoreNodeTree tree_;
};

// Parameters: double "x", integer "count", text "text", a byte vector
// "vector", the read-only integer "savedbytes" and three doubles under "list".
class StubModule : public BasicCoreModule {
 public:
  StubModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::shared_ptr<FixtureResults> results)
      : BasicCoreModule("stub", carrier, session, "", ""), results_(std::move(results)) {
    auto factory = paramFactory();
    factory.makeParam<ModuleParamDouble>(x_, "x", ParamLimits<double>{}, 0.0);
    factory.makeParam<ModuleParamInt>(count_, "count", ParamLimits<long>{}, 0L);
    factory.makeParam<ModuleParamString>(text_, "text", {}, std::string());
    factory.makeParam<ModuleParamVector<std::uint8_t>>(vector_, "vector", {}, std::vector<std::uint8_t>{});
    factory.makeParam<ModuleParamInt>(saved_, "savedbytes", ParamLimits<long>{}, 0L, paramReadOnly);
    factory.makeParam<ModuleParamDouble>(listA_, "list/a", ParamLimits<double>{}, 0.0);
    factory.makeParam<ModuleParamDouble>(listB_, "list/b", ParamLimits<double>{}, 0.0);
    factory.makeParam<ModuleParamDouble>(listC_, "list/c", ParamLimits<double>{}, 0.0);
  }

  void run() override {
    handleExternalRequests();
    sleepFor(std::chrono::milliseconds(1));
  }
  double doProgress() const override { return 0.25; }

 protected:
  // The whole read takes the fixture, so that a walk sees exactly its nodes.
  void doReadAndCache(std::string const& path) override {
    if (!path.empty()) return BasicCoreModule::doReadAndCache(path);
    readCache = results_->get();
    readCacheState = 1;
  }

 private:
  std::shared_ptr<FixtureResults> results_;
  std::shared_ptr<ModuleParamDouble> x_;
  std::shared_ptr<ModuleParamInt> count_;
  std::shared_ptr<ModuleParamString> text_;
  std::shared_ptr<ModuleParamVector<std::uint8_t>> vector_;
  std::shared_ptr<ModuleParamInt> saved_;
  std::shared_ptr<ModuleParamDouble> listA_;
  std::shared_ptr<ModuleParamDouble> listB_;
  std::shared_ptr<ModuleParamDouble> listC_;
};

class StubModuleFactory : public ModuleFactory {
 public:
  explicit StubModuleFactory(std::shared_ptr<FixtureResults> results) : results_(std::move(results)) {}

  std::shared_ptr<CoreModule> makeModule(CoreModuleType, threading::ExceptionCarrier& carrier, ClientSession& session,
                                         std::string const&, std::string const&) override {
    auto module = std::make_shared<StubModule>(carrier, session, results_);
    module->start();
    return module;
  }
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double, PollFlags,
                                                           std::string const& directory,
                                                           std::string const& sessionDirectory) override {
    return makeModule(CoreModuleType::Recorder, carrier, session, directory, sessionDirectory);
  }

 private:
  std::shared_ptr<FixtureResults> results_;
};

// A tree of the given nodes by path.
inline CoreNodeTree treeOf(std::initializer_list<std::pair<std::string, std::shared_ptr<QxNode>>> nodes) {
  CoreNodeTree tree;
  for (auto const& [path, node] : nodes) tree.insert(path, node);
  return tree;
}

// One chunk per entry of `chunks`, each with a fresh header.
template <class T>
std::shared_ptr<QxNode> nodeOf(bool timestamped, std::vector<std::vector<T>> const& chunks) {
  auto node = std::make_shared<QxData<T>>(timestamped);
  for (auto const& samples : chunks) {
    auto chunk = std::make_shared<QxDataChunk<T>>();
    chunk->data = samples;
    node->pushBackChunk(chunk);
  }
  return node;
}

}  // namespace tolva::testing
