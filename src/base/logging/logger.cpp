/*
 * Runs the process-wide debug log on top of Boost.Log's core. A start registers a statistics sink
 * and a console sink, enables the core and then, if asked, adds file logging; closeLogs undoes
 * this. All settings live in one LogState: a held consoleSink means the log is running, and
 * levelMutex guards the three levels. The console filter reads its threshold back through
 * getLogLevelConsole, so a level change needs no restart. A restart needs closeLogs first, because
 * initLogs returns at once while consoleSink is set.
 */
#include "base/logging/logger.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>

#include "base/logging/log_files.h"
#include "base/logging/log_record.h"
#include "base/logging/log_state.h"
#include "base/logging/logger_sinks.h"
#include "base/utils/format_time.h"
#include "base/utils/never_destroyed.h"

namespace tolva::logging {
namespace {

// Logging stays off from load until the log is started; Boost.Log's core would
// otherwise accept records from the first moment.
struct DisableUntilStarted {
  DisableUntilStarted() noexcept {
    try {
      auto core = boost::log::core::get();
      // Global attributes are added by the first start and closeLogs leaves them in place. Finding
      // some here means a start already ran during load, and its log must not be switched off
      // again.
      if (core->get_global_attributes().empty()) {
        core->set_logging_enabled(false);
      }
    } catch (...) {
      std::cerr << "Error: Caught exception during logging initialization." << std::endl;
    }
  }
} const disableUntilStarted;

constexpr char const* lineTimeFormat = "%Y-%m-%d %H:%M.%S.%f";

void registerCloseAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { closeLogs(); }); });
}

}  // namespace

namespace detail {
LogState& logState() {
  static LogState& state = neverDestroyed<LogState>();
  return state;
}
}  // namespace detail

bool isEnabled() { return boost::log::core::get()->get_logging_enabled(); }

boost::shared_ptr<boost::log::core> getLogger() { return boost::log::core::get(); }

void setThreadName(std::string const& name) { detail::addThreadLoggerAttributes(name); }

bool initLogs(std::string const& appName, std::string const& logPath, bool file, bool coloured) {
  auto& state = detail::logState();
  if (state.consoleSink) {
    // Already running: a second set of sinks would write every line twice.
    return true;
  }
  try {
    auto core = boost::log::core::get();
    // After closeLogs the attributes are still in the core, so a restart skips this block and
    // LineID goes on counting instead of returning to 0. The thread that makes the first start is
    // the one named "main", unless it already has a name.
    if (core->get_global_attributes().empty()) {
      detail::addLoggerAttributes();
      setThreadName("main");
    }
    auto statistics = boost::make_shared<detail::StatisticsSink>();
    // Only a weak pointer is kept: the core owns the sink, so closeLogs ends its life and
    // getLogStatisticsJson then finds nothing. A new start begins with fresh counters.
    state.statisticsSink = statistics;
    core->add_sink(statistics);

    auto console = detail::makeOstreamSink(std::clog);
    // The getter itself is passed, not its current value; the filter calls it for each record.
    detail::configureSink(*console, getLogLevelConsole, lineTimeFormat, coloured);
    core->add_sink(console);
    state.consoleSink = console;
  } catch (std::exception const& e) {
    std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start." << std::endl;
    return false;
  }
  // Comes after the sinks are registered, since Boost.Log sends records to its own default sink
  // while the core has none.
  boost::log::core::get()->set_logging_enabled(true);
  if (!file) {
    return true;
  }
  try {
    detail::initFileLogging(appName, logPath);
  } catch (std::exception const& e) {
    std::cerr << "Warning: Caught exception '" << e.what() << "' during file logging start. Will not log to file."
              << std::endl;
  }
  registerCloseAtExit();
  return true;
}

bool initLogs(std::string const& appName) {
  return initLogs(appName, detail::logState().logPathApplication, true, false);
}

bool initLogs() { return initLogs("qxServer"); }

// Flushing must precede the removal, which drops the core's references to the sinks. Resetting
// consoleSink is what lets the next initLogs build new ones.
void closeLogs() {
  auto core = boost::log::core::get();
  core->flush();
  core->remove_all_sinks();
  core->set_logging_enabled(false);
  detail::logState().consoleSink.reset();
}

