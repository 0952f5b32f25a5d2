#pragma once

#include <optional>
#include <type_traits>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/system/error_code.hpp>

#include "base/logging/severity.h"

namespace tolva::logging::detail {

// One debug-log line. Stream values into it; the line is delivered when the
// record goes out of scope. While logging is disabled a record costs a single
// flag check and nothing streamed into it is formatted.
class LogRecord {
 public:
  explicit LogRecord(Severity severity);
  ~LogRecord();

  LogRecord(LogRecord const&) = delete;
  LogRecord& operator=(LogRecord const&) = delete;

  template <class T>
  LogRecord& operator<<(T const& value) {
    if (stream_) {
      write(value);
    }
    return *this;
  }

  bool isActive() const noexcept { return stream_.has_value(); }

 private:
  template <class T>
  void write(T const& value) {
    if constexpr (std::is_same_v<T, boost::system::error_code>) {
      *stream_ << value.to_string();
    } else {
      *stream_ << value;
    }
  }

  boost::log::record record_;
  std::optional<boost::log::record_ostream> stream_;
};

}  // namespace tolva::logging::detail

// Shorthand: TOLVA_LOG(warning) << "text";
#define TOLVA_LOG(severity) ::tolva::logging::detail::LogRecord(::tolva::logging::Severity::severity)
