#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/tracing/attributes.h"
#include "base/tracing/span.h"
#include "base/tracing/span_processor.h"

namespace tolva::tracing {

// Opens spans for one instrumentation scope (name and version). A tracer
// without a processor records nothing.
class Tracer {
 public:
  Tracer(std::string name, std::string version, std::shared_ptr<SpanProcessor> processor,
         std::shared_ptr<Resource const> resource);

  // Starts a span. Without an explicit parent, the calling thread's active span
  // (if any) becomes its parent.
  std::shared_ptr<Span> startSpan(std::string_view name, AttributeMap attributes = {},
                                  std::optional<SpanContext> parent = std::nullopt);
  // The calling thread's active span, or a span that records nothing.
  std::shared_ptr<Span> getCurrentSpan() const;

  std::string const& name() const { return name_; }
  std::string const& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<Resource const> resource_;
};

// A tracer that records nothing, for callers without a configured provider.
std::shared_ptr<Tracer> makeNoopTracer();

// Owns the processor and the resource of a set of tracers; shuts the processor
// down when destroyed.
class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanProcessor> processor, Resource resource);
  ~TracerProvider();

  TracerProvider(TracerProvider const&) = delete;
  TracerProvider& operator=(TracerProvider const&) = delete;

  std::shared_ptr<Tracer> getTracer(std::string_view name, std::string_view version = {},
                                    std::string_view schemaUrl = {});
  bool forceFlush(std::chrono::microseconds timeout = std::chrono::microseconds::max());
  // Exports what is queued and stops the processor, within the time-out.
  bool shutdown(std::chrono::microseconds timeout = kShutdownBound);
  Resource const& resource() const { return *resource_; }

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<Resource const> resource_;
};

}  // namespace tolva::tracing
