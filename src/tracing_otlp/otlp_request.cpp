/*
 * Turns a batch of spans into one OTLP export request. makeExportRequest finds or adds the
 * resource group and then the scope group of each span, and fillSpan writes the span into a new
 * entry there. The helpers convert the parts: times to Unix nanoseconds, ids to raw bytes, texts
 * to well-formed UTF-8 and attributes to protobuf values. The spans are only read, and no state
 * outlives a call.
 */
#include "tracing_otlp/otlp_request.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <type_traits>

#include "base/utils/escaping.h"

namespace tolva::tracing::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

// A time before 1970 has a negative count, which a plain cast would wrap to a huge unsigned
// number, so it becomes 0.
std::uint64_t unixNs(std::chrono::system_clock::time_point time) {
  auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// OTLP texts are UTF-8, and a collector may refuse a request with a text that is
// not: ill-formed bytes become U+FFFD.
std::string utf8(std::string const& text) { return isValidUtf8(text) ? text : replaceInvalidUtf8(text); }

template <class T>
void setScalar(common::AnyValue& out, T const& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.set_bool_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out.set_double_value(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.set_string_value(utf8(value));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // OTLP integers are signed 64-bit: a larger value goes as its decimal digits, exactly.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.set_int_value(static_cast<std::int64_t>(value));
    } else {
      // For example 2^63, one above the largest int64, goes out as the text 9223372036854775808; a
      // cast would make it negative.
      out.set_string_value(std::to_string(value));
    }
  } else {
    out.set_int_value(static_cast<std::int64_t>(value));
  }
}

void setValue(common::AnyValue& out, AttributeValue const& value) {
  std::visit(
      [&out](auto const& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
          setScalar(out, v);
        } else {
          // Asking for the mutable array selects that member of the value, so an empty list is
          // sent as an empty array and not as an unset value.
          auto& array = *out.mutable_array_value();
          array.mutable_values()->Reserve(static_cast<int>(v.size()));
          for (auto const& element : v) {
            // std::vector<bool> hands out proxies: take the element's value type.
            setScalar(*array.add_values(), static_cast<typename T::value_type>(element));
          }
        }
      },
      value);
}

void addAttributes(google::protobuf::RepeatedPtrField<common::KeyValue>& out, AttributeMap const& attributes) {
  out.Reserve(static_cast<int>(attributes.size()));
  for (auto const& [key, value] : attributes) {
    auto& entry = *out.Add();
    entry.set_key(utf8(key));
    setValue(*entry.mutable_value(), value);
  }
}

// The length is passed along because an id may contain zero bytes, where a C string would end.
template <std::size_t N>
std::string bytesOf(std::array<std::uint8_t, N> const& id) {
  return std::string(reinterpret_cast<char const*>(id.data()), N);
}

trace::Status::StatusCode statusCode(StatusCode code) {
  switch (code) {
    case StatusCode::ok:
      return trace::Status::STATUS_CODE_OK;
    case StatusCode::error:
      return trace::Status::STATUS_CODE_ERROR;
    case StatusCode::unset:
      break;
  }
  return trace::Status::STATUS_CODE_UNSET;
}

// Bit 0 of the span's flags: sampled. Every span that reaches an exporter was recorded.
constexpr std::uint32_t sampledFlag = 0x01;

void fillSpan(trace::Span& out, SpanData const& span) {
  out.set_trace_id(bytesOf(span.context.traceId));
  out.set_span_id(bytesOf(span.context.spanId));
  if (span.parent.isValid()) {
    out.set_parent_span_id(bytesOf(span.parent.spanId));
  }
  out.set_name(utf8(span.name));
  // Every span of this library is an operation inside the process.
  out.set_kind(trace::Span::SPAN_KIND_INTERNAL);
  auto const start = unixNs(span.start);
  out.set_start_time_unix_nano(start);
  // The duration count is added as nanoseconds, and a negative one counts as 0, so the end is not
  // before the start: start 1000 with duration -5 ends at 1000.
  out.set_end_time_unix_nano(start + static_cast<std::uint64_t>(std::max<std::int64_t>(0, span.duration.count())));
  addAttributes(*out.mutable_attributes(), span.attributes);
  for (auto const& event : span.events) {
    auto& e = *out.add_events();
    e.set_time_unix_nano(unixNs(event.time));
    e.set_name(utf8(event.name));
    addAttributes(*e.mutable_attributes(), event.attributes);
  }
  auto& status = *out.mutable_status();
  status.set_code(statusCode(span.status));
  status.set_message(utf8(span.statusDescription));
  out.set_flags(sampledFlag);
}

}  // namespace

collector::ExportTraceServiceRequest makeExportRequest(std::vector<std::unique_ptr<SpanData>> const& spans) {
  collector::ExportTraceServiceRequest request;
  // Batches are small (at most a processor's batch size) and hold few resources
  // and scopes: a linear search for the group of each span is enough.
  std::vector<Resource const*> resources;
  // Each pointer is dereferenced, so the batch must hold no null span; an empty batch gives an
  // empty request.
  for (auto const& span : spans) {
    // Resources are told apart by address, not content: two equal ones in separate objects get two
    // groups, and spans without a resource share one group with no attributes.
    Resource const* const resource = span->resource.get();
    auto const r = std::find(resources.begin(), resources.end(), resource) - resources.begin();
    // The index into resources is also the index into resource_spans, so both must grow together,
    // here and nowhere else.
    if (static_cast<std::size_t>(r) == resources.size()) {
      resources.push_back(resource);
      auto& added = *request.add_resource_spans();
      if (resource) {
        addAttributes(*added.mutable_resource()->mutable_attributes(), resource->attributes);
        added.set_schema_url(utf8(resource->schemaUrl));
      }
    }
    auto& resourceSpans = *request.mutable_resource_spans(static_cast<int>(r));
    // Compared as converted texts, because the groups store converted names; an ill-formed raw
    // name would match no group and open a new one for every span.
    auto const scopeName = utf8(span->scopeName);
    auto const scopeVersion = utf8(span->scopeVersion);
    trace::ScopeSpans* scopeSpans = nullptr;
    for (auto& candidate : *resourceSpans.mutable_scope_spans()) {
      if (candidate.scope().name() == scopeName && candidate.scope().version() == scopeVersion) {
        scopeSpans = &candidate;
        break;
      }
    }
    if (!scopeSpans) {
      scopeSpans = resourceSpans.add_scope_spans();
      scopeSpans->mutable_scope()->set_name(scopeName);
      scopeSpans->mutable_scope()->set_version(scopeVersion);
    }
    fillSpan(*scopeSpans->add_spans(), *span);
  }
  return request;
}

}  // namespace tolva::tracing::otlp
