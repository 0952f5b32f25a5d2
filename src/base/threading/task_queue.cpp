#include "base/threading/task_queue.h"

namespace tolva::threading {

void TaskQueue::addTask(std::unique_ptr<Task> task) {
  std::scoped_lock lock(tasksMutex_, futuresMutex_);
  std::shared_ptr<Task> shared = std::move(task);
  std::packaged_task<void()> packaged([shared] { shared->execute(); });
  futures_.push_back(packaged.get_future().share());
  tasks_.push_back(std::move(packaged));
}

void TaskQueue::executeAll() {
  // Each task runs without the lock and stays queued until it has run, so
  // that a waiting API thread keeps to its time-out however long a task takes
  // (it may wait for a server). Tasks are only ever added at the back, which
  // leaves the front one where it is.
  std::unique_lock lock(tasksMutex_);
  while (!tasks_.empty()) {
    auto& task = tasks_.front();
    lock.unlock();
    task();
    lock.lock();
    tasks_.pop_front();
  }
  lock.unlock();
  // Every API thread waiting for this drain goes on: one woken alone would
  // leave the others asleep until their time-outs although nothing is queued.
  emptied_.notify_all();
}

bool TaskQueue::waitFlush(std::chrono::milliseconds timeout, std::function<bool()> const& abandon) {
  std::unique_lock lock(tasksMutex_);
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  emptied_.wait_until(lock, deadline, [&] { return tasks_.empty() || (abandon && abandon()); });
  return tasks_.empty();
}

void TaskQueue::wakeWaiters() {
  // Through the lock: a waiter that asked `abandon` before the change is
  // asleep by the time this notifies, so that it is not missed.
  { std::lock_guard lock(tasksMutex_); }
  emptied_.notify_all();
}

void TaskQueue::rethrowException() {
  std::lock_guard lock(futuresMutex_);
  while (!futures_.empty()) {
    if (futures_.front().wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return;
    }
    auto const future = std::move(futures_.front());
    futures_.pop_front();
    future.get();
  }
}

bool TaskQueue::empty() const {
  std::lock_guard lock(tasksMutex_);
  return tasks_.empty();
}

}  // namespace tolva::threading
