/*
 * Runs background promises in kj task sets under two policies. The logging set attaches a handler
 * to each task before adding it, so an ordinary failure is logged and the task counts as
 * completed; the throwing set adds tasks as they are, and a failure reaches its error handler,
 * which rethrows.
 */
#include "async/task_sets.h"

#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva::kj_asio {

// Never destroyed, so the default argument still refers to a live string while other statics are
// being torn down.
std::string const& LoggingTaskSet::defaultTaskDescription = neverDestroyed<std::string>("an unknown task");

void LoggingTaskSet::LoggingErrorHandler::taskFailed(kj::Exception&& exception) {
  kj::throwFatalException(kj::mv(exception));
}

// The task set keeps a reference to handler_, which is therefore declared before tasks_ and
// outlives it.
LoggingTaskSet::LoggingTaskSet() : tasks_(handler_) {}

void LoggingTaskSet::fireAndForget(Hopefully<void>&& task, std::string const& description,
                                   logging::Severity severity) {
  // The description is captured by copy: the task may fail long after the caller's string has
  // gone.
  tasks_->add(std::move(task).catch_([description, severity](Exception const& e) {
    logging::detail::LogRecord(severity) << "An exception occurred when executing " << description << ": "
                                         << e.info();
  }));
}

void LoggingTaskSet::fireAndForget(kj::Promise<void>&& task, std::string const& description,
                                   logging::Severity severity) {
  tasks_->add(task.catch_([description, severity](kj::Exception&& e) {
    logging::detail::LogRecord(severity) << "An exception occurred when executing " << description << ": "
                                         << e.getDescription().cStr();
  }));
}

bool LoggingTaskSet::isEmpty() { return tasks_->isEmpty(); }

kj::Promise<void> LoggingTaskSet::onEmpty() { return tasks_->onEmpty(); }

void ThrowingTaskSet::ErrorHandler::taskFailed(kj::Exception&& exception) {
  kj::throwFatalException(kj::mv(exception));
}

ThrowingTaskSet::ThrowingTaskSet() : tasks_(handler_) {}

void ThrowingTaskSet::add(kj::Promise<void>&& task) { tasks_->add(kj::mv(task)); }

}  // namespace tolva::kj_asio
