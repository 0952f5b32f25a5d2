#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/utils/shared_maker.h"
#include "device/device_family.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/sweeper/sweep_tasks.h"
#include "modules/sweeper/sweeper_nodes_wrapper.h"
#include "modules/sweeper/synchronous_sweep_strategy.h"

namespace tolva {
class LazyDeviceType;
}

namespace tolva::detail {

// The sweep engine of the RHV and WRN families, assembled from the parameter wrapper, the statistics sink and
// the synchronous strategy. Each pass of its module thread serves the API requests, restarts or stops the
// strategy as the state asks, runs one queued task (a poll step of the pipeline) and serves a waiting read.
class LockinSweeper : public BasicCoreModule, public SharedMaker<LockinSweeper> {
 public:
  LockinSweeper(std::string const& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                std::string const& baseDirectory, std::string const& factoryText);
  ~LockinSweeper() override;

  static bool isSupported(DeviceFamily family);

  ScopedSubscription subscribeToProgress();
  ScopedSubscription subscribeToTimestamp();
  ScopedSubscription subscribeToGridPointIndex();
  void onChangeGridPointIndex(uint64_t index);
  void markFinished() { finished.exchange(true); }
  void flagRestart();
  SweeperParameters& mutables() { return wrapper.mutables(); }

  // How long a read waits for the module thread (8 s); tests shorten it.
  void setTransferTimeout(std::chrono::milliseconds timeout) { transferTimeout = timeout; }
  // Called at the end of every pass, on the module thread (set before start): tests count the passes and hold
  // the thread there.
  void setPassHook(std::function<void()> hook) { passHook = std::move(hook); }
  // Whether a read waits for the next pass; tests wait for it.
  bool readWaiting() {
    std::lock_guard lock(readRequestMutex);
    return readRequest.valid();
  }

 protected:
  // A sweep is finished only when it was swept; one whose thread failed says so as its wait notice.
  bool failedRunEnds() const override { return false; }
  void reportThreadFailure(std::string const& text) override;
  void pre() override;
  void run() override;
  double doProgress() const override { return progressValue; }
  bool doTimestamp(std::uint64_t& ts) override { return getTimeStampImpl(ts, measuredTimestamp); }
  void readSpecifics(CoreNodeTree& target) override;
  void wakeReaders() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const& info,
                         bool internal) override;
  void resetState() override;
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override;

 private:
  // Whether a poll step ran.
  bool manageStrategy();
  // Once a pass of a running sweep, after the poll step (`polled`: one ran): tells what the sweep waits for.
  void noteWaits(bool polled);
  void fulfillDataTransferRequest();
  void transferDataTo(CoreNodeTree& target);
  void handleReadSpecificsTimeout();
  LazyDeviceType deviceType();

  // Written by the restart callback, which the wrapper may call while it is built.
  bool restartFlag = true;
  uint64_t loopCount = 0;
  std::atomic<double> progressValue{0.0};
  SweeperNodesWrapper wrapper;
  SweeperStatisticsSink sink;
  std::mutex readRequestMutex;
  // A read waiting for the next pass; answered true once the pass transferred the results, false when the
  // thread ended first (readsAbandoned, raised at its end until it starts again).
  std::packaged_task<bool()> readRequest;
  bool readsAbandoned = false;
  SweepTasks tasks;
  std::unique_ptr<SweepStrategy> strategy;
  ScopedSubscription progressSubscription;
  std::atomic<uint64_t> measuredTimestamp{0};
  ScopedSubscription timestampSubscription;
  ScopedSubscription loopEndSubscription;
  ModuleSave saver_;
  std::chrono::milliseconds transferTimeout{8000};
  std::function<void()> passHook;
  // What the sweep had recorded when an error ended its thread, left for the next read.
  CoreNodeTree heldAfterFailure;
};

}  // namespace tolva::detail
