#pragma once

#include <string>

#include <kj/async.h>

#include "async/destructor_catcher.h"
#include "async/hopefully.h"
#include "base/logging/severity.h"

namespace tolva::kj_asio {

// Background work that nobody awaits: a failing task is written to the log and
// dropped, the other tasks go on. Destroying the set cancels pending tasks.
class LoggingTaskSet {
 public:
  static std::string const& defaultTaskDescription;

  LoggingTaskSet();
  LoggingTaskSet(LoggingTaskSet const&) = delete;
  LoggingTaskSet& operator=(LoggingTaskSet const&) = delete;

  void fireAndForget(Hopefully<void>&& task, std::string const& description = defaultTaskDescription,
                     logging::Severity severity = logging::Severity::debug);
  void fireAndForget(kj::Promise<void>&& task, std::string const& description = defaultTaskDescription,
                     logging::Severity severity = logging::Severity::debug);

  bool isEmpty();
  kj::Promise<void> onEmpty();

 private:
  // Reached only by failures that are not results: a rejection of the event
  // loop, or a failure of the logging itself. Those are fatal.
  class LoggingErrorHandler : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };

  LoggingErrorHandler handler_;
  utils::DestructorCatcher<kj::TaskSet> tasks_;
};

// Background work whose failure must not go unnoticed: it leaves the event
// loop's turn as a fatal exception.
class ThrowingTaskSet {
 public:
  ThrowingTaskSet();
  ThrowingTaskSet(ThrowingTaskSet const&) = delete;
  ThrowingTaskSet& operator=(ThrowingTaskSet const&) = delete;

  void add(kj::Promise<void>&& task);

 private:
  class ErrorHandler : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };

  ErrorHandler handler_;
  utils::DestructorCatcher<kj::TaskSet> tasks_;
};

}  // namespace tolva::kj_asio
