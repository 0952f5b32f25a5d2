/*
 * Registers a sink with the process-wide Boost.Log core and keeps a copy of each record's severity
 * and message for a test to inspect. Any thread that logs appends to the backend's list, and the
 * test's thread reads a copy of that list, both under the backend's mutex. The capture's lifetime
 * bounds all of this: construction adds the sink, destruction removes it.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "base/logging/severity.h"

namespace tolva::testing {

struct CapturedRecord {
  // Stays value-initialized when a record has no `Severity` attribute of this type.
  logging::Severity severity;
  std::string message;
};

// Collects every record that reaches the Boost.Log core while it lives, and
// enables logging for that time.
class LogCapture {
 public:
  LogCapture() : backend_(boost::make_shared<Backend>()) {
    sink_ = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend_);
    boost::log::core::get()->add_sink(sink_);
    boost::log::core::get()->set_logging_enabled(true);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    boost::log::core::get()->set_logging_enabled(false);
  }

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(backend_->mutex);
    return backend_->records;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (auto const& r : records()) result.push_back(r.message);
    return result;
  }

 private:
  // The front end already serializes the calls of consume(); the mutex here keeps records() from
  // reading the list while a record is appended.
  struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    void consume(boost::log::record_view const& rec) {
      CapturedRecord r{};
      if (auto sev = boost::log::extract<logging::Severity>("Severity", rec)) {
        r.severity = *sev;
      }
      if (auto msg = boost::log::extract<std::string>(boost::log::aux::default_attribute_names::message(), rec)) {
        r.message = *msg;
      }
      std::lock_guard lock(mutex);
      records.push_back(std::move(r));
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };

  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<boost::log::sinks::synchronous_sink<Backend>> sink_;
};

}  // namespace tolva::testing
