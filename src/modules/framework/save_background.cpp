#include "modules/framework/save_background.h"

#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "nodes/qx_node.h"

namespace tolva::detail {
namespace {

constexpr std::chrono::milliseconds kJoinTimeout{10000};

// The nodes of `tree` with all their chunks moved into new nodes of the same kind.
CoreNodeTree extractNodes(CoreNodeTree const& tree) {
  CoreNodeTree out;
  for (auto const& [path, node] : tree) {
    if (!node) continue;
    auto target = node->copyEmpty();
    out.insert(path, target);
    node->transfer(target, node->size());
  }
  return out;
}

// Decrements the pending count when the request in hand is done with, however.
class PendingGuard {
 public:
  explicit PendingGuard(std::atomic<std::uint64_t>& count) : count_(count) {}
  ~PendingGuard() { count_.fetch_sub(1); }
  PendingGuard(PendingGuard const&) = delete;
  PendingGuard& operator=(PendingGuard const&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

}  // namespace

SaveBackground::SaveBackground(std::string name, threading::ExceptionCarrier& carrier,
                               std::string sessionDirectoryName)
    : Runnable(std::move(name), carrier, kJoinTimeout),
      carrier_(carrier),
      saveInterface(std::move(sessionDirectoryName)) {}

SaveBackground::~SaveBackground() {
  // The base's stop cannot wake a thread that waits for requests.
  std::deque<SaveRequest> left;
  {
    std::lock_guard lock(mutex);
    stopRequested = true;
    left.swap(requests);
  }
  wakeUp.notify_all();
  // Requests no thread wrote: a saver that never ran, or queued after its last stop.
  for (auto const& request : left) reportDropped(request.name);
}

std::string SaveBackground::lastFailure() const {
  std::lock_guard lock(failureMutex);
  return lastFailureText;
}

void SaveBackground::reportFailure(std::string const& text) {
  TOLVA_LOG(error) << text;
  {
    std::lock_guard lock(failureMutex);
    lastFailureText = text;
  }
  failureCount_.fetch_add(1);
  carrier_.transferException(std::make_exception_ptr(QXAPIException(text)));
}

void SaveBackground::reportDropped(std::string const& name) {
  reportFailure("Save '" + name + "' was dropped: the module stopped before it was written.");
}

std::uint64_t SaveBackground::saveTransfer(CoreNodeTree const& data, std::string const& name,
                                           FileFormatProperties const& properties, std::string const& moduleName,
                                           DeviceType const& deviceType) {
  std::unique_lock lock(mutex);
  enqueue(SaveRequest{name, properties, extractNodes(data), moduleName, deviceType}, lock);
  return pendingCount.load();
}

std::uint64_t SaveBackground::saveCopy(CoreNodeTree const& data, std::string const& name,
                                       FileFormatProperties const& properties, std::string const& moduleName,
                                       DeviceType const& deviceType) {
  std::unique_lock lock(mutex);
  // The copy and the timestamps it advances are made aside: a copy that fails
  // half-way must not make later continuous saves skip chunks never saved.
  // The copy shares the chunks the module has moved on from; only the last
  // chunk of each node, which the module may still append to, is copied.
  CoreNodeTree copy;
  std::map<std::string, std::uint64_t> newest;
  for (auto const& [path, node] : data) {
    if (!node) continue;
    if (properties.mode() == SaveMode::continuous) {
      auto const last = lastSavedTimestamps.find(path);
      auto newer = node->shareDataChunksNewerThan(last == lastSavedTimestamps.end() ? 0 : last->second);
      if (newer && newer->size() > 0) {
        newest[path] = newer->getLastChunkHeader()->createdTimestamp;
        copy.insert(path, std::move(newer));
      }
      continue;
    }
    auto target = node->copyEmpty();
    copy.insert(path, target);
    node->shareTo(target, node->size(), properties.mode() == SaveMode::selectedChunks);
    newest[path] = node->getLastChunkHeader()->createdTimestamp;
  }
  if (properties.mode() == SaveMode::continuous && requests.size() > kMaxWaitingContinuousRequests) {
    requests.pop_front();
    pendingCount.fetch_sub(1);
    TOLVA_LOG(warning) << "Saving cannot keep up with the volume of data. Dropping oldest save request";
  }
  for (auto& [path, timestamp] : newest) lastSavedTimestamps[path] = timestamp;
  enqueue(SaveRequest{name, properties, std::move(copy), moduleName, deviceType}, lock);
  return pendingCount.load();
}

void SaveBackground::enqueue(SaveRequest request, std::unique_lock<std::mutex>& lock) {
  requests.push_back(std::move(request));
  pendingCount.fetch_add(1);
  lock.unlock();
  wakeUp.notify_one();
}

void SaveBackground::setProducer(threading::Runnable& producer) {
  std::lock_guard lock(mutex);
  producer_ = producer.weak_from_this();
}

void SaveBackground::start() {
  // A module that stops only asks its children to stop; a saver whose stop was
  // asked for takes no start until that stop has joined its thread.
  settlePendingStop();
  {
    std::lock_guard lock(mutex);
    stopRequested = false;
    ownStop = false;
  }
  Runnable::start();
}

void SaveBackground::requestStop() {
  Runnable::requestStop();
  {
    std::lock_guard lock(mutex);
    stopRequested = true;
    stopPending = true;
  }
  wakeUp.notify_one();
}

void SaveBackground::stop() {
  {
    std::lock_guard lock(mutex);
    ownStop = true;
  }
  requestStop();
  Runnable::stop();
  std::lock_guard lock(mutex);
  stopPending = false;
}

void SaveBackground::settlePendingStop() {
  {
    std::lock_guard lock(mutex);
    if (!stopPending) return;
  }
  Runnable::stop();
  std::lock_guard lock(mutex);
  stopPending = false;
}

void SaveBackground::run() {
  try {
    tryRun();
  } catch (Exception const& e) {
    TOLVA_LOG(error) << e.info();
  } catch (boost::exception const& e) {
    TOLVA_LOG(error) << "Boost exception: " << boost::diagnostic_information(e);
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << "std::exception: " << boost::diagnostic_information(e);
  }
}

void SaveBackground::post() {
  auto const deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::unique_lock lock(mutex);
  // Stopped with its module, the saver also serves what the module's last pass queues: it waits for that
  // pass to end. Stopped on its own, it writes what waits now.
  auto const producer = ownStop ? std::shared_ptr<threading::Runnable>() : producer_.lock();
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests.empty()) {
      if (!producer || !producer->isRunning()) break;
      wakeUp.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    SaveRequest request = std::move(requests.front());
    requests.pop_front();
    lock.unlock();
    {
      PendingGuard guard(pendingCount);
      write(request);
    }
    lock.lock();
  }
  std::deque<SaveRequest> left;
  left.swap(requests);
  pendingCount.fetch_sub(left.size());
  lock.unlock();
  for (auto const& request : left) reportDropped(request.name);
}

void SaveBackground::tryRun() {
  std::unique_lock lock(mutex);
  wakeUp.wait(lock, [this] { return !requests.empty() || stopRequested; });
  // What waits now is written by post().
  if (stopRequested) return;
  SaveRequest request = std::move(requests.front());
  requests.pop_front();
  lock.unlock();
  PendingGuard guard(pendingCount);
  write(request);
}

void SaveBackground::write(SaveRequest& request) {
  std::string reason;
  try {
    save(request);
    return;
  } catch (Exception const& e) {
    reason = e.what();
  } catch (std::exception const& e) {
    reason = e.what();
  }
  reportFailure("Error saving '" + request.name + "': " + reason);
}

void SaveBackground::save(SaveRequest& request) {
  CoreNodeTree devices = extractNodes(request.data);
  for (auto it = devices.begin(); it != devices.end();) {
    // Instrument data only, not module parameters and results.
    it = boost::regex_search(it->first, tolva::isDevicePath) ? std::next(it) : devices.erase(it);
  }
  saveInterface.save(devices, request.properties.directory, request.name, request.properties, request.moduleName,
                     request.deviceType);
}

}  // namespace tolva::detail
