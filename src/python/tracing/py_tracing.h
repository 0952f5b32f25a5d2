#pragma once

// Tracing for Python code: exporters, processors, tracers and spans over the
// library's tracing layer, and the process-wide settings that switch it on. While
// tracing is off, tracers hand out one shared span that ignores every call.
//
// Every operation is called with the interpreter lock held; the settings rely on
// it and take no lock of their own. Exports run on the processors' own threads;
// a flush or a shutdown waits for them without the lock, on copies of what the
// settings hold.

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "base/tracing/attributes.h"
#include "base/tracing/span.h"
#include "base/tracing/span_exporter.h"
#include "base/tracing/span_processor.h"
#include "base/tracing/tracer.h"
#include "base/utils/shared_maker.h"

namespace tolva::tracing::python {

// A str, exactly a bool, an int (fitting 64 bits signed; a larger one throws the
// binding layer's cast error) or a float; anything else has no attribute value.
// Characters without a UTF-8 form are replaced.
std::optional<AttributeValue> pyObjectToAttribute(pybind11::handle value);
// The entries with a str key and a value that converts.
AttributeMap pyDictToAttributeMap(pybind11::dict const& attributes);

// Where spans go. Each call of toOpenTelemetryExporter() makes a new exporter of
// the tracing layer; this object stays reusable.
class SpanExporter : public std::enable_shared_from_this<SpanExporter> {
 public:
  virtual ~SpanExporter() = default;

  std::unique_ptr<tracing::SpanExporter> toOpenTelemetryExporter() { return doToOpenTelemetryExporter(); }

 private:
  virtual std::unique_ptr<tracing::SpanExporter> doToOpenTelemetryExporter() = 0;
};

// Collects the exported text in memory. The exporters it makes write under the
// same mutex that readTraces and clearTraces take, and keep the text alive.
class OstreamExporter : public SpanExporter, public SharedMaker<OstreamExporter> {
 public:
  OstreamExporter();

  std::string readTraces() const;
  void clearTraces();

 private:
  std::unique_ptr<tracing::SpanExporter> doToOpenTelemetryExporter() override;

  std::shared_ptr<std::mutex> const mutex_;
  std::shared_ptr<std::ostringstream> const stream_;
};

// Sends spans to an OTLP collector over gRPC at host:port.
class GrpcExporter : public SpanExporter, public SharedMaker<GrpcExporter> {
 public:
  GrpcExporter(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  // "host:port", without a scheme.
  std::string makeEndpoint() const;

 private:
  std::unique_ptr<tracing::SpanExporter> doToOpenTelemetryExporter() override;

  std::string host_;
  std::uint16_t port_;
};

class SpanProcessor : public std::enable_shared_from_this<SpanProcessor> {
 public:
  explicit SpanProcessor(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}
  virtual ~SpanProcessor() = default;

  std::unique_ptr<tracing::SpanProcessor> toOpenTelemetryProcessor() { return doToOpenTelemetryProcessor(); }
  std::shared_ptr<SpanExporter> const& exporter() const { return exporter_; }

 private:
  virtual std::unique_ptr<tracing::SpanProcessor> doToOpenTelemetryProcessor() = 0;

  std::shared_ptr<SpanExporter> exporter_;
};

class BatchSpanProcessor : public SpanProcessor, public SharedMaker<BatchSpanProcessor> {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, std::uint64_t maxQueueSize,
                     std::chrono::milliseconds scheduleDelay, std::uint64_t maxExportBatchSize);

 private:
  std::unique_ptr<tracing::SpanProcessor> doToOpenTelemetryProcessor() override;

  std::uint64_t maxQueueSize_;
  std::chrono::milliseconds scheduleDelay_;
  std::uint64_t maxExportBatchSize_;
};

class Span : public std::enable_shared_from_this<Span> {
 public:
  virtual ~Span() = default;

  virtual void setAttribute(std::string const& name, pybind11::object const& value) = 0;
  virtual void addEvent(std::string const& name, pybind11::dict const& attributes) = 0;
  virtual void addEvent(std::string const& name) = 0;
  virtual void registerError(std::string const& message) = 0;
  virtual std::shared_ptr<Span> enter() = 0;
  virtual void exit(pybind11::object const& type, pybind11::object const& value, pybind11::object const& traceback) = 0;
  virtual void end() = 0;
  virtual std::shared_ptr<tracing::Span> const& span() const = 0;
};

// Accepts every call and does nothing.
class NoopSpan : public Span, public SharedMaker<NoopSpan> {
 public:
  void setAttribute(std::string const&, pybind11::object const&) override {}
  void addEvent(std::string const&, pybind11::dict const&) override {}
  void addEvent(std::string const&) override {}
  void registerError(std::string const&) override {}
  std::shared_ptr<Span> enter() override { return shared_from_this(); }
  void exit(pybind11::object const&, pybind11::object const&, pybind11::object const&) override {}
  void end() override {}
  std::shared_ptr<tracing::Span> const& span() const override { return span_; }

 private:
  std::shared_ptr<tracing::Span> span_;
};

// A recording span, active on the thread that made it from construction until
// it ends or is destroyed.
class TelemetrySpan : public Span, public SharedMaker<TelemetrySpan> {
 public:
  explicit TelemetrySpan(std::shared_ptr<tracing::Span> span);
  ~TelemetrySpan() override;