void setLogLevel(Severity level) {
  auto& state = detail::logState();
  boost::unique_lock lock(state.levelMutex);
  state.level = level;
  state.levelConsole = level;
  state.levelFile = level;
}

void setLogLevelConsole(Severity level) {
  auto& state = detail::logState();
  boost::unique_lock lock(state.levelMutex);
  state.levelConsole = level;
}

void setLogLevelFile(Severity level) {
  auto& state = detail::logState();
  boost::unique_lock lock(state.levelMutex);
  state.levelFile = level;
}

Severity getLogLevel() {
  auto& state = detail::logState();
  boost::shared_lock lock(state.levelMutex);
  return state.level;
}

// Called from the console sink's filter. A shared lock is compatible with the upgrade lock of a
// living ScopedLogLevelChange, so filtering goes on during its lifetime and waits only for the
// brief exclusive writes.
Severity getLogLevelConsole() {
  auto& state = detail::logState();
  boost::shared_lock lock(state.levelMutex);
  return state.levelConsole;
}

Severity getLogLevelFile() {
  auto& state = detail::logState();
  boost::shared_lock lock(state.levelMutex);
  return state.levelFile;
}

// Upgrade ownership is taken first and kept in lock_, so no setter can slip in between reading the
// old level and restoring it. The lock is exclusive only for the assignment and falls back to
// upgrade ownership when the constructor ends, which lets the getters run again.
ScopedLogLevelChange::ScopedLogLevelChange(Severity level) : lock_(detail::logState().levelMutex) {
  auto& state = detail::logState();
  previous_ = state.level;
  boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock_);
  state.level = level;
}

// The level is restored under exclusive ownership; lock_ is released after this body, when the
// members are destroyed, and only then can waiting setters proceed.
ScopedLogLevelChange::~ScopedLogLevelChange() {
  boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock_);
  detail::logState().level = previous_;
}

// The path is stored before the restart because the one-argument initLogs reads it from the state.
// That overload turns file logging on and colours off, whichever way the running log was started.
void setLogPathApplication(std::string const& path) {
  auto& state = detail::logState();
  state.logPathApplication = path;
  if (state.consoleSink) {
    closeLogs();
    initLogs(state.lastAppName);
  }
}

std::string getLogPathApplication() { return detail::logState().logPathApplication; }

std::string getLogStatisticsJson() {
  auto const sink = detail::logState().statisticsSink.lock();
  if (!sink) {
    return {};
  }
  // Holds the backend's lock until the function returns, so no record is counted while the
  // counters are read and the numbers belong to one moment. Severities without records appear with
  // 0.
  auto const backend = sink->locked_backend();
  boost::json::object counters;
  forEachSeverity([&](Severity severity, std::string_view name) {
    counters[name] = backend->counter(severity);
  });
  boost::json::object result;
  result["timestamp"] = formatTime(boost::posix_time::microsec_clock::local_time(), lineTimeFormat);
  result["counters"] = std::move(counters);
  return boost::json::serialize(result);
}

// The two attempts are separate so that a failure in the log cannot keep the text from standard
// error, and neither can throw out of this noexcept function.
void tryToLogErrorMessage(std::string const& text) noexcept {
  try {
    detail::LogRecord(Severity::error) << text;
  } catch (...) {
    // Standard error below still carries the text.
  }
  try {
    std::cerr << text << std::endl;
  } catch (...) {
  }
}

void writeDebugLogJson(std::string const& json) {
  auto const value = boost::json::parse(json);
  auto const& object = value.as_object();
  // Throws for a value that does not fit the integer type exactly, such as 3.5. The range 0 to 6
  // is not checked: 4 becomes warning, while 9 is passed on as a severity without a name. Both
  // fields are read before the record is opened, so bad input leaves no partial line.
  auto const severity = object.at("severity").to_number<std::int32_t>();
  auto const& message = object.at("message").as_string();
  detail::LogRecord(static_cast<Severity>(severity)) << std::string_view(message.data(), message.size());
}

void tryWriteDebugLogJson(std::string const& json) {
  try {
    writeDebugLogJson(json);
  } catch (std::exception const& e) {
    detail::LogRecord(Severity::warning) << "Failed to write debug log from JSON (" << e.what() << ").";
  }
}

}  // namespace tolva::logging
