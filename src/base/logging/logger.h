#pragma once

#include <boost/log/core/core.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/shared_ptr.hpp>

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
