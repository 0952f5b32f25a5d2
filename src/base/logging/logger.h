#pragma once

#include <boost/log/core/core.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <cstddef>
#include <string>

#include "base/logging/severity.h"

namespace tolva::logging {

// The process's one logger; every record of the library is opened from it.
BOOST_LOG_INLINE_GLOBAL_LOGGER_DEFAULT(qxLogger, boost::log::sources::severity_logger_mt<Severity>)

// Whether logging is enabled in the Boost.Log core. It is off from load until
// the log is started.
bool isEnabled();

boost::shared_ptr<boost::log::core> getLogger();

// Names the calling thread in log lines; the first name given to a thread stays.
void setThreadName(std::string const& name);

// Starts the debug log: console lines on standard error and, when `file` is set,
// log files in `logPath` (empty: the default directory of the application).
// False only when the console could not be set up; a failed file start is
// reported on standard error and the console goes on. Starting a running log
// again keeps its sinks and adds none.
bool initLogs(std::string const& appName, std::string const& logPath, bool file, bool coloured);
// With file logging into the application log directory.
bool initLogs(std::string const& appName);
bool initLogs();
// Flushes and removes every sink and disables logging.
void closeLogs();

// Thresholds of the console and file sinks; setLogLevel sets both. Values are
// not range-checked.
void setLogLevel(Severity level);
void setLogLevelConsole(Severity level);
void setLogLevelFile(Severity level);
Severity getLogLevel();
Severity getLogLevelConsole();
Severity getLogLevelFile();

// Sets the overall level for its lifetime without touching the thresholds. While
// it lives, level setters on other threads wait; the thread that holds it must
// not call a setter or make a second one.
class ScopedLogLevelChange {
 public:
  explicit ScopedLogLevelChange(Severity level);
  ~ScopedLogLevelChange();

  ScopedLogLevelChange(ScopedLogLevelChange const&) = delete;
  ScopedLogLevelChange& operator=(ScopedLogLevelChange const&) = delete;

 private:
  boost::upgrade_lock<boost::shared_mutex> lock_;
  Severity previous_;
};

// The directory for log files; while the log runs, setting it restarts the log
// there.
void setLogPathApplication(std::string const& path);
std::string getLogPathApplication();

// Per-severity counts of the records since the last start, as compact JSON; ""
// while the log is stopped.
std::string getLogStatisticsJson();

// The newest log files of the last start (at most 5, about maxSize bytes) after
// a header naming the directory, with CR LF line ends; "" without a directory.
std::string getLogHistory(std::size_t maxSize);

// Writes the text as an error record (if that is possible) and always to
// standard error as well.
void tryToLogErrorMessage(std::string const& text) noexcept;

// Writes {"severity": <int>, "message": <string>} as one record. Malformed input
// throws (Boost.System errors of Boost.JSON) and writes nothing.
void writeDebugLogJson(std::string const& json);

// As writeDebugLogJson, but a std::exception becomes a warning record
// "Failed to write debug log from JSON (<text>)."
void tryWriteDebugLogJson(std::string const& json);

}  // namespace tolva::logging
