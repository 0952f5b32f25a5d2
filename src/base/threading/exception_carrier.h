#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "base/threading/exception_handler.h"
#include "base/threading/notifier.h"

namespace tolva::threading {

// Holds the exceptions that escape worker threads until an API thread takes
// them, oldest first. When full it keeps its oldest entries and drops new ones;
// once stopped it drops every new one.
class ExceptionCarrier : public ExceptionHandler {
 public:
  explicit ExceptionCarrier(unsigned long capacity);
  ExceptionCarrier(Notifier notifier, unsigned long capacity);

  void transferException(std::exception_ptr const& exception);
  void stop();
  // Accepts exceptions again and forgets the stored ones.
  void restart();
  // The oldest stored exception, or null.
  std::exception_ptr popException();
  // Rethrows the oldest stored exception, if any; the others stay.
  void rethrowException();

 private:
  void doHandleException(std::exception_ptr const& exception) override;

  std::uint64_t const capacity_;
  std::deque<std::exception_ptr> queue_;
  std::mutex mutex_;
  Notifier notifier_;
  bool stopped_ = false;
};

}  // namespace tolva::threading
