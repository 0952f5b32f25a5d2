#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/tracing/attributes.h"
#include "base/tracing/span.h"
#include "base/tracing/span_processor.h"
#include "base/tracing/tracer.h"

namespace tolva::tracing {

// The attributes that identify this library to a trace collector.
AttributeMap const& getDefaultMeridanResource();

// The default span processor, makeDefaultSpanProcessor(), is declared with the
// OTLP exporter that it sends through (tracing_otlp/otlp_grpc_exporter.h).

// The process's trace provider for the spans that the library opens around its
// API calls. Off until configured; never destroyed. Its callers serialise themselves (they hold
// the interpreter lock), so it takes no lock of its own.
class TraceProvider {
 public:
  static TraceProvider& getInstance();

  // Installs a new tracer provider with the processor and a resource made from
  // the attributes and switches tracing on. Returns the provider it replaced
  // (empty the first time), which shuts its processor down when the last owner
  // releases it: the caller chooses where that waits.
  std::shared_ptr<TracerProvider> configure(std::unique_ptr<SpanProcessor> processor, AttributeMap const& attributes);
  void enable() { enabled_ = true; }
  void disable() { enabled_ = false; }
  bool isEnabled() const { return enabled_; }
  std::shared_ptr<TracerProvider> getProvider() const { return provider_; }
  // Exports every ended span, waiting as long as that takes, whether tracing
  // is on or off (spans queued before a disable are still queued); false when
  // an export failed. True when nothing was ever configured.
  bool forceFlush();
  // While tracing is on: shuts the tracer provider down, waiting at most
  // kShutdownBound for what is queued. The switch stays.
  void shutdown();

 private:
  TraceProvider() = default;

  std::shared_ptr<TracerProvider> provider_;
  bool enabled_ = false;
};

// Keeps a span open and active on the calling thread for its own lifetime. With
// tracing off it only tests the switch.
class ScopedSpan {
 public:
  ScopedSpan(std::string_view scopeName, std::string_view spanName);
  ScopedSpan(std::string_view scopeName, std::string_view spanName,
             std::initializer_list<std::pair<std::string_view, AttributeValue>> attributes);
  ~ScopedSpan() {
    if (span_) {
      close();
    }
  }

  ScopedSpan(ScopedSpan const&) = delete;
  ScopedSpan& operator=(ScopedSpan const&) = delete;

 private:
  void open(std::string_view scopeName, std::string_view spanName, AttributeMap attributes);
  void close() noexcept;

  std::shared_ptr<Span> span_;
  std::unique_ptr<ContextToken> token_;
};

inline ScopedSpan::ScopedSpan(std::string_view scopeName, std::string_view spanName) {
  if (TraceProvider::getInstance().isEnabled()) {
    open(scopeName, spanName, {});
  }
}

}  // namespace tolva::tracing
