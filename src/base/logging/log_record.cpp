#include "base/logging/log_record.h"

#include <boost/log/keywords/severity.hpp>

#include "base/logging/logger.h"
#include "base/logging/logger_sinks.h"

namespace tolva::logging::detail {

LogRecord::LogRecord(Severity severity) {
  if (!keptCore().get_logging_enabled()) {
    return;
  }
  auto& logger = qxLogger::get();
  record_ = logger.open_record(boost::log::keywords::severity = severity);
  if (record_) {
    stream_.emplace(record_);
  }
}

LogRecord::~LogRecord() {
  if (!stream_) {
    return;
  }
  try {
    stream_->flush();
    qxLogger::get().push_record(boost::move(record_));
  } catch (...) {
    // A failing sink must not take the caller down with it; the line is lost.
  }
  stream_->detach_from_record();
}

}  // namespace tolva::logging::detail
