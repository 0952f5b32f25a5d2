#include "python/tracing/tolva_core_tracing.h"

#include <string>

#include "base/utils/never_destroyed.h"
#include "python/python_text.h"
#include "python/tracing/py_tracing.h"

namespace py = pybind11;

namespace tolva::tracing::python {

namespace {

std::shared_ptr<NoopTracer> const& makeNoopTracer() {
  static std::shared_ptr<NoopTracer> const& tracer =
      neverDestroyed<std::shared_ptr<NoopTracer>>(std::make_shared<NoopTracer>());
  return tracer;
}

void enableTracing() { TracingSettings::getInstance().enable(); }
void disableTracing() { TracingSettings::getInstance().disable(); }
// True when every span that ended before the call was exported.
bool forceFlush() { return TracingSettings::getInstance().forceFlush(); }
void shutdown() { TracingSettings::getInstance().shutdown(); }

void configureTracing(py::dict const& resource, std::shared_ptr<SpanProcessor> const& processor, bool debug,
                      bool mergeAttributes) {
  TracingSettings::getInstance().configure(resource, processor, debug, mergeAttributes);
}

// The choice is made now: a tracer taken while tracing is off stays a
// do-nothing tracer.
py::object tracer(std::string const& name, std::string const& version) {
  if (TracingSettings::getInstance().isEnabled()) return py::cast(SharedMaker<TelemetryTracer>::makeShared(name, version));
  return py::cast(makeNoopTracer());
}

// The members of both span classes.
template <class T>
void makePySpan(py::module_& module, char const* name) {
  py::class_<T, Span, std::shared_ptr<T>>(module, name, "TelemetrySpan class.")
      .def("end", &T::end)
      .def("set_attribute", &T::setAttribute, "Set span attribute.", py::arg("name"), py::arg("value"))
      .def("add_event", py::overload_cast<std::string const&>(&T::addEvent), "Add event to the span.")
      .def("add_event", py::overload_cast<std::string const&, py::dict const&>(&T::addEvent),
           "Add event to the span.")
      .def("register_error", &T::registerError, "Register error to span.", py::arg("message"))
      .def(
          "__enter__",
          [](std::shared_ptr<T> const& self) {
            self->enter();
            return self;
          },
          "Enter")
      .def("__exit__", &T::exit, "Exit");
}

// The members of both tracer classes.
template <class T, class Make>
void makePyTracer(py::module_& module, char const* name, Make make) {
  using Parent = std::shared_ptr<Span> const&;
  py::class_<T, std::shared_ptr<T>>(module, name, "TelemetryTracer class.")
      .def(py::init([make](std::string const& n) { return make(n, std::string()); }), py::arg("name"))
      .def(py::init([make](std::string const& n, std::string const& v) { return make(n, v); }), py::arg("name"),
           py::arg("version"))
      .def("start_span", py::overload_cast<std::string const&>(&T::startSpan), "Start span.")
      .def("start_span", py::overload_cast<std::string const&, py::dict const&>(&T::startSpan), "Start span.")
      .def("start_span", py::overload_cast<std::string const&, Parent>(&T::startSpan), "Start span.")
      .def("start_span", py::overload_cast<std::string const&, py::dict const&, Parent>(&T::startSpan),
           "Start span.")
      .def("get_current_span", &T::currentSpan, "Get current active span.");
}

// Spans still queued when the script ends, normally or on an uncaught
// exception, are sent then. Registered at import, before the hook that stops
// the modules, so that it runs after it. An exit that the interpreter does not
// run (one from another thread, a signal) leaves the settings alone.
void shutdownAtInterpreterExit() {
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { TracingSettings::getInstance().shutdownAtExit(); }));
}

}  // namespace

void makeTracingModule(py::module_& module) {
  py::module_ tracing = module.def_submodule("_tracing", "Tracing module.");

  py::class_<SpanExporter, std::shared_ptr<SpanExporter>>(tracing, "SpanExporter", "Span exporter interface.");
  py::class_<GrpcExporter, SpanExporter, std::shared_ptr<GrpcExporter>>(tracing, "GrpcExporter",
                                                                          "gRPC span exporter.")
      .def(py::init([](std::string const& host, std::uint16_t port) {
             return SharedMaker<GrpcExporter>::makeShared(host, port);
           }),
           py::arg("host"), py::arg("port"));
  py::class_<OstreamExporter, SpanExporter, std::shared_ptr<OstreamExporter>>(tracing, "OstreamExporter",
                                                                                "OS stream exporter.")
      .def(py::init<>())
      .def("read_traces", [](OstreamExporter const& e) { return pythonText(e.readTraces()); }, "Read trace data.")
      .def("clear_traces", &OstreamExporter::clearTraces, "Clear trace data.");

  py::class_<SpanProcessor, std::shared_ptr<SpanProcessor>>(tracing, "SpanProcessor", "Span processor interface.");
  py::class_<BatchSpanProcessor, SpanProcessor, std::shared_ptr<BatchSpanProcessor>>(tracing, "BatchSpanProcessor",
                                                                                      "Batch span processor.")
      .def(py::init([](std::shared_ptr<SpanExporter> const& exporter, std::uint16_t numSpans,
                       std::uint16_t exportDelayMillis, std::uint16_t maxBatchSize) {
             return SharedMaker<BatchSpanProcessor>::makeShared(
                 exporter, numSpans, std::chrono::milliseconds(exportDelayMillis), maxBatchSize);
           }),
           py::arg("exporter").none(false), py::arg("num_spans"), py::arg("export_delay_millis"),
           py::arg("max_batch_size"));

  tracing.def("enable_tracing", &enableTracing);
  tracing.def("disable_tracing", &disableTracing);
  tracing.def("force_flush", &forceFlush);
  tracing.def("shutdown", &shutdown);
  tracing.def("configure", &configureTracing, py::arg("resource"), py::arg("exporter").none(false),
              py::arg("debug") = false, py::arg("merge_attributes") = false);
  tracing.def("get_tracer", &tracer, py::arg("name"), py::arg("version") = "");
  shutdownAtInterpreterExit();

  py::class_<Span, std::shared_ptr<Span>>(tracing, "Span", "Span interface.");
  makePySpan<NoopSpan>(tracing, "NoopSpan");
  makePyTracer<NoopTracer>(tracing, "NoopTracer", [](std::string const& name, std::string const& version) {
    return std::make_shared<NoopTracer>(name, version);
  });
  makePySpan<TelemetrySpan>(tracing, "TelemetrySpan");
  makePyTracer<TelemetryTracer>(tracing, "TelemetryTracer", [](std::string const& name, std::string const& version) {
    return SharedMaker<TelemetryTracer>::makeShared(name, version);
  });
}

}  // namespace tolva::tracing::python
