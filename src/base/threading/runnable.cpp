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
  static std::string const fallback = "Runnable";
  return name_.empty() ? fallback : name_;
}

void Runnable::start() {
  if (stopRequested_.load()) {
    return;
  }
  std::lock_guard state(stateMutex_);
  std::shared_ptr<detail::Runner> runner;
  {
    std::lock_guard lock(runnerMutex_);
    if (!runner_) {
      runner_ = std::make_shared<detail::Runner>(shared_from_this(), name_, joinTimeout_, handler_);
    }
    runner_->start();
    runner = runner_;
  }
  for (auto const& entry : children()) {
    entry.second->start();
  }
  if (auto parent = lockParent()) {
    parent->trackRunner(runner);
  }
}

void Runnable::trackRunner(std::weak_ptr<detail::Runner> runner) {
  auto parent = lockParent();
  std::lock_guard lock(trackingMutex_);
  std::erase_if(trackedRunners_, [](auto const& tracked) { return tracked.expired(); });
  trackedRunners_.push_back(runner);
  if (parent) {
    parent->trackRunner(runner);
  }
}

void Runnable::requestStop() {
  if (stopRequested_.load()) {
    return;
  }
  std::unique_lock stopLock(stopMutex_, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    // A stop is under way; the loop's own request after an exception must not
    // wait for a stop that waits for that loop.
    return;
  }
  std::lock_guard state(stateMutex_);
  stopRequested_.exchange(true);
  requestChildrenStop();
  if (auto runner = currentRunner()) {
    runner->requestStop();
  }
  removeStopped();
}

void Runnable::requestLoopStop() {
  std::lock_guard lock(runnerMutex_);
  if (runner_) {
    runner_->requestStop();
  }
}

void Runnable::stop() {
  stopRequested_.exchange(true);
  std::unique_lock stopLock(stopMutex_, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    auto runner = currentRunner();
    if (runner && runner->isThisThreadRunnersThread()) {
      // A hook stopping its own runnable while another thread stops it: that
      // other stop is waiting for this very thread.
      return;
    }
    stopLock.lock();
  }
  std::string errors;
  {
    std::lock_guard state(stateMutex_);
    errors += tryStopRunner();
    try {
      stopChildren();
    } catch (JoinTimeoutException const& e) {
      errors += e.what();
    }
    try {
      affirmStops();
    } catch (JoinTimeoutException const& e) {
      errors += e.what();
    }
    removeStopped();
    stopRequested_.exchange(false);
  }
  checkTimeoutError(errors);
}

std::string Runnable::tryStopRunner() {
  auto runner = currentRunner();
  if (!runner) {
    return {};
  }
  try {
    runner->stop();
  } catch (JoinTimeoutException const& e) {
    return e.what();
  }
  return {};
}

void Runnable::requestChildrenStop() {
  for (auto const& entry : children()) {
    entry.second->requestStop();
  }
}

void Runnable::stopChildren() {
  std::string errors;
  for (auto const& entry : children()) {
    try {
      entry.second->stop();
    } catch (JoinTimeoutException const& e) {
      errors += e.what();
    }
  }
  checkTimeoutError(errors);
}

void Runnable::affirmStops() {
  std::string errors;
  {
    std::lock_guard lock(trackingMutex_);
    for (auto const& tracked : trackedRunners_) {
      if (auto runner = tracked.lock()) {
        try {
          runner->joinThread();
        } catch (JoinTimeoutException const& e) {
          errors += e.what();
        }
      }
    }
    trackedRunners_.clear();
  }
  checkTimeoutError(errors);
}

void Runnable::removeStopped() {
  if (auto parent = lockParent()) {
    parent->removeChild(*this);
  }
  std::unique_lock lock(childrenLock_);
  children_.clear();
}

void Runnable::addStartChild(std::shared_ptr<Runnable> child) { addChildImpl(child, true); }

void Runnable::addChild(std::shared_ptr<Runnable> const& child) { addChildImpl(child, false); }

void Runnable::addChildImpl(std::shared_ptr<Runnable> const& child, bool startIt) {
  if (!child) {
    return;
  }
  std::unique_lock lock(childrenLock_);
  if (stopRequested_.load()) {
    return;
  }
  // Link first: a parent still under construction must not keep the child.
  setThisAsParentOf(*child);
  children_.emplace(child.get(), child);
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
  {
    std::unique_lock lock(childrenLock_);
    children_.erase(&child);
  }
  std::lock_guard lock(child.parentMutex_);
  child.parent_.reset();
}

void Runnable::setParent(std::weak_ptr<Runnable>&& parent) {
  std::lock_guard lock(parentMutex_);
  parent_ = std::move(parent);
}

std::shared_ptr<Runnable> Runnable::lockParent() const {
  std::lock_guard lock(parentMutex_);
  return parent_.lock();
}

std::shared_ptr<detail::Runner> Runnable::currentRunner() const {
  std::lock_guard lock(runnerMutex_);
  return runner_;
}

Runnable::ChildMap Runnable::children() const {
  std::shared_lock lock(childrenLock_);
  return children_;
}

std::size_t Runnable::numChildren() const {
  std::shared_lock lock(childrenLock_);
  return children_.size();
}

bool Runnable::hasThrown() const {
  std::lock_guard state(stateMutex_);
  auto runner = currentRunner();
  return runner && runner->hasThrown();
}

bool Runnable::isStopRequested() const {
  std::lock_guard state(stateMutex_);
  auto runner = currentRunner();
  return runner ? runner->isStopRequested() : stopRequested_.load();
}

bool Runnable::isRunning() const {
  std::lock_guard state(stateMutex_);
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

// The status queries take the state mutex; printing therefore holds no
// children lock around them, which would invert the lock order of requestStop.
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
  {
    std::lock_guard state(stateMutex_);
    if (!currentRunner()) {
      return;
    }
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
    default:
      return;
  }
  if (int const rc = pthread_setschedparam(pthread_self(), policy, &param); rc != 0) {
    BOOST_THROW_EXCEPTION(Exception(std::strerror(rc)));
  }
}

}  // namespace tolva::threading
