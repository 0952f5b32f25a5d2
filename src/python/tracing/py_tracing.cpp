#include "python/tracing/py_tracing.h"

#include <thread>
#include <utility>

#include "base/errors/try_and_catch.h"
#include "base/tracing/trace_provider.h"
#include "base/utils/never_destroyed.h"
#include "python/interpreter_lock.h"
#include "tracing_otlp/otlp_grpc_exporter.h"

namespace py = pybind11;

namespace tolva::tracing::python {

namespace {

// UTF-8 of a str; characters without a UTF-8 form (lone surrogates) become "?".
std::string utf8Of(py::handle text) {
  Py_ssize_t size = 0;
  if (char const* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size);
  PyErr_Clear();
  auto encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

}  // namespace

std::optional<AttributeValue> pyObjectToAttribute(py::handle value) {
  PyObject* const o = value.ptr();
  if (PyUnicode_Check(o)) return AttributeValue(utf8Of(value));
  if (Py_IS_TYPE(o, &PyBool_Type)) return AttributeValue(o == Py_True);
  // An int beyond 64 bits fails the call with the binding layer's cast error.
  if (PyLong_Check(o)) return AttributeValue(py::cast<std::int64_t>(value));
  if (PyFloat_Check(o)) return AttributeValue(PyFloat_AS_DOUBLE(o));
  return std::nullopt;
}

AttributeMap pyDictToAttributeMap(py::dict const& attributes) {
  AttributeMap map;
  for (auto const& [key, value] : attributes) {
    if (!PyUnicode_Check(key.ptr())) continue;
    if (auto converted = pyObjectToAttribute(value)) map.insert_or_assign(utf8Of(key), std::move(*converted));
  }
  return map;
}

OstreamExporter::OstreamExporter()
    : mutex_(std::make_shared<std::mutex>()), stream_(std::make_shared<std::ostringstream>()) {}

std::string OstreamExporter::readTraces() const {
  std::lock_guard lock(*mutex_);
  return stream_->str();
}

void OstreamExporter::clearTraces() {
  std::lock_guard lock(*mutex_);
  stream_->str("");
  stream_->clear();
}

std::unique_ptr<tracing::SpanExporter> OstreamExporter::doToOpenTelemetryExporter() {
  return std::make_unique<OstreamSpanExporter>(stream_, mutex_);
}

std::string GrpcExporter::makeEndpoint() const { return host_ + ":" + std::to_string(port_); }

std::unique_ptr<tracing::SpanExporter> GrpcExporter::doToOpenTelemetryExporter() {
  OtlpGrpcExporterOptions options;
  options.endpoint = makeEndpoint();
  return std::make_unique<OtlpGrpcExporter>(std::move(options));
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, std::uint64_t maxQueueSize,
                                       std::chrono::milliseconds scheduleDelay, std::uint64_t maxExportBatchSize)
    : SpanProcessor(std::move(exporter)),
      maxQueueSize_(maxQueueSize),
      scheduleDelay_(scheduleDelay),
      maxExportBatchSize_(maxExportBatchSize) {}

std::unique_ptr<tracing::SpanProcessor> BatchSpanProcessor::doToOpenTelemetryProcessor() {
  BatchSpanProcessorOptions const options{maxQueueSize_, scheduleDelay_, maxExportBatchSize_};
  return std::make_unique<tracing::BatchSpanProcessor>(exporter()->toOpenTelemetryExporter(), options);
}

TelemetrySpan::TelemetrySpan(std::shared_ptr<tracing::Span> span)
    : span_(std::move(span)), token_(attachSpan(span_)) {}

TelemetrySpan::~TelemetrySpan() {
  // The span stays open: only its place as the thread's active span goes.
  token_.reset();
}

void TelemetrySpan::setAttribute(std::string const& name, py::object const& value) {
  if (auto converted = pyObjectToAttribute(value)) span_->setAttribute(name, std::move(*converted));
}

void TelemetrySpan::addEvent(std::string const& name, py::dict const& attributes) {
  span_->addEvent(name, pyDictToAttributeMap(attributes));
}

void TelemetrySpan::addEvent(std::string const& name) { span_->addEvent(name); }

void TelemetrySpan::registerError(std::string const& message) { span_->setStatus(StatusCode::error, message); }

void TelemetrySpan::exit(py::object const& type, py::object const&, py::object const&) {
  if (!type.is_none()) {
    // A failure to format the traceback leaves the span open and active.
    auto const text = py::module_::import("traceback").attr("format_exc")().cast<std::string>();
    span_->setStatus(StatusCode::error, text);
  }
  end();
}

void TelemetrySpan::end() {
  span_->end();
  token_.reset();
}

std::shared_ptr<NoopSpan> const& sharedNoopSpan() {
  static std::shared_ptr<NoopSpan> const& span =
      neverDestroyed<std::shared_ptr<NoopSpan>>(SharedMaker<NoopSpan>::makeShared());
  return span;
}

std::shared_ptr<tracing::Tracer> TelemetryTracer::tracer() const {
  return TracingSettings::getInstance().tracer(name(), version());
}

std::shared_ptr<Span> TelemetryTracer::start(std::string const& name, AttributeMap attributes,
                                             std::shared_ptr<Span> const& parent) {
  std::optional<SpanContext> parentContext;
  // A do-nothing parent sets none: the thread's active span becomes the parent.
  if (parent && parent->span()) parentContext = parent->span()->context();
  return SharedMaker<TelemetrySpan>::makeShared(tracer()->startSpan(name, std::move(attributes), parentContext));
}

std::shared_ptr<Span> TelemetryTracer::startSpan(std::string const& name) {
  if (!TracingSettings::getInstance().isEnabled()) return sharedNoopSpan();
  return start(name, {}, nullptr);
}

std::shared_ptr<Span> TelemetryTracer::startSpan(std::string const& name, py::dict const& attributes) {
  if (!TracingSettings::getInstance().isEnabled()) return sharedNoopSpan();
  return start(name, pyDictToAttributeMap(attributes), nullptr);
}

std::shared_ptr<Span> TelemetryTracer::startSpan(std::string const& name, std::shared_ptr<Span> const& parent) {
  if (!TracingSettings::getInstance().isEnabled()) return sharedNoopSpan();
  return start(name, {}, parent);
}

std::shared_ptr<Span> TelemetryTracer::startSpan(std::string const& name, py::dict const& attributes,
                                                 std::shared_ptr<Span> const& parent) {
  if (!TracingSettings::getInstance().isEnabled()) return sharedNoopSpan();
  return start(name, pyDictToAttributeMap(attributes), parent);
}

std::shared_ptr<Span> TelemetryTracer::currentSpan() {
  if (!TracingSettings::getInstance().isEnabled()) return sharedNoopSpan();
  return SharedMaker<TelemetrySpan>::makeShared(tracer()->getCurrentSpan());
}

std::shared_ptr<Span> NoopTracer::startSpan(std::string const&) { return sharedNoopSpan(); }
std::shared_ptr<Span> NoopTracer::startSpan(std::string const&, py::dict const&) { return sharedNoopSpan(); }
std::shared_ptr<Span> NoopTracer::startSpan(std::string const&, std::shared_ptr<Span> const&) {
  return sharedNoopSpan();
}
std::shared_ptr<Span> NoopTracer::startSpan(std::string const&, py::dict const&, std::shared_ptr<Span> const&) {
  return sharedNoopSpan();
}
std::shared_ptr<Span> NoopTracer::currentSpan() { return sharedNoopSpan(); }

TracingSettings& TracingSettings::getInstance() {
  // Never destroyed, as neverDestroyed() makes its objects (the constructor is private).
  static TracingSettings& instance = *new TracingSettings();
  return instance;
}

namespace {

using ProviderPointer = std::shared_ptr<tracing::TracerProvider>;

// The library's provider while its own switch is on, as its shutdown acts
// only then.
ProviderPointer enabledLibraryProvider() {
  auto& library = TraceProvider::getInstance();
  return library.isEnabled() ? library.getProvider() : nullptr;
}

// The library's provider where its queued spans are for this object's flush
// to send: while its own switch is on, or while it follows this object's
// switch (debug), which a disable turned off with spans still queued.
ProviderPointer libraryProviderToFlush(bool debug) {
  auto& library = TraceProvider::getInstance();
  return debug || library.isEnabled() ? library.getProvider() : nullptr;
}

// Shuts both providers down side by side, so that they share the bound, and
// without the interpreter lock: the other Python threads go on meanwhile. A
// provider may be null. A shutdown, the interpreter's exit and a configure
// that replaces providers all end them so.
void shutDownTogether(ProviderPointer library, ProviderPointer python) {
  withoutInterpreterLock([&] {
    auto const shutDown = [](ProviderPointer& provider, char const* where) noexcept {
      try {
        if (provider) provider->shutdown(kShutdownBound);
        provider.reset();
      } catch (...) {
        logException(logging::Severity::debug, std::current_exception(), where);
      }
    };
    std::thread libraryShutdown;
    if (library && python) {
      libraryShutdown = std::thread([&] { shutDown(library, "Tracing shutdown of the library's spans"); });
    } else {
      shutDown(library, "Tracing shutdown of the library's spans");
    }
    shutDown(python, "Tracing shutdown");
    if (libraryShutdown.joinable()) libraryShutdown.join();
  });
}

}  // namespace

void TracingSettings::configure(py::dict const& resource, std::shared_ptr<SpanProcessor> processor, bool debug,
                                bool mergeAttributes) {
  if (!processor) throw py::type_error("configure(): the span processor must not be None");
  // Converted before anything is stored: a value that does not convert leaves
  // the settings and the library's provider as they were.
  AttributeMap const attributes = pyDictToAttributeMap(resource);
  // Both processors are made before anything is replaced, so that a failure to
  // make one changes nothing either.
  std::unique_ptr<tracing::SpanProcessor> libraryProcessor;
  if (debug) libraryProcessor = processor->toOpenTelemetryProcessor();
  auto provider =
      std::make_shared<TracerProvider>(processor->toOpenTelemetryProcessor(), Resource::create(attributes, ""));

  debug_ = debug;
  processor_ = std::move(processor);
  ProviderPointer replacedLibrary;
  if (debug) {
    AttributeMap libraryAttributes = getDefaultMeridanResource();
    if (mergeAttributes) {
      for (auto const& [key, value] : attributes) libraryAttributes.emplace(key, value);  // defaults win
    }
    replacedLibrary = TraceProvider::getInstance().configure(std::move(libraryProcessor), libraryAttributes);
  }
  ProviderPointer replaced = std::exchange(provider_, std::move(provider));
  enabled_ = true;
  // The replaced providers send what they queued, with the new ones in place.
  shutDownTogether(std::move(replacedLibrary), std::move(replaced));
}

std::shared_ptr<tracing::Tracer> TracingSettings::tracer(std::string const& name, std::string const& version) const {
  // Unconfigured: a tracer that records nothing.
  if (!provider_) return makeNoopTracer();
  return provider_->getTracer(name, version, "");
}

void TracingSettings::enable() {
  if (!provider_) return;
  if (debug_) TraceProvider::getInstance().enable();
  enabled_ = true;
}

void TracingSettings::disable() {
  if (!provider_) return;
  if (debug_) TraceProvider::getInstance().disable();
  enabled_ = false;
}

void TracingSettings::shutdown() {
  if (!enabled_) return;
  enabled_ = false;
  shutDownTogether(enabledLibraryProvider(), provider_);
}

void TracingSettings::shutdownAtExit() {
  enabled_ = false;
  // Whatever the switches say: spans queued before a disable are sent too.
  shutDownTogether(TraceProvider::getInstance().getProvider(), provider_);
}

bool TracingSettings::forceFlush() {
  // Unconfigured: nothing was ever queued.
  if (!provider_) return true;
  // Copies, so that a configure on another thread meanwhile replaces nothing under the flush.
  ProviderPointer library = libraryProviderToFlush(debug_);
  ProviderPointer python = provider_;
  return withoutInterpreterLock([&] {
    bool const libraryFlushed = !library || library->forceFlush(std::chrono::microseconds::max());
    bool const flushed = python->forceFlush(std::chrono::microseconds::max());
    // Released here rather than under the lock: the last owner shuts its processor down.
    library.reset();
    python.reset();
    return flushed && libraryFlushed;
  });
}

}  // namespace tolva::tracing::python
