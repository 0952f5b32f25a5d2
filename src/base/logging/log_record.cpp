#include "base/logging/log_record.h"

#include <boost/log/keywords/severity.hpp>

#include "base/logging/logger.h"

namespace tolva::logging::detail {

namespace {
// Anything that logs links the logger's translation unit too, whose load-time
// initialiser keeps the log off until it is started; without this reference a
// static link could drop it and records would reach Boost.Log's default sink.
[[maybe_unused]] bool (*const keepLoggerLinked)() = &isEnabled;

// The core is a process-wide singleton; keeping a plain pointer to it spares the
// disabled path a reference-count round trip.
boost::log::core& theCore() {
  static boost::log::core* const core = boost::log::core::get().get();
  return *core;
}
}  // namespace

LogRecord::LogRecord(Severity severity) {
  if (!theCore().get_logging_enabled()) {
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
