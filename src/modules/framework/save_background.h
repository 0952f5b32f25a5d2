#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
// oldest is dropped with a warning. Before the thread ends on a stop it
// writes, within kDrainTime, the requests queued before the stop and, when
// the stop came with its producer's (the module thread, setProducer), those
// of the producer's last pass; what still waits then is dropped, each named
// in a failure. A failed request is reported (logged, its text kept for
// lastFailure(), and an exception handed to the carrier, which the module's
// next call raises) and the next one is served.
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
  // How long a stop goes on writing the requests queued before it: within the join time-out of the thread.
  static constexpr std::chrono::milliseconds kDrainTime{8000};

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
  // How many saves have failed or been dropped so far, and the text of the last.
  std::uint64_t failureCount() const { return failureCount_.load(); }
  std::string lastFailure() const;
  // Reports a save of `name` that was asked for and will never be written.
  void reportDropped(std::string const& name);
  // The runnable whose thread queues the requests; a stop that is not the saver's own waits for its end.
  void setProducer(threading::Runnable& producer);

  void start() override;
  void requestStop() override;
  void stop() override;
  // Completes a stop that was only asked for (a module that stops asks its children to), joining the thread, so
  // that the saver can start again. A stop already completed is not repeated: that would take the saver out of
  // the module that has just added it as a child again.
  void settlePendingStop();

 protected:
  void run() override;
  // On the thread, after a stop: writes what was queued before it.
  void post() override;

 private:
  // Waits for a request or a stop and writes the oldest request.
  void tryRun();
  // Writes `request`, reporting its failure.
  void write(SaveRequest& request);
  void save(SaveRequest& request);
  void reportFailure(std::string const& text);
  void enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock);

  std::deque<SaveRequest> requests;
  std::atomic<std::uint64_t> pendingCount{0};
  bool stopRequested = false;
  bool stopPending = false;  // asked for, not yet completed by a stop
  // The stop under way is the saver's own (stop()), not its producer's.
  bool ownStop = false;
  std::weak_ptr<threading::Runnable> producer_;
  threading::ExceptionCarrier& carrier_;
  mutable std::mutex failureMutex;
  std::string lastFailureText;
  std::atomic<std::uint64_t> failureCount_{0};
  std::mutex mutex;
  std::condition_variable wakeUp;
  std::map<std::string, std::uint64_t> lastSavedTimestamps;
  SaveInterface saveInterface;
};

}  // namespace tolva::detail
