#include "base/threading/runnable.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <ostream>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/threading/runner.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/scope_exit.h"

namespace tolva::threading {
namespace {

void checkTimeoutError(std::string const& errors) {
  if (!errors.empty()) {
    BOOST_THROW_EXCEPTION(JoinTimeoutException(errors));
  }
}

}  // namespace

Runnable::Runnable(std::string name, ExceptionHandler& handler, std::chrono::milliseconds joinTimeout)
    : name_(std::move(name)), handler_(handler), joinTimeout_(joinTimeout) {}

Runnable::~Runnable() {
  try {
    try {
      Runnable::stop();
    } catch (JoinTimeoutException const&) {
      TOLVA_LOG(debug) << displayName() << " failed to join its children.";
    }
    TOLVA_LOG(trace) << displayName() << " exiting.";
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "Runnable dtor");
  }
}

std::string const& Runnable::displayName() const {
  static std::string const& fallback = neverDestroyed<std::string>("Runnable");
  return name_.empty() ? fallback : name_;
}

void Runnable::start() {
  std::shared_ptr<detail::Runner> runner;
  ChildMap children;
  std::shared_ptr<Runnable> parent;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::open) {
      return;
    }
    if (!runner_) {
      runner_ = std::make_shared<detail::Runner>(shared_from_this(), name_, joinTimeout_, handler_);
    }
    // Under the lock: a stop that begins now finds the thread started.
    runner_->start();
    runner = runner_;
    children = children_;
    parent = parent_.lock();
    ++busy_;
  }
  ScopeExit done([this] { leaveBusy(); });
  for (auto const& entry : children) {
    entry.second->start();
  }
  if (parent) {
    parent->trackRunner(runner);
  }
}

void Runnable::leaveBusy() {
  std::lock_guard lock(mutex_);
  --busy_;
  changed_.notify_all();
}

void Runnable::trackRunner(std::weak_ptr<detail::Runner> runner) {
  std::shared_ptr<Runnable> parent;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(trackedRunners_, [](auto const& tracked) { return tracked.expired(); });
    trackedRunners_.push_back(runner);
    parent = parent_.lock();
  }
  if (parent) {
    parent->trackRunner(std::move(runner));
  }
}

void Runnable::requestStop() {
  std::shared_ptr<detail::Runner> runner;
  ChildMap children;
  {
    std::lock_guard lock(mutex_);
    // Also when a stop is under way: the loop's own request after an exception
    // must not wait for a stop that waits for that loop.
    if (phase_ != Phase::open) {
      return;
    }
    phase_ = Phase::stopRequested;
    runner = runner_;
    children.swap(children_);
  }
  for (auto const& entry : children) {
    entry.second->requestStop();
  }
  if (runner) {
    runner->requestStop();
  }
  removeStopped();
}

void Runnable::requestLoopStop() {
  if (auto runner = currentRunner()) {
    runner->requestStop();
  }
}

bool Runnable::awaitLoopsReturn(std::chrono::steady_clock::time_point deadline) const {
  std::shared_ptr<detail::Runner> runner;
  std::vector<std::weak_ptr<detail::Runner>> tracked;
  {
    std::lock_guard lock(mutex_);
    runner = runner_;
    tracked = trackedRunners_;
  }
  bool returned = !runner || runner->awaitLoopReturn(deadline);
  for (auto const& weak : tracked) {
    if (auto const descendant = weak.lock()) {
      returned = descendant->awaitLoopReturn(deadline) && returned;
    }
  }
  return returned;
}

void Runnable::stop() {
  std::unique_lock lock(mutex_);
  bool const onOwnThread = runner_ && runner_->isThisThreadRunnersThread();
  while (phase_ == Phase::stopping) {
    if (onOwnThread) {
      // A hook stopping its own runnable while another thread stops it: that
      // other stop is waiting for this very thread.
      return;
    }
    auto const awaited = stopsDone_;
    changed_.wait(lock, [&] { return stopsDone_ != awaited; });
    if (phase_ == Phase::stopping || lastStopOnOwnThread_) {
      // A newer stop runs, or the one awaited could not join the loop's
      // thread (it ran on it): look again.
      continue;
    }
    auto const failure = lastStopFailure_;
    auto const errors = lastStopErrors_;
    lock.unlock();
    if (failure) {
      std::rethrow_exception(failure);
    }
    checkTimeoutError(errors);
    return;
  }
  phase_ = Phase::stopping;
  // Starts and additions under way finish first, so the children seen below
  // are all there are; new ones are refused from now on.
  changed_.wait(lock, [&] { return busy_ == 0; });
  auto const runner = runner_;
  auto const children = children_;
  lock.unlock();

  std::string errors;
  std::exception_ptr failure;
  try {
    errors = stopOnce(runner, children);
  } catch (...) {
    failure = std::current_exception();
  }

  lock.lock();
  phase_ = Phase::open;
  ++stopsDone_;
  lastStopErrors_ = errors;
  lastStopFailure_ = failure;
  lastStopOnOwnThread_ = onOwnThread;
  changed_.notify_all();
  lock.unlock();
  if (failure) {
    std::rethrow_exception(failure);
  }
  checkTimeoutError(errors);
}

std::string Runnable::stopOnce(std::shared_ptr<detail::Runner> const& runner, ChildMap const& children) {
  std::string errors;
  if (runner) {
    try {
      runner->stop();
    } catch (JoinTimeoutException const& e) {
      errors += e.what();
    }
  }
  try {
    stopChildren(children);
  } catch (JoinTimeoutException const& e) {
    errors += e.what();
  }
  try {
    affirmStops();
  } catch (JoinTimeoutException const& e) {
    errors += e.what();
  }
  removeStopped();
  return errors;
}

