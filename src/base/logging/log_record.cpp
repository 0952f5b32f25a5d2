#include "base/logging/log_record.h"

#include <boost/log/keywords/severity.hpp>

#include "base/logging/logger.h"

namespace tolva::logging::detail {

namespace {
// The core is a process-wide singleton; keeping a plain reference to it spares the
// disabled path a reference-count round trip. Asking the logger first is what
// makes anything that logs link the logger's translation unit, whose load-time
// initialiser keeps the log off until it is started; an unused reference would
// be optimised away and records would reach Boost.Log's default console sink.
// The reference is held for the life of the process, never given back: a thread
// that logs while the process exits (a module let go while running ends on its
// own thread, perhaps only then) must not find the core destroyed.
boost::log::core& theCore() {
  static auto const* const core =
      new boost::shared_ptr<boost::log::core>((static_cast<void>(isEnabled()), boost::log::core::get()));
  return **core;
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
