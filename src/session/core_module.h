#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/threading/fair_recursive_mutex.h"
#include "base/threading/runnable.h"
#include "device/device_type.h"
#include "nodes/core_node_tree.h"
#include "nodes/file_format_properties.h"
#include "nodes/vector/core_vector_data.h"
#include "tolva/qx_records.h"

namespace tolva {

// Owns the records of module events that the C interface hands out; it belongs
// to the module framework.
class PointerRepository;

// What the session layer and the two faces drive a measurement module through:
// a worker thread plus a fixed set of operations that are safe to call from any
// number of threads. Each public operation holds the module's recursive API
// mutex for its whole duration and calls the protected virtual of the same
// name with the prefix "do"; an exception of the virtual reaches the caller and
// leaves the mutex unlocked. The mutex is recursive because an implementation
// may call another public operation of its own module on the same thread, and
// fair: a caller waits a bounded time, however busy the others are.
//
// The worker thread never takes the API mutex: an operation that waits for
// the worker keeps it, so further calls queue behind it. The owner stops the
// thread before destroying the module; the destructor does not.
class CoreModule : public threading::Runnable {
 public:
  // `name` is the thread name and the prefix of the module's parameter paths.
  // Exceptions that escape the module's thread go to `carrier`, which must
  // outlive the module. Joins wait at most 10 s.
  CoreModule(std::string name, threading::ExceptionCarrier& carrier);
  ~CoreModule() override;

  // Refused (an exception) once the process is exiting.
  void start() override;

  void execute();
  void trigger();
  void finish();
  bool finished() const;
  // Between 0 and 1.
  double progress() const;
  // What the module's thread waits for without end, in the words it told it (empty: nothing). From any
  // thread, without the API mutex.
  std::string waitNoticeText() const;
  // What the results handed out lack (rows cut short of a stream that lagged too far, frames left out), said
  // once a run; empty when nothing. Taken by the call: the next one returns it no more. From any thread.
  std::string takeDataNotice();
  // True when something changed since `timestamp`, which is updated.
  bool timestamp(std::uint64_t& timestamp);
  void subscribe(std::string const& path);
  void unsubscribe(std::string const& path);
  std::vector<std::string> listNodes(std::string const& path, unsigned int flags);
  // One JSON member per parameter under the path.
  std::string listNodesJson(std::string const& path, unsigned int flags);
  void set(std::string const& path, std::string const& value);
  void set(std::string const& path, std::int64_t value);
  void set(std::string const& path, double value);
  void set(std::string const& path, std::complex<double> const& value);
  void set(std::string const& path, CoreVectorData const& value);
  // The parameters under the path.
  CoreNodeTree getNodes(std::string const& path);
  std::int64_t getInt(std::string const& path);
  double getDouble(std::string const& path);
  std::complex<double> getComplex(std::string const& path);
  std::string getString(std::string const& path);
  CoreVectorData getVector(std::string const& path);
  void save(std::string const& fileName);
  void saveNodes(CoreNodeTree nodes, std::string const& fileName, FileFormatProperties const& properties,
                 DeviceType const& deviceType);
  // Moves results and changed parameters into `target`.
  void readNodes(CoreNodeTree& target);
  // The event-wise read of the C interface: cache the results under a path,
  // then step through them.
  void readAndCache(std::string const& path);
  void selectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count);
  CoreNodeTree::const_iterator& currentNode();
  PointerRepository& moduleEventRepository();

 protected:
  virtual void doExecute() = 0;
  virtual void doTrigger() = 0;
  virtual void doFinish() = 0;
  virtual bool doFinished() const = 0;
  virtual double doProgress() const = 0;
  virtual bool doTimestamp(std::uint64_t& timestamp) = 0;
  virtual void doSubscribe(std::string const& path) = 0;
  virtual void doUnsubscribe(std::string const& path) = 0;
  virtual std::vector<std::string> doListNodes(std::string const& path, unsigned int flags) = 0;
  virtual std::string doListNodesJson(std::string const& path, unsigned int flags) = 0;
  virtual void doSet(std::string const& path, std::string const& value) = 0;
  virtual void doSet(std::string const& path, std::int64_t value) = 0;
  virtual void doSet(std::string const& path, double value) = 0;
  virtual void doSet(std::string const& path, std::complex<double> const& value) = 0;
  virtual void doSet(std::string const& path, CoreVectorData const& value) = 0;
  virtual CoreNodeTree doGetNodes(std::string const& path) = 0;
  virtual std::int64_t doGetInt(std::string const& path) = 0;
  virtual double doGetDouble(std::string const& path) = 0;
  virtual std::complex<double> doGetComplex(std::string const& path) = 0;
  virtual std::string doGetString(std::string const& path) = 0;
  virtual CoreVectorData doGetVector(std::string const& path) = 0;
  virtual void doSave(std::string const& fileName) = 0;
  virtual void doSaveNodes(CoreNodeTree nodes, std::string const& fileName, FileFormatProperties const& properties,
                           DeviceType const& deviceType) = 0;
  virtual void doReadNodes(CoreNodeTree& target) = 0;
  virtual void doReadAndCache(std::string const& path) = 0;
  virtual void doSelectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count) = 0;
  virtual CoreNodeTree::const_iterator& doCurrentNode() = 0;
  virtual PointerRepository& doModuleEventRepository() = 0;
  virtual std::string doWaitNoticeText() const { return {}; }
  virtual std::string doTakeDataNotice() { return {}; }

  // The thread's report of a failure that ended it holds failureReportMutex; so do finished() and
  // waitNoticeText(), and a module's reads of its parameters take it too. A caller that finds the module ended
  // by the failure finds the failure carried, and one that took the failure finds its effects.
  std::unique_lock<std::mutex> lockFailureReport() override { return std::unique_lock(failureReportMutex); }
  mutable std::mutex failureReportMutex;

  // Held by every public operation; derived modules take it where they must
  // exclude API calls for a step of their own. Busy callers take it from each
  // other at once, and once a waiter has waited 1 ms it goes to the waiters in
  // the order they came: threads that read in a loop do not keep another
  // caller waiting.
  mutable threading::FairRecursiveMutex apiMutex;
};

}  // namespace tolva
