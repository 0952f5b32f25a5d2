#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/threading/exception_carrier.h"
#include "base/threading/runnable.h"
#include "base/utils/shared_maker.h"
#include "device/device_type.h"
#include "modules/framework/save_interface.h"
#include "nodes/core_node_tree.h"
#include "nodes/file_format_properties.h"

namespace tolva::detail {

// A module's background saver: the module thread only copies or hands over
// its data and queues a request; this thread writes the requests one at a
// time, oldest first, through its SaveInterface. Only device nodes
// ("/dev<digits>/...") are written.
//
// Continuous saves (mode 2) bound the queue: with more than 200 waiting, the
// oldest is dropped with a warning. A stop ends the thread after the request
// being written; the waiting ones are discarded. A failed request is logged
// and the next one is served.
class SaveBackground : public threading::Runnable, public SharedMaker<SaveBackground> {
 public:
  struct SaveRequest {
    std::string name;
    FileFormatProperties properties;
    CoreNodeTree data;
    std::string moduleName;
    DeviceType deviceType;
  };

  static constexpr std::size_t kMaxWaitingContinuousRequests = 200;

  SaveBackground(std::string name, threading::ExceptionCarrier& carrier, std::string sessionDirectoryName);
  ~SaveBackground() override;

  // Queues the chunks of `data`, which are moved out of its nodes. Returns the
  // number of requests queued or being written.
  std::uint64_t saveTransfer(CoreNodeTree const& data, std::string const& name,
                             FileFormatProperties const& properties, std::string const& moduleName,
                             DeviceType const& deviceType);
  // Queues a copy of the chunks of `data` that the save mode selects; `data`
  // is not changed. When the copy fails nothing is queued and nothing is
  // remembered of it. Returns the number of requests queued or being written.
  std::uint64_t saveCopy(CoreNodeTree const& data, std::string const& name, FileFormatProperties const& properties,
                         std::string const& moduleName, DeviceType const& deviceType);
  std::uint64_t numPendingRequests() const { return pendingCount.load(); }

  void start() override;
  void requestStop() override;
  void stop() override;
  // Completes a stop that was only asked for (a module that stops asks its children to), joining the thread, so
  // that the saver can start again. A stop already completed is not repeated: that would take the saver out of
  // the module that has just added it as a child again.
  void settlePendingStop();

 protected:
  void run() override;

 private:
  // Waits for a request or a stop and writes the oldest request.
  void tryRun();
  void save(SaveRequest& request);
  void enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock);
  // Under `mutex`: discards the waiting requests.
  void discardWaiting();

  std::deque<SaveRequest> requests;
  std::atomic<std::uint64_t> pendingCount{0};
  bool stopRequested = false;
  bool stopPending = false;  // asked for, not yet completed by a stop
  std::mutex mutex;
  std::condition_variable wakeUp;
  std::map<std::string, std::uint64_t> lastSavedTimestamps;
  SaveInterface saveInterface;
};

}  // namespace tolva::detail
