#include "base/logging/logger_sinks.h"

#include <ostream>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/make_shared.hpp>

#include "base/logging/logger.h"
#include "tolva_build_paths.h"

namespace tolva::logging {

namespace detail {

namespace {
// Boost.Log looks up an attribute given by its name as text in a repository of
// its own, which exit() destroys with Boost.Log's statics while the library's
// threads may still start (each names itself below) or log. The name made here
// is a number that needs no lookup afterwards.
boost::log::attribute_name const& threadNameAttribute() {
  static boost::log::attribute_name const name("ThreadName");
  return name;
}

// Made while the library loads, before any thread of the program can call exit().
[[maybe_unused]] boost::log::attribute_name const& threadNameAtLoad = threadNameAttribute();
}  // namespace

// The core is a process-wide singleton; keeping a plain reference to it spares the
// disabled path a reference-count round trip. Asking the logger first is what
// makes anything that logs link the logger's translation unit, whose load-time
// initialiser keeps the log off until it is started; an unused reference would
// be optimised away and records would reach Boost.Log's default console sink.
// The reference is held for the life of the process, never given back: a thread
// that logs or starts while the process exits (a module let go while running
// ends on its own thread, perhaps only then) must not find the core destroyed,
// nor read Boost.Log's own pointer to it, which exit() destroys.
boost::log::core& keptCore() {
  static auto const* const core =
      new boost::shared_ptr<boost::log::core>((static_cast<void>(isEnabled()), boost::log::core::get()));
  return **core;
}

std::string makeFromBinaryDir(std::string const& name, std::string const& binaryDir) {
  if (!name.starts_with("..")) {
    // Any other relative name is taken relative to the build directory itself.
    return binaryDir + "/" + name;
  }
  std::size_t ups = 0;
  std::size_t lastUp = 0;
  for (auto pos = name.find(".."); pos != std::string::npos; pos = name.find("..", pos + 1)) {
    ++ups;
    lastUp = pos;
  }
  std::string base = binaryDir;
  for (std::size_t i = 0; i < ups; ++i) {
    auto const slash = base.rfind('/');
    if (slash == std::string::npos) {
      base.clear();
      break;
    }
    base.erase(slash);
  }
  return base + name.substr(lastUp + 2);
}

void addThreadLoggerAttributes(std::string const& name) {
  // The full name is kept: only the operating system's own thread name is cut short.
  keptCore().add_thread_attribute(threadNameAttribute(), boost::log::attributes::constant<std::string>(name));
}

void addLoggerAttributes() {
  auto core = boost::log::core::get();
  core->add_global_attribute("TimeStamp", boost::log::attributes::local_clock());
  core->add_global_attribute("LineID", boost::log::attributes::counter<std::uint32_t>(0, 1));
  core->add_global_attribute("ThreadID", boost::log::attributes::current_thread_id());
}

boost::shared_ptr<TextSink> makeOstreamSink(std::ostream& stream) {
  auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
  backend->add_stream(boost::shared_ptr<std::ostream>(&stream, boost::null_deleter()));
  return boost::make_shared<TextSink>(backend);
}

namespace {

constexpr std::size_t threadNameWidth = 15;

boost::log::formatter makeLineFormatter(std::string const& timeFormat, bool coloured) {
  namespace expr = boost::log::expressions;
  boost::log::formatter const timeStamp =
      expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", timeFormat);
  return [timeStamp, coloured](boost::log::record_view const& record, boost::log::formatting_ostream& out) {
    auto const severity = boost::log::extract<Severity>("Severity", record);
    if (coloured && severity) {
      if (*severity == Severity::warning) {
        out << "\033[33m";
      } else if (*severity == Severity::error || *severity == Severity::fatal) {
        out << "\033[31m";
      }
    }
    timeStamp(record, out);
    out << " [";
    if (auto const id = boost::log::extract<boost::log::attributes::current_thread_id::value_type>("ThreadID", record)) {
      out << *id;
    }
    out << "/";
    formatThreadName(record, out);
    out << "] [";
    if (auto const line = boost::log::extract<std::uint32_t>("LineID", record)) {
      out << *line;
    }
    out << "] [";
    if (severity) {
      out << *severity;
    }
    out << "] ";
    if (auto const message = boost::log::extract<std::string>(expr::tag::message::get_name(), record)) {
      out << *message;
    }
    if (coloured) {
      out << "\033[0m";
    }
  };
}

}  // namespace

void formatThreadName(boost::log::record_view const& record, boost::log::formatting_ostream& out) {
  std::string name = "unnamed_thread";
  if (auto const value = boost::log::extract<std::string>(detail::threadNameAttribute(), record)) {
    name = *value;
  }
  out << name;
  for (auto i = name.size(); i < threadNameWidth; ++i) {
    out << ' ';
  }
}

boost::log::formatter defaultFormatter(std::string const& timeFormat) { return makeLineFormatter(timeFormat, false); }

boost::log::formatter coloredFormatter(std::string const& timeFormat) { return makeLineFormatter(timeFormat, true); }

bool passesThreshold(boost::log::attribute_value_set const& values, Severity threshold) {
  auto const severity = boost::log::extract<Severity>("Severity", values);
  return severity && static_cast<std::int32_t>(*severity) >= static_cast<std::int32_t>(threshold);
}

void StatisticsLoggerBackend::consume(boost::log::record_view const& record) {
  auto const severity = boost::log::extract<Severity>("Severity", record);
  if (!severity) {
    return;
  }
  auto const index = static_cast<std::int32_t>(*severity);
  if (index >= 0 && index < static_cast<std::int32_t>(counters_.size())) {
    ++counters_[static_cast<std::size_t>(index)];
  }
}

std::uint64_t StatisticsLoggerBackend::counter(Severity severity) const {
  auto const index = static_cast<std::int32_t>(severity);
  if (index < 0 || index >= static_cast<std::int32_t>(counters_.size())) {
    return 0;
  }
  return counters_[static_cast<std::size_t>(index)];
}

}  // namespace detail

std::string makeCanonicalSourceFileName(std::string const& name) {
  if (name.starts_with("/") || (name.size() >= 2 && name[1] == ':')) {
    return name;
  }
  return detail::makeFromBinaryDir(name, TOLVA_BINARY_DIR);
}

}  // namespace tolva::logging
