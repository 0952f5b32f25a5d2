#include "base/logging/log_record.h"

#include <boost/log/keywords/severity.hpp>

#include "base/logging/logger.h"

namespace tolva::logging::detail {

namespace {
// The core is a process-wide singleton; keeping a plain pointer to it spares the
// disabled path a reference-count round trip. Asking the logger first is what
// makes anything that logs link the logger's translation unit, whose load-time
// initialiser keeps the log off until it is started; an unused reference would
// be optimised away and records would reach Boost.Log's default console sink.
boost::log::core& theCore() {
  static boost::log::core* const core = (static_cast<void>(isEnabled()), boost::log::core::get().get());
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
