#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace tolva::threading {

// One unit of work handed from an API thread to a worker thread.
class Task {
 public:
  virtual ~Task() = default;

  void execute() {
    executed_ = true;
    doExecute();
  }
  bool executed() const { return executed_; }

 private:
  virtual void doExecute() = 0;

  bool executed_ = false;
};

// Work queued by API threads for a worker thread. The worker runs the queue in
// arrival order; the API thread waits for it to drain and then rethrows the
// first failure.
class TaskQueue {
 public:
  void addTask(std::unique_ptr<Task> task);
  // Waits until the worker has run the queue, or until `abandon` (when given)
  // tells that no worker will run it any more; false when the queue has not
  // run by then or by the time-out. `abandon` is asked under the queue's lock.
  bool waitFlush(std::chrono::milliseconds timeout, std::function<bool()> const& abandon = {});
  // Wakes the waiters so that they ask their `abandon` again: called after
  // what it tests has changed. Never waits for a task.
  void wakeWaiters();
  // Discards the finished tasks in order up to the first failed one, whose
  // exception leaves the call. Unfinished tasks stay.
  void rethrowException();
  bool empty() const;
  // Runs every queued task; a task's failure is kept for rethrowException.
  void executeAll();

 private:
  std::deque<std::packaged_task<void()>> tasks_;
  mutable std::mutex tasksMutex_;
  std::condition_variable emptied_;
  std::deque<std::shared_future<void>> futures_;
  std::mutex futuresMutex_;
};

}  // namespace tolva::threading
