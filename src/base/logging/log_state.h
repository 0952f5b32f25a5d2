#pragma once

#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/logging/logger_sinks.h"
#include "base/logging/severity.h"

namespace tolva::logging::detail {

// The process-wide state of the debug log. The strings are changed only by the
// start, stop and directory operations, which callers do not run concurrently.
struct LogState {
  Severity level = Severity::status;
  Severity levelConsole = Severity::status;
  Severity levelFile = Severity::status;
  boost::shared_mutex levelMutex;
  std::string logPathApplication;
  std::string lastAppName;
  std::string lastLogPath;
  // Every default log directory chosen so far (normalised), so that a start
  // handed one of them back as a path still checks it as a default.
  std::set<std::string> defaultLogDirectories;
  boost::weak_ptr<StatisticsSink> statisticsSink;
  // The console sink of the running log; empty while the log is stopped.
  boost::shared_ptr<TextSink> consoleSink;
};

LogState& logState();

}  // namespace tolva::logging::detail
