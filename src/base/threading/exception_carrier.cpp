#include "base/threading/exception_carrier.h"

#include <utility>

namespace tolva::threading {

ExceptionCarrier::ExceptionCarrier(unsigned long capacity) : capacity_(capacity) {}

ExceptionCarrier::ExceptionCarrier(Notifier notifier, unsigned long capacity)
    : capacity_(capacity), notifier_(std::move(notifier)) {}

void ExceptionCarrier::doHandleException(std::exception_ptr const& exception) { transferException(exception); }

void ExceptionCarrier::transferException(std::exception_ptr const& exception) {
  std::lock_guard lock(mutex_);
  if (stopped_ || queue_.size() >= capacity_) {
    return;
  }
  queue_.push_back(exception);
  notifier_.notify();
}

void ExceptionCarrier::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void ExceptionCarrier::restart() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
  queue_.clear();
}

std::exception_ptr ExceptionCarrier::popException() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    return nullptr;
  }
  auto exception = std::move(queue_.front());
  queue_.pop_front();
  return exception;
}

void ExceptionCarrier::rethrowException() {
  if (auto exception = popException()) {
    std::rethrow_exception(exception);
  }
}

}  // namespace tolva::threading
