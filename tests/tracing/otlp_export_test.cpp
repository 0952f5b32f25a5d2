/*
 * Runs the OTLP gRPC exporter against a collector in the test process and checks what arrives
 * there, and what is reported when the collector is absent, late or hanging. Most tests put the
 * exporter behind a batching processor whose 60 s schedule is too long to matter, so spans leave
 * when a batch fills or at forceFlush(), and the collector's requests are read after that. The
 * tests that count log lines clear the LoggerThrottle first, since a line logged by an earlier
 * test could otherwise hold theirs back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/logging/logger_throttle.h"
#include "base/tracing/trace_provider.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tracing/delaying_relay.h"
#include "tracing/otlp_test_collector.h"
#include "tracing/tee_processor.h"
#include "tracing_otlp/otlp_grpc_exporter.h"

namespace tolva::tracing {
namespace {

using namespace std::chrono_literals;
using testing::DelayingRelay;
using ::testing::HasSubstr;
using testing::OtlpTestCollector;
using testing::TeeProcessor;

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

OtlpGrpcExporterOptions optionsFor(std::string endpoint) {
  OtlpGrpcExporterOptions options;
  options.endpoint = std::move(endpoint);
  return options;
}

// Batches only on flush.
std::unique_ptr<BatchSpanProcessor> grpcProcessor(OtlpGrpcExporterOptions options) {
  // A queue of 2048 spans, a delay of 60 s and batches of 512: fewer than 512 waiting spans stay
  // queued until a flush.
  return std::make_unique<BatchSpanProcessor>(std::make_unique<OtlpGrpcExporter>(std::move(options)),
                                              BatchSpanProcessorOptions{2048, 60s, 512});
}

// Ids travel as raw bytes, not as hex digits. The length comes from N, so a zero byte inside an id
// does not cut the string short.
template <std::size_t N>
std::string bytesOf(std::array<std::uint8_t, N> const& id) {
  return std::string(reinterpret_cast<char const*>(id.data()), N);
}

std::uint64_t unixNs(std::chrono::system_clock::time_point time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// OTLP values built by hand, to compare with what the exporter made.
common::AnyValue text(std::string const& value) {
  common::AnyValue out;
  out.set_string_value(value);
  return out;
}
common::AnyValue integer(std::int64_t value) {
  common::AnyValue out;
  out.set_int_value(value);
  return out;
}
common::AnyValue boolean(bool value) {
  common::AnyValue out;
  out.set_bool_value(value);
  return out;
}
common::AnyValue real(double value) {
  common::AnyValue out;
  out.set_double_value(value);
  return out;
}
common::AnyValue array(std::initializer_list<common::AnyValue> values) {
  common::AnyValue out;
  // mutable_array_value() selects the array alternative even if no value follows, so array({}) is
  // an empty array and not an AnyValue without a value. The "none" row below depends on that.
  auto& array = *out.mutable_array_value();
  for (auto const& value : values) *array.add_values() = value;
  return out;
}

// Protobuf messages have no operator==, so each value is kept as its serialized bytes, which also
// tell the value types apart: integer(3) and real(3) differ. A duplicate key fails the test here,
// because the map would otherwise hide it by keeping just the last value.
std::map<std::string, std::string> byKey(google::protobuf::RepeatedPtrField<common::KeyValue> const& attributes) {
  std::map<std::string, std::string> out;
  for (auto const& entry : attributes) {
    EXPECT_EQ(out.count(entry.key()), 0u) << entry.key();
    out[entry.key()] = entry.value().SerializeAsString();
  }
  return out;
}

// The OTLP form of each value type a span takes.
struct TypedAttribute {
  char const* key;
  AttributeValue value;
  common::AnyValue otlp;
};

// One table feeds both sides: `value` goes into the span and `otlp` is what must come out, so a
// further type needs only a row. The text that is not UTF-8 shows the replacement rule: in
// "a\xff\xc3" the byte ff is never valid and c3 lacks its continuation byte, so each becomes
// U+FFFD (ef bf bd) and the "a" stays.
std::vector<TypedAttribute> const& typedAttributes() {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  static std::vector<TypedAttribute> const table{
      {"bool", true, boolean(true)},
      {"i32", std::int32_t{-5}, integer(-5)},
      {"i64", std::numeric_limits<std::int64_t>::min(), integer(std::numeric_limits<std::int64_t>::min())},
      {"u32", std::uint32_t{4000000000u}, integer(4000000000)},
      {"u64", std::uint64_t{7}, integer(7)},
      // Beyond OTLP's signed integers: the exact digits.
      {"u64.big", u64max, text("18446744073709551615")},
      {"double", 2.5, real(2.5)},
      {"text", std::string("h\xc3\xa9llo"), text("h\xc3\xa9llo")},
      {"not utf-8", std::string("a\xff\xc3"), text("a\xef\xbf\xbd\xef\xbf\xbd")},
      {"empty", std::string(), text("")},
      {"bools", std::vector<bool>{true, false}, array({boolean(true), boolean(false)})},
      {"i32s", std::vector<std::int32_t>{1, -2}, array({integer(1), integer(-2)})},
      {"i64s", std::vector<std::int64_t>{3}, array({integer(3)})},
      {"u32s", std::vector<std::uint32_t>{4}, array({integer(4)})},
      {"u64s", std::vector<std::uint64_t>{5, u64max}, array({integer(5), text("18446744073709551615")})},
      {"doubles", std::vector<double>{0.5, -1e300}, array({real(0.5), real(-1e300)})},
      {"texts", std::vector<std::string>{"a", ""}, array({text("a"), text("")})},
      {"none", std::vector<std::string>{}, array({})},
  };
  return table;
}

// Checks one exported span against what the in-memory exporter got from the same call.
void expectSameSpan(trace::Span const& sent, SpanData const& kept) {
  SCOPED_TRACE(kept.name);
  EXPECT_EQ(sent.trace_id(), bytesOf(kept.context.traceId));
  EXPECT_EQ(sent.span_id(), bytesOf(kept.context.spanId));
  // A root's parent id must be empty, not eight zero bytes.
  EXPECT_EQ(sent.parent_span_id(), kept.parent.isValid() ? bytesOf(kept.parent.spanId) : std::string());
  EXPECT_EQ(sent.name(), kept.name);
  EXPECT_EQ(sent.kind(), trace::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(sent.start_time_unix_nano(), unixNs(kept.start));
  // SpanData keeps a start and a duration, so the expected end is their sum in nanoseconds.
  EXPECT_EQ(sent.end_time_unix_nano(), unixNs(kept.start) + static_cast<std::uint64_t>(kept.duration.count()));
  // A negative duration would wrap around in the unsigned sum above and could still compare equal;
  // this line catches it.
  EXPECT_GE(sent.end_time_unix_nano(), sent.start_time_unix_nano());
  EXPECT_EQ(static_cast<std::size_t>(sent.attributes_size()), kept.attributes.size());
  // Fatal, because the loop below indexes the sent events by the kept ones. It leaves only this
  // function; the calling test goes on.
  ASSERT_EQ(static_cast<std::size_t>(sent.events_size()), kept.events.size());
  for (std::size_t i = 0; i < kept.events.size(); ++i) {
    auto const& event = sent.events(static_cast<int>(i));
    EXPECT_EQ(event.name(), kept.events[i].name);
    EXPECT_EQ(event.time_unix_nano(), unixNs(kept.events[i].time));
    // Only the number of attributes is compared here. The test that calls this checks the values
    // against ones built by hand.
    EXPECT_EQ(static_cast<std::size_t>(event.attributes_size()), kept.events[i].attributes.size());
  }
  auto const code = kept.status == StatusCode::error ? trace::Status::STATUS_CODE_ERROR
                    : kept.status == StatusCode::ok  ? trace::Status::STATUS_CODE_OK
                                                     : trace::Status::STATUS_CODE_UNSET;
  EXPECT_EQ(sent.status().code(), code);
  EXPECT_EQ(sent.status().message(), kept.statusDescription);
}

TEST(OtlpExport, ACollectorGetsEveryFieldOfTheSpans) {
  OtlpTestCollector collector;
  auto memory = std::make_unique<InMemorySpanExporter>();
  // Taken before the exporter is moved into its processor; the test reads the kept spans through
  // it afterwards.
  auto const kept = memory->data();
  AttributeMap resource = getDefaultMeridanResource();
  // Adds an integer to the default resource, so that a resource value other than text is checked
  // too.
  resource.emplace("host.count", std::int64_t{3});
  TracerProvider provider(
      std::make_unique<TeeProcessor>(
          grpcProcessor(optionsFor(collector.endpoint())),
          std::make_unique<BatchSpanProcessor>(std::move(memory), BatchSpanProcessorOptions{2048, 60s, 512})),
      Resource::create(resource));

  AttributeMap typed;
  for (auto const& entry : typedAttributes()) typed.emplace(entry.key, entry.value);
  auto const core = provider.getTracer("tolva.core");
  auto outer = core->startSpan("qxDAQServer.getDouble()", typed);
  {
    // Makes `outer` the current span until the end of the block, so `inner` becomes its child
    // although it comes from another tracer. Once the token is gone, "plain" starts as a root.
    auto const token = attachSpan(outer);
    auto inner = provider.getTracer("tests", "1.2")->startSpan("inner");
    inner->addEvent("received", {{"count", std::int64_t{3}}, {"path", std::string("/dev1/x")}});
    inner->addEvent("bare");
    inner->setStatus(StatusCode::error, "timed out");
    inner->end();
  }
  outer->setStatus(StatusCode::ok);
  outer->end();
  core->startSpan("plain")->end();
  // Both copies of the spans are read below, so a failed flush ends the test here.
  ASSERT_TRUE(provider.forceFlush());

  auto const requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);  // one request for the batch
  ASSERT_EQ(requests[0].resource_spans_size(), 1);
  auto const& resourceSpans = requests[0].resource_spans(0);
  auto const resourceAttributes = byKey(resourceSpans.resource().attributes());
  ASSERT_EQ(resourceAttributes.size(), resource.size());
  EXPECT_EQ(resourceAttributes.at("service.name"), text("meridan").SerializeAsString());
  EXPECT_EQ(resourceAttributes.at("service.namespace"), text("tolva").SerializeAsString());
  EXPECT_EQ(resourceAttributes.at("host.count"), integer(3).SerializeAsString());
  EXPECT_EQ(resourceAttributes.count("service.commitHash"), 1u);

  // One scope per tracer, in the order of their first span.
  ASSERT_EQ(resourceSpans.scope_spans_size(), 2);
  // Spans join the batch when they end, and `inner` ends before `outer`: "tests" therefore comes
  // first although "tolva.core" started its span earlier.
  EXPECT_EQ(resourceSpans.scope_spans(0).scope().name(), "tests");
  EXPECT_EQ(resourceSpans.scope_spans(0).scope().version(), "1.2");
  EXPECT_EQ(resourceSpans.scope_spans(1).scope().name(), "tolva.core");
  EXPECT_EQ(resourceSpans.scope_spans(1).scope().version(), "");

  // Both sides are matched by span name, so the names in this test must be unique; a repeated one
  // would be swallowed by emplace() and show up as a size other than 3.
  std::map<std::string, SpanData> expected;
  for (auto& span : kept->spans()) expected.emplace(span.name, span);
  ASSERT_EQ(expected.size(), 3u);
  std::map<std::string, trace::Span> sent;
  for (auto const& scope : resourceSpans.scope_spans()) {
    for (auto const& span : scope.spans()) sent.emplace(span.name(), span);
  }
  ASSERT_EQ(sent.size(), 3u);
  for (auto const& [name, span] : expected) expectSameSpan(sent.at(name), span);

  // The parent link, and a root's empty parent.
  EXPECT_EQ(sent.at("inner").parent_span_id(), sent.at("qxDAQServer.getDouble()").span_id());
  EXPECT_EQ(sent.at("inner").trace_id(), sent.at("qxDAQServer.getDouble()").trace_id());
  EXPECT_TRUE(sent.at("plain").parent_span_id().empty());
  // Binary lengths; ids in hex would be 16 and 32 characters long.
  EXPECT_EQ(sent.at("plain").span_id().size(), 8u);
  EXPECT_EQ(sent.at("plain").trace_id().size(), 16u);

  // Compares with the table's hand-built values, since expectSameSpan looks only at the number of
  // attributes.
  auto const attributes = byKey(sent.at("qxDAQServer.getDouble()").attributes());
  for (auto const& entry : typedAttributes()) {
    SCOPED_TRACE(entry.key);
    ASSERT_EQ(attributes.count(entry.key), 1u);
    EXPECT_EQ(attributes.at(entry.key), entry.otlp.SerializeAsString());
  }
  auto const& received = sent.at("inner").events(0);
  auto const eventAttributes = byKey(received.attributes());
  EXPECT_EQ(eventAttributes.at("count"), integer(3).SerializeAsString());
  EXPECT_EQ(eventAttributes.at("path"), text("/dev1/x").SerializeAsString());
  EXPECT_EQ(sent.at("inner").status().message(), "timed out");
}

TEST(OtlpExport, TheCallCarriesTheHeadersAndTheUserAgent) {
  OtlpTestCollector collector;
  auto options = optionsFor(collector.endpoint());
  options.metadata = {{"X-Tenant", "lab"}, {"authorization", "Bearer t"}};
  options.userAgent = "tolva-tests/1.0";
  // Called without a processor, so the result of the one export comes back directly. An empty
  // SpanData is enough, as only the call's metadata matters.
  OtlpGrpcExporter exporter(options);
  std::vector<std::unique_ptr<SpanData>> spans;
  spans.push_back(std::make_unique<SpanData>());
  ASSERT_EQ(exporter.exportSpans(spans), ExportResult::success);
  auto const metadata = collector.lastMetadata();
  // gRPC allows only lower-case metadata keys, so "X-Tenant" has to arrive as "x-tenant".
  EXPECT_EQ(metadata.find("x-tenant")->second, "lab");
  EXPECT_EQ(metadata.find("authorization")->second, "Bearer t");
  ASSERT_EQ(metadata.count("user-agent"), 1u);
  // The space at the end is deliberate: gRPC appends its own user agent to the one given.
  EXPECT_THAT(metadata.find("user-agent")->second, ::testing::StartsWith("tolva-tests/1.0 "));
}

TEST(OtlpExport, ANewBatchReachesACollectorThatCameUpLate) {
  int port = 0;
  {
    OtlpTestCollector probe;  // a port that was free a moment ago
    port = probe.port();
  }
  // The count of exactly one line below holds only if no earlier failure has already used up the
  // throttle period.
  logging::detail::LoggerThrottle::clear();
  testing::LogCapture capture;
  auto const endpoint = "127.0.0.1:" + std::to_string(port);
  TracerProvider provider(grpcProcessor(optionsFor(endpoint)), {});
  auto const tracer = provider.getTracer("tests");
  tracer->startSpan("lost")->end();
  EXPECT_FALSE(provider.forceFlush());  // nobody listens: the flush says so
  tracer->startSpan("lost again")->end();
  EXPECT_FALSE(provider.forceFlush());
  // One line per throttle period, with the endpoint and gRPC's status (14: unavailable).
  std::vector<std::string> lines;
  for (auto const& record : capture.records()) {
    if (record.message.find("export of spans") != std::string::npos) lines.push_back(record.message);
  }
  // Two flushes failed, but the second fell into the throttle period of the first.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("'" + endpoint + "'"));
  EXPECT_THAT(lines[0], HasSubstr("gRPC status 14"));

  // Takes the port that both failed flushes tried, so the provider's existing exporter can reach
  // it without a change.
  OtlpTestCollector collector(port);
  // The channel connects again within its back-off: each step exports one more span.
  int sent = 0;
  EXPECT_TRUE(testing::waitUntil(
      "a span at the late collector", [&] { return collector.spanCount() > 0; },
      [&] {
        // The flush may fail while the channel still waits to reconnect, so its result is ignored
        // and the next step tries again with a new span.
        tracer->startSpan("late " + std::to_string(sent++))->end();
        provider.forceFlush();
      }));
  for (auto const& request : collector.requests()) {
    for (auto const& span : request.resource_spans(0).scope_spans(0).spans()) {
      // Spans of a failed export are given up, not sent again: neither "lost" nor "lost again" may
      // turn up here.
      EXPECT_THAT(span.name(), ::testing::StartsWith("late"));
    }
  }
}

TEST(OtlpExport, ACollectorWhoseBytesComeLateIsReachedByTheFirstExport) {
  // The order of the declarations matters: they are destroyed in reverse, so the provider goes
  // first, then the relay, then the collector behind it.
  OtlpTestCollector collector;
  // Slower than the channel's first retry after a failed connection, far within an export's time-out.
  DelayingRelay relay(collector.port(), 250ms);
  TracerProvider provider(grpcProcessor(optionsFor(relay.endpoint())), {});
  provider.getTracer("tests")->startSpan("first")->end();
  // One flush without a retry: the connection's set-up has to survive the delay of the server's
  // first bytes, too.
  EXPECT_TRUE(provider.forceFlush());
  EXPECT_EQ(collector.spanCount(), 1u);
}

std::vector<std::string> messagesWith(testing::LogCapture const& capture, std::string const& part) {
  std::vector<std::string> found;
  for (auto const& message : capture.messages()) {
    if (message.find(part) != std::string::npos) found.push_back(message);
  }
  return found;
}

TEST(OtlpExport, SpansDroppedAtAFullQueueFailTheFlushAndAreLogged) {
  OtlpTestCollector collector;
  // Held before the first span, so that the first export cannot finish before the queue is filled.
  collector.hold();
  logging::detail::LoggerThrottle::clear();
  testing::LogCapture capture;
  TracerProvider provider(
      std::make_unique<BatchSpanProcessor>(std::make_unique<OtlpGrpcExporter>(optionsFor(collector.endpoint())),
                                           BatchSpanProcessorOptions{16, 60s, 8}),
      {});
  auto const tracer = provider.getTracer("tests");
  for (int i = 0; i < 8; ++i) tracer->startSpan("first batch")->end();
  // A full batch leaves at once, and the collector holds it: 16 more fit the queue, 16 do not.
  ASSERT_TRUE(collector.waitForCalls(1, testing::kPatience));
  // The wait above must come first: until the export has taken the first 8 spans out, they would
  // occupy half of the queue's 16 places and more than 16 of these would be dropped.
  for (int i = 0; i < 32; ++i) tracer->startSpan("queued")->end();
  collector.release();
  // Everything still queued is exported, yet the flush fails because of the 16 dropped spans.
  EXPECT_FALSE(provider.forceFlush());
  // The first batch of 8 and the 16 that fitted the queue.
  EXPECT_EQ(collector.spanCount(), 24u);
  EXPECT_THAT(messagesWith(capture, "dropped"),
              ::testing::ElementsAre(HasSubstr("16 ended spans were dropped unexported: the export queue (16 spans)")));
  // The next flush answers for the spans since this one.
  for (int i = 0; i < 12; ++i) tracer->startSpan("after")->end();
  // The 12 spans fit the queue of 16, so nothing is dropped and the total rises from 24 to 36. The
  // earlier loss must not fail this flush again.
  EXPECT_TRUE(provider.forceFlush());
  EXPECT_EQ(collector.spanCount(), 36u);
}

TEST(OtlpExport, FlushAndShutdownWaitForAnExportInFlightWithinTheirTimeOut) {
  OtlpTestCollector collector;
  collector.hold();
  auto options = optionsFor(collector.endpoint());
  options.timeout = 600s;  // only the shutdown's time-out ends the held call
  auto processor = grpcProcessor(options);
  // Kept because the processor moves into the provider, while shutdown() with a time-out is called
  // on the processor itself further down. It is valid as long as the provider lives.
  auto* const batch = processor.get();
  TracerProvider provider(std::move(processor), {});
  auto const tracer = provider.getTracer("tests");
  tracer->startSpan("first")->end();
  // Running out of time ends only the wait: the export stays in flight, and its span still counts
  // once the collector lets go.
  EXPECT_FALSE(provider.forceFlush(50ms));  // held: not done within the time-out
  ASSERT_TRUE(collector.waitForCalls(1, testing::kPatience));
  // While the export hangs, traced calls only queue their spans.
  for (int i = 0; i < 100; ++i) tracer->startSpan("queued")->end();
  collector.release();
  EXPECT_TRUE(provider.forceFlush());
  // The first span, then the 100 queued ones. These are fewer than a batch of 512, so the flush
  // sends them in one call, the second.
  EXPECT_EQ(collector.spanCount(), 101u);

  collector.hold();
  tracer->startSpan("stuck")->end();
  EXPECT_FALSE(provider.forceFlush(50ms));
  // The third call carries "stuck". It has to be out of the queue before the next loop, whose 4 *
  // 512 = 2048 spans fill the queue exactly; one more would be dropped for a full queue, with a
  // different message.
  ASSERT_TRUE(collector.waitForCalls(3, testing::kPatience));
  // Four batches more behind the held one: the shutdown's time-out covers them all.
  for (int i = 0; i < 4 * 512; ++i) tracer->startSpan("behind")->end();
  logging::detail::LoggerThrottle::clear();
  testing::LogCapture capture;
  // Far shorter than the exporter's own 600 s, so the call can end in time only by being
  // cancelled.
  EXPECT_FALSE(batch->shutdown(200ms));  // cancels the held call and drops the rest
  // The calls for "first", "queued" and "stuck"; no batch behind the held one was sent.
  EXPECT_EQ(collector.requests().size(), 3u);
  // The 2048 queued spans and the cancelled "stuck" make 2049, reported in a single line.
  EXPECT_THAT(messagesWith(capture, "dropped"),
              ::testing::ElementsAre(HasSubstr("2049 ended spans were dropped unexported: the shutdown's time")));
  // The cancel came at the time-out, not after the export thread's join ran out (10 s).
  for (auto const& record : capture.records()) {
    EXPECT_THAT(record.message, ::testing::Not(HasSubstr("BatchSpanProcessor::shutdown()")));
  }
  // The collector learns of the cancel on its own threads, possibly after shutdown() has returned,
  // so the test polls for it.
  EXPECT_TRUE(testing::waitUntil(
      "the collector to see the cancel", [&] { return collector.cancelledCalls() == 1; },
      [] { std::this_thread::yield(); }));
}

TEST(OtlpExport, TheDefaultProcessorBatchesForTheLocalCollector) {
  auto processor = makeDefaultSpanProcessor();
  // Gives null, and so fails the next line, if the default is another kind of processor.
  auto* batch = dynamic_cast<BatchSpanProcessor*>(processor.get());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->options().maxQueueSize, 2048u);
  EXPECT_EQ(batch->options().scheduleDelay, 5000ms);
  EXPECT_EQ(batch->options().maxExportBatchSize, 512u);

  // Needs no collector, as only the options are read and nothing is exported.
  OtlpGrpcExporter exporter;
  EXPECT_EQ(exporter.options().endpoint, "localhost:4317");
  EXPECT_EQ(exporter.options().timeout, 10s);
  EXPECT_FALSE(exporter.options().useSslCredentials);
}

TEST(OtlpExport, AnUnreadableCertificateFileIsNamed) {
  OtlpGrpcExporterOptions options;
  options.useSslCredentials = true;
  options.sslCredentialsCacertPath = "/nonexistent/ca.pem";
  try {
    // The file must be read at construction, so that a wrong path shows up here and not at the
    // first export.
    OtlpGrpcExporter exporter(options);
    // By default FAIL() returns from the test instead of throwing, so the handler below sees only
    // the constructor's error.
    FAIL() << "an exporter without its certificates";
  } catch (std::exception const& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/ca.pem"));
  }
}

TEST(OtlpExport, AnExporterThatWasShutDownRefusesAtOnce) {
  OtlpTestCollector collector;
  OtlpGrpcExporter exporter(optionsFor(collector.endpoint()));
  EXPECT_TRUE(exporter.shutdown(1s));
  std::vector<std::unique_ptr<SpanData>> spans;
  spans.push_back(std::make_unique<SpanData>());
  // The collector is up and would accept the span, so the failure can come only from the earlier
  // shutdown.
  EXPECT_EQ(exporter.exportSpans(spans), ExportResult::failure);
  // Refused before anything was sent, not after a call that failed.
  EXPECT_TRUE(collector.requests().empty());
}

}  // namespace
}  // namespace tolva::tracing
