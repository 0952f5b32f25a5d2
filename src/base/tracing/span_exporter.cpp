/*
 * Turns ended spans into readable text on a stream, or collects them in memory. In the text path,
 * an export holds the mutex for the whole batch and walks it span by span, formatting attributes
 * through the helpers below. That mutex may be shared with the stream's readers, who then never
 * see half a batch. In the memory path, the exporter passes the batch to a store that has its own
 * lock and takes over the spans' contents.
 */
#include "base/tracing/span_exporter.h"

#include <type_traits>

#include "base/errors/assertion.h"

namespace tolva::tracing {
namespace {

std::int64_t sinceEpochNs(std::chrono::system_clock::time_point time) {
  // The clock's tick differs between platforms, so the cast fixes the unit: 1.5 s after the epoch
  // gives 1500000000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

void writeValue(std::ostream& out, AttributeValue const& value) {
  std::visit(
      [&out](auto const& v) {
        using T = std::decay_t<decltype(v)>;
        // Must come before the arithmetic test, which bool also passes; there it would print as 1
        // or 0 by default.
        if constexpr (std::is_same_v<T, bool>) {
          out << (v ? "true" : "false");
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
          out << v;
        } else {
          out << '[';
          bool first = true;
          for (auto const& element : v) {
            out << (first ? "" : ",");
            first = false;
            // Tests the container's value_type because a vector<bool> yields proxy objects, whose
            // own type is not bool.
            if constexpr (std::is_same_v<typename T::value_type, bool>) {
              out << (element ? "true" : "false");
            } else {
              out << element;
            }
          }
          out << ']';
        }
      },
      value);
}

void writeAttributes(std::ostream& out, AttributeMap const& attributes, char const* indent) {
  for (auto const& [key, value] : attributes) {
    // The line break comes first, so an empty map adds nothing after the caller's heading.
    out << '\n' << indent << key << ": ";
    writeValue(out, value);
  }
}

char const* statusName(StatusCode code) {
  switch (code) {
    case StatusCode::ok:
      return "Ok";
    case StatusCode::error:
      return "Error";
    case StatusCode::unset:
      return "Unset";
  }
  TOLVA_UNREACHABLE("a span holds one of the status codes");
}

}  // namespace

ExportResult OstreamSpanExporter::exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) {
  std::lock_guard lock(*mutex_);
  // Read under the lock that shutdown() takes to set it, so a batch is either written whole or
  // refused whole.
  if (shutDown_) {
    return ExportResult::failure;
  }
  for (auto const& span : spans) {
    out_ << "{"
         << "\n  name          : " << span->name << "\n  trace_id      : " << span->context.traceIdHex()
         << "\n  span_id       : " << span->context.spanIdHex() << "\n  parent_span_id: " << span->parent.spanIdHex()
         << "\n  start         : " << sinceEpochNs(span->start) << "\n  duration      : " << span->duration.count()
         << "\n  description   : " << span->statusDescription << "\n  status        : " << statusName(span->status)
         << "\n  attributes    : ";
    writeAttributes(out_, span->attributes, "\t");
    out_ << "\n  events        : ";
    for (auto const& event : span->events) {
      out_ << "\n\t{\n\t  name          : " << event.name << "\n\t  timestamp     : " << sinceEpochNs(event.time)
           << "\n\t  attributes    : ";
      writeAttributes(out_, event.attributes, "\t\t");
      out_ << "\n\t}";
    }
    out_ << "\n  resources     : ";
    if (span->resource) {
      writeAttributes(out_, span->resource->attributes, "\t");
    }
    out_ << "\n  instr-lib     : " << span->scopeName;
    // Name "db" with version "1.2" gives "db-1.2"; without a version there is no trailing dash.
    if (!span->scopeVersion.empty()) {
      out_ << '-' << span->scopeVersion;
    }
    out_ << "\n}\n";
  }
  return ExportResult::success;
}

bool OstreamSpanExporter::forceFlush(std::chrono::microseconds) {
  std::lock_guard lock(*mutex_);
  out_.flush();
  return true;
}

bool OstreamSpanExporter::shutdown(std::chrono::microseconds) {
  std::lock_guard lock(*mutex_);
  shutDown_ = true;
  return true;
}

std::vector<SpanData> InMemorySpanData::spans() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so callers can read it while exports go on.
  return spans_;
}

void InMemorySpanData::clear() {
  std::lock_guard lock(mutex_);
  spans_.clear();
}

void InMemorySpanData::add(std::vector<std::unique_ptr<SpanData>>& spans) {
  std::lock_guard lock(mutex_);
  for (auto& span : spans) {
    // Moves the contents out but leaves the pointers set: the caller still owns the emptied
    // objects and must not rely on their values.
    spans_.push_back(std::move(*span));
  }
}

ExportResult InMemorySpanExporter::exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) {
  data_->add(spans);
  return ExportResult::success;
}

}  // namespace tolva::tracing
