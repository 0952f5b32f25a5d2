#pragma once

#include <memory>
#include <vector>

#include "base/tracing/span.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tolva::tracing::otlp {

namespace collector = opentelemetry::proto::collector::trace::v1;

// One request for a batch: the spans grouped by resource, then by scope (name
// and version), each group in the order of its first span.
collector::ExportTraceServiceRequest makeExportRequest(std::vector<std::unique_ptr<SpanData>> const& spans);

}  // namespace tolva::tracing::otlp
