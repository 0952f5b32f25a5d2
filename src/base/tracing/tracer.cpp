/*
 * Starts spans and hands out the tracers that do so. A provider takes its processor over into a
 * shared pointer and passes that pointer, with the shared resource, to each tracer, so a tracer
 * stays usable after the provider is gone, though its processor has been shut down by then. With a
 * processor, startSpan fills a SpanData and gives both to the new Span; without one, it returns a
 * default-constructed Span.
 */
#include "base/tracing/tracer.h"

#include <random>

#include "base/errors/try_and_catch.h"

namespace tolva::tracing {
namespace {

template <std::size_t N>
void fillRandom(std::array<std::uint8_t, N>& bytes) {
  // One generator per thread, seeded on the thread's first call, so drawing needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // An all-zero id counts as invalid in W3C Trace Context, so such a draw is repeated.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      auto value = generator();
      for (std::size_t j = i; j < std::min(N, i + 8); ++j) {
        bytes[j] = static_cast<std::uint8_t>(value);
        value >>= 8;
      }
    }
  } while (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace

Tracer::Tracer(std::string name, std::string version, std::shared_ptr<SpanProcessor> processor,
               std::shared_ptr<Resource const> resource)
    : name_(std::move(name)),
      version_(std::move(version)),
      processor_(std::move(processor)),
      resource_(std::move(resource)) {}

std::shared_ptr<Span> Tracer::startSpan(std::string_view name, AttributeMap attributes,
                                        std::optional<SpanContext> parent) {
  if (!processor_) {
    return std::make_shared<Span>();
  }
  auto data = std::make_unique<SpanData>();
  data->name = name;
  data->scopeName = name_;
  data->scopeVersion = version_;
  // An explicit parent wins even when it is invalid: the active span is then not consulted and a
  // new trace begins.
  if (!parent) {
    if (auto const active = getActiveSpan()) {
      parent = active->context();
    }
  }
  if (parent && parent->isValid()) {
    data->parent = *parent;
    data->context.traceId = parent->traceId;
  } else {
    fillRandom(data->context.traceId);
  }
  fillRandom(data->context.spanId);
  data->start = std::chrono::system_clock::now();
  data->attributes = std::move(attributes);
  data->resource = resource_;
  return std::make_shared<Span>(std::move(data), processor_);
}

std::shared_ptr<Span> Tracer::getCurrentSpan() const {
  if (auto active = getActiveSpan()) {
    return active;
  }
  return std::make_shared<Span>();
}

std::shared_ptr<Tracer> makeNoopTracer() { return std::make_shared<Tracer>("", "", nullptr, nullptr); }

TracerProvider::TracerProvider(std::unique_ptr<SpanProcessor> processor, Resource resource)
    : processor_(std::move(processor)), resource_(std::make_shared<Resource const>(std::move(resource))) {}

TracerProvider::~TracerProvider() {
  // Destructors are noexcept by default, so an exception leaving shutdown() would end the process.
  try {
    shutdown();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "TracerProvider dtor");
  }
}

std::shared_ptr<Tracer> TracerProvider::getTracer(std::string_view name, std::string_view version,
                                                  std::string_view /*schemaUrl*/) {
  return std::make_shared<Tracer>(std::string(name), std::string(version), processor_, resource_);
}

bool TracerProvider::forceFlush(std::chrono::microseconds timeout) {
  return processor_ ? processor_->forceFlush(timeout) : true;
}

bool TracerProvider::shutdown(std::chrono::microseconds timeout) {
  return processor_ ? processor_->shutdown(timeout) : true;
}

}  // namespace tolva::tracing
