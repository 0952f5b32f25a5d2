#include "base/logging/logger.h"

#include <cstdint>
#include <iostream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/logging/log_record.h"
#include "base/logging/logger_sinks.h"

namespace tolva::logging {
namespace {

// Logging stays off from load until the log is started; Boost.Log's core would
// otherwise accept records from the first moment.
struct DisableUntilStarted {
  DisableUntilStarted() noexcept {
    try {
      auto core = boost::log::core::get();
      if (core->get_global_attributes().empty()) {
        core->set_logging_enabled(false);
      }
    } catch (...) {
      std::cerr << "Error: Caught exception during logging initialization." << std::endl;
    }
  }
} const disableUntilStarted;

}  // namespace

bool isEnabled() { return boost::log::core::get()->get_logging_enabled(); }

boost::shared_ptr<boost::log::core> getLogger() { return boost::log::core::get(); }

void setThreadName(std::string const& name) { detail::addThreadLoggerAttributes(name); }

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
