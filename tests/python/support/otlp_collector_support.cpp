// The stand-in OTLP collector of the C++ suite, for the Python tests: what it
// received, as plain Python values, and a processor that sends one set of spans
// to two processors of the _tracing submodule.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../../tracing/otlp_test_collector.h"
#include "../../tracing/tee_processor.h"
#include "python/tracing/py_tracing.h"

namespace py = pybind11;

namespace tolva {
namespace {

namespace common = opentelemetry::proto::common::v1;

// Recurses into arrays and key-value lists, so a nested attribute comes out as nested lists and
// dicts: an array of the integer 1 and the string "a" becomes [1, "a"]. A value with no case set
// becomes None, which keeps it apart from an empty string or a zero.
py::object valueOf(common::AnyValue const& value) {
  switch (value.value_case()) {
    case common::AnyValue::kStringValue:
      return py::str(value.string_value());
    case common::AnyValue::kBoolValue:
      return py::bool_(value.bool_value());
    case common::AnyValue::kIntValue:
      return py::int_(value.int_value());
    case common::AnyValue::kDoubleValue:
      return py::float_(value.double_value());
    case common::AnyValue::kBytesValue:
      // Bytes stay bytes: py::str would have to decode them as UTF-8, which arbitrary binary data
      // does not allow.
      return py::bytes(value.bytes_value());
    case common::AnyValue::kArrayValue: {
      py::list out;
      for (auto const& element : value.array_value().values()) out.append(valueOf(element));
      return out;
    }
    case common::AnyValue::kKvlistValue: {
      py::dict out;
      // A key that occurs twice inside a nested list keeps its last value here; the check for
      // repeated keys in attributesOf covers the top level of attributes alone.
      for (auto const& entry : value.kvlist_value().values()) out[py::str(entry.key())] = valueOf(entry.value());
      return out;
    }
    case common::AnyValue::VALUE_NOT_SET:
      break;
  }
  return py::none();
}

// A dict would silently hide an attribute that was sent twice, so the key is looked up before it
// is stored and a repeat ends the conversion with an exception, which pybind11 raises as
// RuntimeError.
py::dict attributesOf(google::protobuf::RepeatedPtrField<common::KeyValue> const& attributes) {
  py::dict out;
  for (auto const& entry : attributes) {
    if (out.contains(entry.key())) throw std::runtime_error("attribute sent twice: " + entry.key());
    out[py::str(entry.key())] = valueOf(entry.value());
  }
  return out;
}

// The ids are handed over as raw bytes, not as hex text, and the enums as their numbers. A field
// that the sender left out reads as its protobuf default, so a span without a parent has an empty
// parent_span_id.
py::dict spanOf(opentelemetry::proto::trace::v1::Span const& span) {
  py::list events;
  for (auto const& event : span.events()) {
    events.append(py::dict(py::arg("name") = event.name(), py::arg("time_unix_nano") = event.time_unix_nano(),
                           py::arg("attributes") = attributesOf(event.attributes())));
  }
  return py::dict(py::arg("trace_id") = py::bytes(span.trace_id()), py::arg("span_id") = py::bytes(span.span_id()),
                  py::arg("parent_span_id") = py::bytes(span.parent_span_id()), py::arg("name") = span.name(),
                  py::arg("kind") = static_cast<int>(span.kind()),
                  py::arg("start_time_unix_nano") = span.start_time_unix_nano(),
                  py::arg("end_time_unix_nano") = span.end_time_unix_nano(),
                  py::arg("attributes") = attributesOf(span.attributes()), py::arg("events") = events,
                  py::arg("status") = py::dict(py::arg("code") = static_cast<int>(span.status().code()),
                                               py::arg("message") = span.status().message()));
}

// Keeps the grouping of the request, resource then scope then spans, instead of one flat list, so
// that a test can also check which resource and scope a span was sent under.
py::dict requestOf(testing::otlp_collector::ExportTraceServiceRequest const& request) {
  py::list resources;
  for (auto const& resource : request.resource_spans()) {
    py::list scopes;
    for (auto const& scope : resource.scope_spans()) {
      py::list spans;
      for (auto const& span : scope.spans()) spans.append(spanOf(span));
      scopes.append(py::dict(py::arg("name") = scope.scope().name(), py::arg("version") = scope.scope().version(),
                             py::arg("spans") = spans));
    }
    resources.append(
        py::dict(py::arg("attributes") = attributesOf(resource.resource().attributes()), py::arg("scopes") = scopes));
  }
  return py::dict(py::arg("resource_spans") = resources);
}

// Sends the spans of a configuration to two processors of the _tracing submodule.
class TeeProcessor : public tracing::python::SpanProcessor, public SharedMaker<TeeProcessor> {
 public:
  // The base is given a null pointer because this class holds no processor of its own: what it
  // makes comes from a_ and b_.
  TeeProcessor(std::shared_ptr<tracing::python::SpanProcessor> a, std::shared_ptr<tracing::python::SpanProcessor> b)
      : SpanProcessor(nullptr), a_(std::move(a)), b_(std::move(b)) {}

 private:
  // Asks both wrapped processors for their OpenTelemetry processor and gives the results to one
  // tee. The two calls are arguments of the same call, so their order is not fixed.
  std::unique_ptr<tracing::SpanProcessor> doToOpenTelemetryProcessor() override {
    return std::make_unique<testing::TeeProcessor>(a_->toOpenTelemetryProcessor(), b_->toOpenTelemetryProcessor());
  }

  // Shared ownership keeps both processors alive for as long as this one, even when the Python
  // code has dropped its own references.
  std::shared_ptr<tracing::python::SpanProcessor> a_;
  std::shared_ptr<tracing::python::SpanProcessor> b_;
};

}  // namespace

void defineOtlpCollectorSupport(py::module_& module) {
  using testing::OtlpTestCollector;
  py::class_<OtlpTestCollector>(module, "OtlpCollector")
      .def(py::init<int>(), py::arg("port") = 0)
      .def_property_readonly("port", &OtlpTestCollector::port)
      .def("requests",
           [](OtlpTestCollector const& collector) {
             // Builds new Python values at each call, so a list taken earlier does not grow with
             // later requests.
             py::list out;
             for (auto const& request : collector.requests()) out.append(requestOf(request));
             return out;
           })
      .def("span_count", &OtlpTestCollector::spanCount)
      .def("cancelled_calls", &OtlpTestCollector::cancelledCalls)
      .def("hold", &OtlpTestCollector::hold)
      .def("release", &OtlpTestCollector::release)
      .def("stop", &OtlpTestCollector::stop)
      .def("wait_for_calls", [](OtlpTestCollector const& collector, std::size_t count, double seconds) {
        // The wait can last for the whole of `seconds`, so other Python threads must be able to
        // run meanwhile. The body touches no Python object; the result is converted after the
        // lambda has returned and the lock is held again.
        py::gil_scoped_release unlocked;
        return collector.waitForCalls(count, std::chrono::duration<double>(seconds));
      });
  // The processor's base class is bound by the _tracing submodule of tolva.core.
  py::module_::import("tolva.core");
  // Python holds the object by shared_ptr, the pointer type in which the constructor takes its two
  // processors, so a tee can itself be passed to another tee.
  py::class_<TeeProcessor, tracing::python::SpanProcessor, std::shared_ptr<TeeProcessor>>(module, "TeeProcessor")
      .def(py::init(
          [](std::shared_ptr<tracing::python::SpanProcessor> a, std::shared_ptr<tracing::python::SpanProcessor> b) {
            return SharedMaker<TeeProcessor>::makeShared(std::move(a), std::move(b));
          }));
}

}  // namespace tolva
