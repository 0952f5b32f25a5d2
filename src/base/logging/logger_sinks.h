#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/shared_ptr.hpp>

#include "base/logging/severity.h"

namespace tolva::logging {

// Turns a source file name recorded at a throw site into an absolute path. Names
// that begin with "/" or a drive letter ("C:") come back unchanged; names that
// begin with ".." are resolved against the build output directory.
std::string makeCanonicalSourceFileName(std::string const& name);

namespace detail {
// The resolution against an explicit build directory (exposed for tests).
std::string makeFromBinaryDir(std::string const& name, std::string const& binaryDir);

// Boost.Log's core, held for the life of the process (see the definition).
boost::log::core& keptCore();

// Gives the calling thread the "ThreadName" attribute that log lines show. A
// thread keeps the first name it is given.
void addThreadLoggerAttributes(std::string const& name);

// Adds the "TimeStamp", "LineID" and "ThreadID" attributes to the core.
void addLoggerAttributes();

using TextSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

// A text sink on a stream that the caller keeps alive; no filter, no formatter,
// not registered with the core.
boost::shared_ptr<TextSink> makeOstreamSink(std::ostream& stream);

// Lines of the form
//   2024-05-03 14:22.31.123456 [0x00007f..../main           ] [42] [warning] text
// The coloured form wraps warnings in yellow and errors in red.
boost::log::formatter defaultFormatter(std::string const& timeFormat);
boost::log::formatter coloredFormatter(std::string const& timeFormat);

// The thread's name left-aligned in 15 columns; longer names are kept whole.
void formatThreadName(boost::log::record_view const& record, boost::log::formatting_ostream& out);

// Sets the line formatter and a filter that lets a record through when its
// severity is at least the value `level` returns at that moment.
template <class Sink>
void configureSink(Sink& sink, std::function<Severity()> const& level, std::string const& timeFormat,
                   bool coloured);

// Counts every record per severity; the statistics sink has no filter.
class StatisticsLoggerBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(boost::log::record_view const& record);
  std::uint64_t counter(Severity severity) const;

 private:
  std::array<std::uint64_t, 7> counters_{};
};

using StatisticsSink = boost::log::sinks::synchronous_sink<StatisticsLoggerBackend>;

bool passesThreshold(boost::log::attribute_value_set const& values, Severity threshold);

template <class Sink>
void configureSink(Sink& sink, std::function<Severity()> const& level, std::string const& timeFormat,
                   bool coloured) {
  sink.set_formatter(coloured ? coloredFormatter(timeFormat) : defaultFormatter(timeFormat));
  sink.set_filter([level](boost::log::attribute_value_set const& values) { return passesThreshold(values, level()); });
}

}  // namespace detail

}  // namespace tolva::logging