void Runnable::stopChildren(ChildMap const& children) {
  std::string errors;
  for (auto const& entry : children) {
    try {
      entry.second->stop();
    } catch (JoinTimeoutException const& e) {
      errors += e.what();
    }
  }
  checkTimeoutError(errors);
}

void Runnable::affirmStops() {
  std::vector<std::weak_ptr<detail::Runner>> tracked;
  {
    std::lock_guard lock(mutex_);
    tracked.swap(trackedRunners_);
  }
  std::string errors;
  for (auto const& weak : tracked) {
    if (auto runner = weak.lock()) {
      try {
        runner->joinThread();
      } catch (JoinTimeoutException const& e) {
        errors += e.what();
      }
    }
  }
  checkTimeoutError(errors);
}

void Runnable::removeStopped() {
  if (auto parent = lockParent()) {
    parent->removeChild(*this);
  }
  ChildMap forgotten;
  {
    std::lock_guard lock(mutex_);
    forgotten.swap(children_);
  }
  // `forgotten` may hold the last owners: the children end here, unlocked.
}

void Runnable::addStartChild(std::shared_ptr<Runnable> child) { addChildImpl(child, true); }

void Runnable::addChild(std::shared_ptr<Runnable> const& child) { addChildImpl(child, false); }

void Runnable::addChildImpl(std::shared_ptr<Runnable> const& child, bool startIt) {
  if (!child) {
    return;
  }
  std::weak_ptr<Runnable> self = weak_from_this();
  if (self.expired()) {
    BOOST_THROW_EXCEPTION(Exception("Attempt to add a child Runnable from parent's ctor"));
  }
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::open) {
      TOLVA_LOG(debug) << displayName() << " is stopping; child " << child->displayName() << " not added.";
      return;
    }
    children_.emplace(child.get(), child);
    ++busy_;
  }
  ScopeExit done([this] { leaveBusy(); });
  child->setParent(std::move(self));
  if (startIt && !child->isRunning()) {
    child->start();
  }
}

void Runnable::setThisAsParentOf(Runnable& child) {
  std::weak_ptr<Runnable> self = weak_from_this();
  if (self.expired()) {
    BOOST_THROW_EXCEPTION(Exception("Attempt to add a child Runnable from parent's ctor"));
  }
  child.setParent(std::move(self));
}

void Runnable::removeChild(Runnable& child) {
  std::shared_ptr<Runnable> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = children_.find(&child); it != children_.end()) {
      removed = std::move(it->second);
      children_.erase(it);
    }
  }
  child.setParent({});
  // `removed` may be the last owner of the child: it ends here, unlocked.
}

void Runnable::setParent(std::weak_ptr<Runnable>&& parent) {
  std::lock_guard lock(mutex_);
  parent_ = std::move(parent);
}

std::shared_ptr<Runnable> Runnable::lockParent() const {
  std::lock_guard lock(mutex_);
  return parent_.lock();
}

std::shared_ptr<detail::Runner> Runnable::currentRunner() const {
  std::lock_guard lock(mutex_);
  return runner_;
}

Runnable::ChildMap Runnable::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

std::size_t Runnable::numChildren() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

bool Runnable::hasThrown() const {
  auto runner = currentRunner();
  return runner && runner->hasThrown();
}

bool Runnable::isStopRequested() const {
  std::lock_guard lock(mutex_);
  return runner_ ? runner_->isStopRequested() : phase_ != Phase::open;
}

bool Runnable::isRunning() const {
  auto runner = currentRunner();
  return runner && runner->isRunning();
}

void Runnable::translateRethrow(std::exception_ptr const& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (QXIOException const& e) {
    BOOST_THROW_EXCEPTION(boost::enable_error_info(QXDeviceException(e.what()))
                          << boost::errinfo_nested_exception(boost::current_exception()));
  }
}

void Runnable::print(std::ostream& out) const { doPrint(out); }

void Runnable::printChildren(std::ostream& out) const {
  doPrint(out);
  for (auto const& entry : children()) {
    out << '\n';
    entry.second->printChildren(out);
  }
}

void Runnable::doPrint(std::ostream& out) const {
  auto const flags = out.flags();
  out << std::boolalpha;
  out << "-- Runnable Log Data Start --------------------------";
  out << "\nRunnable:       " << name_;
  out << "\nChildren:       " << numChildren();
  out << "\nStatus:  Threw: " << hasThrown();
  out << "\n       Stopped: " << isStopRequested();
  out << "\n       Running: " << isRunning();
  out << "\n-- Runnable Log Data End   --------------------------";
  out.flags(flags);
}

void Runnable::setPriority(Priority priority) {
  if (!currentRunner()) {
    return;
  }
  try {
    setPriorityOfCurrentThread(priority);
  } catch (std::exception const& e) {
    TOLVA_LOG(debug) << "Failed to change priority of runnable " << name_ << ": " << e.what();
  } catch (...) {
    TOLVA_LOG(debug) << "Failed to change priority of runnable " << name_ << ".";
  }
}

void Runnable::setPriorityOfCurrentThread(Priority priority) {
  int policy = SCHED_OTHER;
  sched_param param{};
  switch (priority) {
    case Priority::low:
    case Priority::normal:
      policy = SCHED_OTHER;
      param.sched_priority = 0;
      break;
    case Priority::realTime:
      policy = SCHED_FIFO;
      param.sched_priority = 50;
      break;
  }
  if (int const rc = pthread_setschedparam(pthread_self(), policy, &param); rc != 0) {
    BOOST_THROW_EXCEPTION(Exception(std::strerror(rc)));
  }
}

}  // namespace tolva::threading