  void setAttribute(std::string const& name, pybind11::object const& value) override;
  void addEvent(std::string const& name, pybind11::dict const& attributes) override;
  void addEvent(std::string const& name) override;
  void registerError(std::string const& message) override;
  std::shared_ptr<Span> enter() override { return shared_from_this(); }
  // With an exception type, the span's status becomes an error described by
  // the formatted traceback; then the span ends.
  void exit(pybind11::object const& type, pybind11::object const& value, pybind11::object const& traceback) override;
  void end() override;
  std::shared_ptr<tracing::Span> const& span() const override { return span_; }

 private:
  std::shared_ptr<tracing::Span> span_;
  std::unique_ptr<ContextToken> token_;
};

class Tracer : public std::enable_shared_from_this<Tracer> {
 public:
  Tracer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}
  virtual ~Tracer() = default;

  virtual std::shared_ptr<Span> startSpan(std::string const& name) = 0;
  virtual std::shared_ptr<Span> startSpan(std::string const& name, pybind11::dict const& attributes) = 0;
  virtual std::shared_ptr<Span> startSpan(std::string const& name, std::shared_ptr<Span> const& parent) = 0;
  virtual std::shared_ptr<Span> startSpan(std::string const& name, pybind11::dict const& attributes,
                                          std::shared_ptr<Span> const& parent) = 0;
  virtual std::shared_ptr<Span> currentSpan() = 0;

  std::string const& name() const { return name_; }
  std::string const& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
};

// Real spans while tracing is enabled (checked at each start), the shared
// do-nothing span otherwise.
class TelemetryTracer : public Tracer, public SharedMaker<TelemetryTracer> {
 public:
  explicit TelemetryTracer(std::string name) : Tracer(std::move(name), "") {}
  TelemetryTracer(std::string name, std::string version) : Tracer(std::move(name), std::move(version)) {}

  std::shared_ptr<Span> startSpan(std::string const& name) override;
  std::shared_ptr<Span> startSpan(std::string const& name, pybind11::dict const& attributes) override;
  std::shared_ptr<Span> startSpan(std::string const& name, std::shared_ptr<Span> const& parent) override;
  std::shared_ptr<Span> startSpan(std::string const& name, pybind11::dict const& attributes,
                                  std::shared_ptr<Span> const& parent) override;
  std::shared_ptr<Span> currentSpan() override;

  std::shared_ptr<tracing::Tracer> tracer() const;

 private:
  std::shared_ptr<Span> start(std::string const& name, AttributeMap attributes, std::shared_ptr<Span> const& parent);
};

// Always the shared do-nothing span; name and version are not kept.
class NoopTracer : public Tracer, public SharedMaker<NoopTracer> {
 public:
  explicit NoopTracer(std::string const& = {}) : Tracer("", "") {}
  NoopTracer(std::string const&, std::string const&) : Tracer("", "") {}

  std::shared_ptr<Span> startSpan(std::string const& name) override;
  std::shared_ptr<Span> startSpan(std::string const& name, pybind11::dict const& attributes) override;
  std::shared_ptr<Span> startSpan(std::string const& name, std::shared_ptr<Span> const& parent) override;
  std::shared_ptr<Span> startSpan(std::string const& name, pybind11::dict const& attributes,
                                  std::shared_ptr<Span> const& parent) override;
  std::shared_ptr<Span> currentSpan() override;
};

// The one span handed out while tracing is off.
std::shared_ptr<NoopSpan> const& sharedNoopSpan();

// The process's tracing switch and the provider of the Python-side spans. With
// `debug`, the library's own trace provider (the spans of its API calls) is set
// up with a processor of the same kind and follows enable and disable.
class TracingSettings {
 public:
  static TracingSettings& getInstance();

  // Takes over `processor` (not null). Nothing changes when the resource cannot
  // be converted. The providers it replaces send what they queued and stop as
  // by shutdown(): within kShutdownBound in all, without the interpreter lock.
  void configure(pybind11::dict const& resource, std::shared_ptr<SpanProcessor> processor, bool debug,
                 bool mergeAttributes);
  std::shared_ptr<tracing::Tracer> tracer(std::string const& name) const { return tracer(name, ""); }
  std::shared_ptr<tracing::Tracer> tracer(std::string const& name, std::string const& version) const;

  void enable();
  void disable();
  // Exports what both providers hold and stops them, waiting at most
  // kShutdownBound in all; what is left then is dropped. Only while enabled.
  void shutdown();
  // The same at the interpreter's exit, once, whether enabled or not.
  void shutdownAtExit();
  // Waits until every span that ended before the call was exported, whether
  // tracing is enabled or not; false when one of them, or one since the
  // previous flush, was dropped or its export failed (a collector out of
  // reach, a full queue), or when the provider was shut down.
  bool forceFlush();
  bool isEnabled() const { return enabled_; }

 private:
  TracingSettings() = default;

  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<tracing::TracerProvider> provider_;
  bool debug_ = false;
  bool enabled_ = false;
};

}  // namespace tolva::tracing::python
